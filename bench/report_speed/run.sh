#!/usr/bin/env bash
# Times `pkgflash report --json` over a run log of 100 000 products against
# `wc -l` over the same file, in turn in one run, and the report's peak memory
# over 10 000 and 100 000 products. Goals: at most 10 x the time of `wc -l`,
# and a peak memory that does not grow with the log's length.
#
#   bench/report_speed/run.sh [BUILD_DIR] [RUNS]   (defaults: build, 7)
#
# The logs are written by make_log.py (eight ports, three packages of two
# entries, faults, resends, station mode) into a scratch folder and removed
# at the end; time_pairs.py times whole processes with the kernel's own
# accounting (wait4).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
HERE="$ROOT/bench/report_speed"
# shellcheck source=../../scripts/lib.sh
source "$ROOT/scripts/lib.sh"
pkgflash_use_build "${1:-}"
RUNS="${2:-7}"
pkgflash_build "$BUILD" pkgflash >/dev/null

WORK="$(mktemp -d /tmp/report-speed-XXXXXX)"
pkgflash_on_exit "rm -rf '$WORK'"

for PRODUCTS in 10000 100000; do
  python3 "$HERE/make_log.py" "$PRODUCTS" "$WORK/log-$PRODUCTS.jsonl"
  printf '%s products: %s lines, %s bytes\n' "$PRODUCTS" "$(wc -l <"$WORK/log-$PRODUCTS.jsonl")" \
    "$(wc -c <"$WORK/log-$PRODUCTS.jsonl")"
done

echo
echo "Time, 100000 products:"
python3 "$HERE/time_pairs.py" "$RUNS" "$PKGFLASH report --json $WORK/log-100000.jsonl" "wc -l $WORK/log-100000.jsonl"

echo
echo "Peak memory of the report, 10000 against 100000 products:"
python3 "$HERE/time_pairs.py" 1 "$PKGFLASH report --json $WORK/log-10000.jsonl" \
  "$PKGFLASH report --json $WORK/log-100000.jsonl" | grep -E '^(A|B)|peak'
