#!/usr/bin/env bash
# Programs a 64 KiB image into the simulated product with the line's speed
# emulated, at 38400 and 115200 baud, through `pkgflash program`, and sets each
# run's time against the wire limit.
#
#   bench/program_speed/program_speed.sh [BUILD_DIR] [RUNS]     (default: build 3)
#
# The limit: per block (request frame + reply frame) x 10 bits / baud + 3 ms,
# plus the probe exchange; the run's 100 ms before the first probe is shown
# beside it. Times, CPU and peak memory are those of the whole `pkgflash
# program` process, measured with GNU time.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../scripts/lib.sh
source "$ROOT/scripts/lib.sh"
pkgflash_use_build "${1:-}"
RUNS="${2:-3}"
LIMIT="$BUILD/bin/program_speed_limit"
pkgflash_build "$BUILD" pkgflash program_speed_limit >/dev/null

WORK="$(mktemp -d /tmp/program-speed-XXXXXX)"
pkgflash_on_exit "rm -rf '$WORK'"

pkgflash_bench_package "$PKGFLASH" "$WORK"

printf '%-7s %9s %9s %9s %8s %8s %8s %9s\n' baud wall_s limit_s +100ms_s ratio ratio+ cpu_s peak_kib
for BAUD in 38400 115200; do
  read -r WIRE WAIT BLOCKS < <("$LIMIT" "$WORK/bench.pkg" "$BAUD")
  pkgflash_start_simulator "$WORK/port" "$WORK/sim.log" "$WORK/sim.err" \
    "$PKGFLASH" simulate --target BENCH --line-rate --baud "$BAUD" --link "$WORK/port"
  for RUN in $(seq "$RUNS"); do
    /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" \
      "$PKGFLASH" program "$WORK/bench.pkg" --port "$WORK/port" --baud "$BAUD" --wait 10 >/dev/null 2>&1
    read -r WALL USER SYS PEAK <"$WORK/time"
    awk -v b="$BAUD" -v w="$WALL" -v l="$WIRE" -v f="$WAIT" -v u="$USER" -v s="$SYS" -v p="$PEAK" 'BEGIN {
      printf "%-7s %9.3f %9.3f %9.3f %8.4f %8.4f %8.3f %9d\n", b, w, l, l + f, w / l, w / (l + f), u + s, p }'
  done
  pkgflash_stop_simulator || true
  rm -f "$WORK/port"
done
echo "($BLOCKS blocks; ratio = wall / limit, ratio+ = wall / (limit + 100 ms before the first probe))"
