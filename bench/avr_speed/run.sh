#!/usr/bin/env bash
# Times `pkgflash program` of a 30720-byte image into a simulated ATmega328P
# at 115200 and at 500000 baud, and of a 65536-byte image into a simulated
# ATmega1284P at 115200 baud, with 4.5 ms page erase and page write times,
# against the wire limit of the protocol (wire_limit.py) and the flash's own
# time. Then the same image by the tests' own client (avr_speed_client). Both
# speak revision 2 and end with the image check, so both are measured against
# its wire limit.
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
TARGET="BENCH-CTRL"
PAGE_MS=4.5
# What a common tool of another kind (with its own bootloader) took for the
# ATmega328P's 30720 bytes on the same simulated line at 115200 baud, measured
# once on this machine: 5.2 to 5.3 s. The goal is at most 0.72 times it.
OTHER_TOOL_S=5.2
TARGET_HEX="$(printf '%s' "$TARGET" | od -An -tx1 | tr -d ' \n')"
TARGET_HEX="$TARGET_HEX$(printf '0%.0s' $(seq $((32 - ${#TARGET_HEX}))))"

pkgflash_build "$BUILD" pkgflash pkgflash-avrsim avr_firmware avr_speed_client >/dev/null
mkdir -p "$WORK"

bench_part() {
  local mcu="$1" size="$2" BAUD="$3" page_size="$4"
  local dir="$WORK/$mcu-$BAUD"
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
    --core "$TARGET" --page-time-ms "$PAGE_MS" --link "$dir/line" --report "$dir/report.json"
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
  python3 - "$mcu" "$size" "$blocks" "$limit" "$limit2" "${times[*]}" "${checked[*]}" \
    "$BAUD" "$page_size" "$PAGE_MS" "$OTHER_TOOL_S" <<'PY'
import statistics, sys
mcu, size, blocks = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
limit, limit2 = float(sys.argv[4]), float(sys.argv[5])
baud, page_size, page_ms, other_s = int(sys.argv[8]), int(sys.argv[9]), float(sys.argv[10]), float(sys.argv[11])
# Every page of the image is erased and then written.
flash_s = -(-size // page_size) * 2 * page_ms / 1000

def show(what, times, limit):
    times = [float(t) for t in times.split()]
    median = statistics.median(times)
    print(f"  {what}: median {median:.3f} s (min {min(times):.3f}, max {max(times):.3f}, "
          f"{len(times)} runs) = {100 * (median / limit - 1):+.1f} % of its limit; "
          f"{1000 * median / blocks:.2f} ms per block against {1000 * limit / blocks:.2f}")

print(f"{mcu} at {baud} baud: {size} bytes, {blocks} blocks; wire limit {limit:.3f} s (revision 1), "
      f"with revision 2's numbered acknowledgements and image check {limit2:.3f} s; "
      f"the flash's own time {flash_s:.3f} s")
show("pkgflash program", sys.argv[6], limit2)
show("client with check", sys.argv[7], limit2)
program = statistics.median(float(t) for t in sys.argv[6].split())
if mcu == "atmega328p" and baud == 115200:
    goal = 0.72 * other_s
    print(f"  goal: at most 0.72 x {other_s:.2f} s = {goal:.3f} s; pkgflash program {program:.3f} s "
          f"= {program / other_s:.3f} x: {'met' if program <= goal else 'NOT met'}")
elif baud >= 250000:
    floor = max(limit2, flash_s)
    goal = 1.1 * floor
    print(f"  goal: within 10 % of {floor:.3f} s = {goal:.3f} s; pkgflash program {program:.3f} s "
          f"= {100 * (program / floor - 1):+.1f} %: {'met' if program <= goal else 'NOT met'}")
PY
  python3 -c "
import json, sys
r = json.load(open(sys.argv[1]))
c = r['controllers'][0]
print('  simulation: spm_while_busy', c['spm_while_busy'], 'overruns', c['receive_overruns'],
      'max late', r['line']['max_late_us'], 'us')" "$dir/report.json"
}

bench_part atmega328p 30720 115200 128
bench_part atmega328p 30720 500000 128
bench_part atmega1284p 65536 115200 256
