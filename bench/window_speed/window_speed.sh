#!/usr/bin/env bash
# Programs a 64 KiB image into the simulated product with the line's speed
# emulated, at 38400 and 115200 baud, through the window (Qt's offscreen
# platform), and sets each run's time against the wire limit.
#
#   bench/window_speed/window_speed.sh [BUILD_DIR] [RUNS]     (default: build 3)
#
# run_s is the run itself, from the click on "Загрузить !" to the end-of-run
# message box; wall_s, cpu_s and peak_kib are those of the whole window
# process (start-up and loading included), measured with GNU time. The limit:
# per block (request frame + reply frame) x 10 bits / baud + 3 ms, plus the
# probe exchange; the run's 100 ms before the first probe is shown beside it.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../scripts/lib.sh
source "$ROOT/scripts/lib.sh"
pkgflash_use_build "${1:-}"
RUNS="${2:-3}"
LIMIT="$BUILD/bin/program_speed_limit"
WINDOW="$BUILD/bin/window_speed"
pkgflash_build "$BUILD" pkgflash program_speed_limit window_speed >/dev/null
export QT_QPA_PLATFORM=offscreen

WORK="$(mktemp -d /tmp/window-speed-XXXXXX)"
pkgflash_on_exit "rm -rf '$WORK'"

pkgflash_bench_package "$PKGFLASH" "$WORK"

printf '%-7s %9s %9s %9s %8s %8s %9s %8s %9s\n' baud run_s limit_s +100ms_s ratio ratio+ wall_s cpu_s peak_kib
for BAUD in 38400 115200; do
  read -r WIRE WAIT BLOCKS < <("$LIMIT" "$WORK/bench.pkg" "$BAUD")
  pkgflash_start_simulator "$WORK/port" "$WORK/sim.log" "$WORK/sim.err" \
    "$PKGFLASH" simulate --target BENCH --line-rate --baud "$BAUD" --link "$WORK/port"
  for RUN in $(seq "$RUNS"); do
    /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" \
      "$WINDOW" "$WORK/bench.pkg" "$WORK/port" "$BAUD" >"$WORK/run" 2>"$WORK/run.err" ||
      { echo "run $RUN at $BAUD failed: $(cat "$WORK/run" "$WORK/run.err")" >&2; exit 1; }
    read -r RUN_S _ <"$WORK/run"
    read -r WALL USER SYS PEAK <"$WORK/time"
    awk -v b="$BAUD" -v r="$RUN_S" -v w="$WALL" -v l="$WIRE" -v f="$WAIT" -v u="$USER" -v s="$SYS" -v p="$PEAK" 'BEGIN {
      printf "%-7s %9.3f %9.3f %9.3f %8.4f %8.4f %9.3f %8.3f %9d\n", b, r, l, l + f, r / l, r / (l + f), w, u + s, p }'
  done
  pkgflash_stop_simulator || true
  rm -f "$WORK/port"
done
echo "($BLOCKS blocks; ratio = run / limit, ratio+ = run / (limit + 100 ms before the first probe))"
