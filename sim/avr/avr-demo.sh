#!/usr/bin/env bash
# Programs the sample package (the images in examples/) into a simulated
# product of two ATmega328P controllers that run the reference bootloader,
# then checks each controller's flash against its image.
#   Usage: sim/avr/avr-demo.sh [BUILD_DIR] [BAUD]   (defaults: build, 115200)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../scripts/lib.sh
source "$ROOT/scripts/lib.sh"
pkgflash_use_build "${1:-}"
BAUD="${2:-115200}"
AVRSIM="$BUILD/bin/pkgflash-avrsim"
FIRMWARE="$BUILD/firmware/boot-atmega328p-$BAUD.elf"
DEMO="$BUILD/avr-demo"
PACKAGE="$DEMO/sample.pkg"
CONTROLLER_ID="$PKGFLASH_CONTROLLER_ID"
IO_BOARD_ID="$PKGFLASH_IO_BOARD_ID"
step() { pkgflash_step "$@"; }

step "Building pkgflash, pkgflash-avrsim and the bootloader in $BUILD"
pkgflash_build "$BUILD" pkgflash pkgflash-avrsim avr_firmware
if [ ! -f "$FIRMWARE" ]; then
  make --no-print-directory -s -C "$ROOT/firmware/bootloader" MCU=atmega328p BAUD="$BAUD" \
    OUT="$BUILD/firmware" "$FIRMWARE"
fi

step "Creating $PACKAGE"
rm -rf "$DEMO"
mkdir -p "$DEMO"
pkgflash_sample_package "$PKGFLASH" "$PACKAGE"

step "Starting two simulated ATmega328P controllers at $BAUD baud"
pkgflash_start_simulator "$DEMO/line" "$DEMO/avrsim.out" "$DEMO/avrsim.err" \
  "$AVRSIM" --realtime --firmware "$FIRMWARE" --mcu atmega328p --core "$CONTROLLER_ID" --core "$IO_BOARD_ID" \
  --link "$DEMO/line" --dump-dir "$DEMO/flash" --report "$DEMO/report.json"
echo "line: $(head -n1 "$DEMO/avrsim.out") (also $DEMO/line)"

step "Programming: pkgflash program $PACKAGE --port $DEMO/line --baud $BAUD"
"$PKGFLASH" program "$PACKAGE" --port "$DEMO/line" --baud "$BAUD"

# The flash dumps and the report are written as it stops.
pkgflash_stop_simulator

step "Checking each controller's flash against its image"
"$PKGFLASH" info --json "$PACKAGE" | python3 -c '
import hashlib, json, sys
flash_dir, report_path = sys.argv[1], sys.argv[2]
failed = False
for entry in json.load(sys.stdin)["entries"]:
    with open(f"{flash_dir}/{entry['"'"'target_id'"'"']}.bin", "rb") as f:
        flash = f.read()
    ok = hashlib.sha256(flash[:entry["size"]]).hexdigest() == entry["sha256"]
    failed |= not ok
    print(f"{entry['"'"'target_id'"'"']}: {entry['"'"'size'"'"']} bytes {'"'"'match'"'"' if ok else '"'"'DIFFER'"'"'}")
report = json.load(open(report_path))
for core in report["controllers"]:
    bad = {k: core[k] for k in ("spm_while_busy", "boot_section_writes", "receive_overruns") if core[k]}
    if bad:
        failed = True
        print(f"{core['"'"'id'"'"']}: {bad}")
sys.exit(1 if failed else 0)
' "$DEMO/flash" "$DEMO/report.json"
echo "avr-demo: every controller holds its image"
