#!/usr/bin/env bash
# 16 simulated products programmed at once (64 KiB each, 115200 baud, the
# line's speed emulated) by one `pkgflash program`, each with a serial number
# from a store, against the same run without serial numbers; for an SQLite
# store and a PostgreSQL one. Goal: at most 1.03 x the time. Then the
# reservations per second of 8 processes reserving at once on one
# PostgreSQL store.
#
#   bench/serials/serials.sh [BUILD_DIR] [RUNS] [PRODUCTS]   (default: build 3 16)
#
# The PostgreSQL server is the tests' own (scripts/pg-test-server.sh), in a
# scratch folder, stopped at the end; it runs with fsync off, so its
# figures leave out the disk's flushes that a factory's server makes.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../scripts/lib.sh
source "$ROOT/scripts/lib.sh"
pkgflash_use_build "${1:-}"
RUNS="${2:-3}"
PRODUCTS="${3:-16}"
BAUD=115200
pkgflash_build "$BUILD" pkgflash serials_bench_store >/dev/null
STORE_TOOL="$BUILD/bin/serials_bench_store"

WORK="$(mktemp -d /tmp/serials-bench-XXXXXX)"
pkgflash_on_exit "rm -rf '$WORK'"
# The server runs as an unprivileged user when this runs as root: it must reach its folder.
chmod 755 "$WORK"
bash "$ROOT/scripts/pg-test-server.sh" start "$WORK/pg" >/dev/null
pkgflash_on_exit "bash '$ROOT/scripts/pg-test-server.sh' stop '$WORK/pg' >/dev/null"
PG="$(cat "$WORK/pg/uri")"

pkgflash_bench_package "$PKGFLASH" "$WORK"
pkgflash_start_simulator "$WORK/port-$PRODUCTS" "$WORK/sim.log" "$WORK/sim.err" \
  "$PKGFLASH" simulate --target BENCH --line-rate --baud "$BAUD" --products "$PRODUCTS" --link "$WORK/port"
ALL=()
for K in $(seq "$PRODUCTS"); do ALL+=(--port "$WORK/port-$K"); done

SQLITE="sqlite:$WORK/serials.db"
"$STORE_TOOL" create "$SQLITE" sn 1 100000000
"$STORE_TOOL" create "$PG" sn 1 100000000

# time_run NAME ARGS...: the wall time of one `pkgflash program` of every product.
time_run() {
  local name=$1
  shift
  /usr/bin/time -f '%e' -o "$WORK/time" \
    "$PKGFLASH" program "$WORK/bench.pkg" "${ALL[@]}" --baud "$BAUD" --wait 10 "$@" >"$WORK/out" 2>&1 ||
    { cat "$WORK/out" >&2; echo "$name: pkgflash program failed" >&2; return 1; }
  printf '%-10s %8.3f\n' "$name" "$(cat "$WORK/time")" | tee -a "$WORK/$name"
}

printf '%-10s %8s\n' run wall_s
for RUN in $(seq "$RUNS"); do
  time_run plain
  time_run sqlite --store "$SQLITE" --serial sn:1:0x100:u32le
  time_run postgres --store "$PG" --serial sn:1:0x100:u32le
  # The store keeping the records alone: what of the difference the serials' own work is.
  time_run sqlite-rec --store "$SQLITE"
  time_run postgres-rec --store "$PG"
done
median() { sort -n -k2 "$WORK/$1" | awk '{ a[NR] = $2 } END { print a[int((NR + 1) / 2)] }'; }
PLAIN=$(median plain)
for STORE in sqlite postgres sqlite-rec postgres-rec; do
  awk -v s="$STORE" -v t="$(median "$STORE")" -v p="$PLAIN" 'BEGIN {
    printf "median wall: %s %.3f s against %.3f s without serials, ratio %.3f (goal <= 1.03)\n", s, t, p, t / p }'
done

# 8 processes reserving at once on the PostgreSQL store for 5 s.
SECONDS_EACH=5
RESERVING=()
for K in $(seq 8); do
  "$STORE_TOOL" reserve "$PG" sn "$SECONDS_EACH" >"$WORK/reserved-$K" &
  RESERVING+=($!)
done
wait "${RESERVING[@]}"
TOTAL=$(cat "$WORK"/reserved-* | awk '{ t += $1 } END { print t }')
awk -v t="$TOTAL" -v s="$SECONDS_EACH" 'BEGIN { printf "reservations: 8 processes on one PostgreSQL store, %d in %d s: %.0f per second\n", t, s, t / s }'
