#!/usr/bin/env bash
# Programs 16 simulated products at once, 64 KiB each at 115200 baud with the
# line's speed emulated, through one `pkgflash program --port ... x16`, and
# sets its time against one product alone. Goal: the 16 take at most 1.10 x
# the time of one, and the tool's CPU time stays below 5 % of its wall time.
#
#   bench/multi_product/multi_product.sh [BUILD_DIR] [RUNS] [PRODUCTS]   (default: build 3 16)
#
# Times, CPU and peak memory are those of the whole `pkgflash program`
# process, measured with GNU time (scripts/install-deps.sh installs it). One
# `pkgflash simulate --products N` serves every product.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../scripts/lib.sh
source "$ROOT/scripts/lib.sh"
pkgflash_use_build "${1:-}"
RUNS="${2:-3}"
PRODUCTS="${3:-16}"
BAUD=115200
pkgflash_build "$BUILD" pkgflash >/dev/null

WORK="$(mktemp -d /tmp/multi-product-XXXXXX)"
pkgflash_on_exit "rm -rf '$WORK'"

pkgflash_bench_package "$PKGFLASH" "$WORK"

pkgflash_start_simulator "$WORK/port-$PRODUCTS" "$WORK/sim.log" "$WORK/sim.err" \
  "$PKGFLASH" simulate --target BENCH --line-rate --baud "$BAUD" --products "$PRODUCTS" --link "$WORK/port"

ALL=()
for K in $(seq "$PRODUCTS"); do ALL+=(--port "$WORK/port-$K"); done

# time_run NAME PORT-ARGS...: one line of figures for `pkgflash program` on those ports.
time_run() {
  local name=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" \
    "$PKGFLASH" program "$WORK/bench.pkg" "$@" --baud "$BAUD" --wait 10 >"$WORK/out" 2>&1 ||
    { cat "$WORK/out" >&2; echo "$name: pkgflash program failed" >&2; return 1; }
  read -r WALL USER SYS PEAK <"$WORK/time"
  awk -v n="$name" -v w="$WALL" -v u="$USER" -v s="$SYS" -v p="$PEAK" 'BEGIN {
    printf "%-10s %8.3f %8.3f %7.2f %9d\n", n, w, u + s, 100 * (u + s) / w, p }'
}

printf '%-10s %8s %8s %7s %9s\n' products wall_s cpu_s cpu_% peak_kib
for RUN in $(seq "$RUNS"); do
  time_run "1" --port "$WORK/port-1" | tee -a "$WORK/one"
  time_run "$PRODUCTS" "${ALL[@]}" | tee -a "$WORK/all"
done
# Medians of the wall times, and the ratio against the goal of 1.10.
awk 'FNR == 1 { f++ } { w[f, FNR] = $2; n[f] = FNR }
  function median(f,   i, j, t, a) { for (i = 1; i <= n[f]; i++) a[i] = w[f, i]
    for (i = 1; i <= n[f]; i++) for (j = i + 1; j <= n[f]; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return a[int((n[f] + 1) / 2)] }
  END { printf "median wall: one %.3f s, all %.3f s, ratio %.3f (goal <= 1.10)\n", median(1), median(2), median(2) / median(1) }' \
  "$WORK/one" "$WORK/all"
