#!/usr/bin/env bash
# Times `pkgflash program` of a 30720-byte image into a simulated ATmega328P
# and of a 65536-byte image into a simulated ATmega1284P, both at 115200 baud
# with 4.5 ms page erase and page write times, against the wire limit of the
# protocol (wire_limit.py). Then the same image by the tests' own client
# (avr_speed_client). Both speak revision 2 and end with the image check, so
# both are measured against its wire limit.
#   Usage: bench/avr_speed/run.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
# Each image begins with an erased word: should a checked image ever start
# between runs, it runs through erased flash back into the bootloader.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
HERE="$ROOT/bench/avr_speed"
# shellcheck source=../../scripts/lib.sh
source "$ROOT/scripts/lib.sh"
pkgflash_use_build "${1:-}"
RUNS="${2:-5}"
CLIENT="$BUILD/bin/avr_speed_client"
AVRSIM="$BUILD/bin/pkgflash-avrsim"
WORK="$BUILD/avr-speed"
BAUD=115200
TARGET="BENCH-CTRL"
TARGET_HEX="$(printf '%s' "$TARGET" | od -An -tx1 | tr -d ' \n')"
TARGET_HEX="$TARGET_HEX$(printf '0%.0s' $(seq $((32 - ${#TARGET_HEX}))))"

pkgflash_build "$BUILD" pkgflash pkgflash-avrsim avr_firmware avr_speed_client >/dev/null
mkdir -p "$WORK"

bench_part() {
  local mcu="$1" size="$2"
  local dir="$WORK/$mcu"
  rm -rf "$dir"
  mkdir -p "$dir"
  python3 -c "
import random, sys
random.seed(2024)
image = b'\xff\xff' + bytes(random.randrange(256) for _ in range($size - 2))
open(sys.argv[1], 'wb').write(image)" "$dir/image.bin"
  "$PKGFLASH" create "$dir/image.pkg" --description "speed" \
    --entry "$TARGET" "$mcu" "$dir/image.bin" >/dev/null
  pkgflash_start_simulator "$dir/line" "$dir/avrsim.out" "$dir/avrsim.err" \
    "$AVRSIM" --realtime --firmware "$BUILD/firmware/boot-$mcu-$BAUD.elf" --mcu "$mcu" \
    --core "$TARGET" --page-time-ms 4.5 --link "$dir/line" --report "$dir/report.json"
  local times=()
  for _ in $(seq "$RUNS"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$PKGFLASH" program "$dir/image.pkg" --port "$dir/line" --baud "$BAUD" >/dev/null 2>&1
    t1=$(date +%s.%N)
    times+=("$(python3 -c "print(f'{$t1 - $t0:.3f}')")")
  done
  # The client times itself from its first probe to the check's answer.
  local checked=()
  for _ in $(seq "$RUNS"); do
    checked+=("$("$CLIENT" "$dir/line" "$BAUD" "$dir/image.bin" "$TARGET")")
  done
  pkgflash_stop_simulator || true
  read -r blocks limit < <(python3 "$HERE/wire_limit.py" "$dir/image.bin" "$TARGET_HEX" "$BAUD")
  read -r _ limit2 < <(python3 "$HERE/wire_limit.py" "$dir/image.bin" "$TARGET_HEX" "$BAUD" 2)
  python3 - "$mcu" "$size" "$blocks" "$limit" "$limit2" "${times[*]}" "${checked[*]}" <<'PY'
import statistics, sys
mcu, size, blocks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
limit, limit2 = float(sys.argv[4]), float(sys.argv[5])

def show(what, times, limit):
    times = [float(t) for t in times.split()]
    median = statistics.median(times)
    print(f"  {what}: median {median:.3f} s (min {min(times):.3f}, max {max(times):.3f}, "
          f"{len(times)} runs) = {100 * (median / limit - 1):+.1f} % of its limit, "
          f"{100 * (median / (limit + 0.1) - 1):+.1f} % with the first probe; "
          f"{1000 * median / blocks:.2f} ms per block against {1000 * limit / blocks:.2f}")

print(f"{mcu}: {size} bytes, {blocks} blocks; wire limit {limit:.3f} s, with revision 2's "
      f"numbered acknowledgements and image check {limit2:.3f} s (+0.1 s first probe)")
show("pkgflash program", sys.argv[6], limit2)
show("client with check", sys.argv[7], limit2)
PY
  python3 -c "
import json, sys
r = json.load(open(sys.argv[1]))
c = r['controllers'][0]
print('  simulation: spm_while_busy', c['spm_while_busy'], 'overruns', c['receive_overruns'],
      'max late', r['line']['max_late_us'], 'us')" "$dir/report.json"
}

bench_part atmega328p 30720
bench_part atmega1284p 65536
