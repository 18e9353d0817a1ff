#!/usr/bin/env bash
# Demo: builds pkgflash, makes a sample firmware package from the images in
# examples/ and shows it.   Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=lib.sh
source "$ROOT/scripts/lib.sh"
pkgflash_use_build "${1:-}"
DEMO="$BUILD/demo"
PACKAGE="$DEMO/sample.pkg"
CONTROLLER_ID="$PKGFLASH_CONTROLLER_ID"
IO_BOARD_ID="$PKGFLASH_IO_BOARD_ID"
step() { pkgflash_step "$@"; }

step "Building pkgflash in $BUILD"
pkgflash_configure_command_line "$BUILD"
pkgflash_build "$BUILD" pkgflash

step "Creating $PACKAGE from examples/controller.hex (Intel HEX) and examples/io_board.bin (binary)"
mkdir -p "$DEMO"
pkgflash_sample_package "$PKGFLASH" "$PACKAGE"

step "Showing the package: pkgflash info $PACKAGE"
"$PKGFLASH" info "$PACKAGE"

step "The same as JSON, with SHA-256 hashes: pkgflash info --json $PACKAGE"
"$PKGFLASH" info --json "$PACKAGE"

# Programming the sample product: a simulated controller for each entry of the
# package, on a pseudo-terminal, with the line's speed emulated.
BAUD=38400
PORT_LINK="$DEMO/product-port"
DUMP="$DEMO/flash"
SIM_LOG="$DEMO/simulate.log"

step "Starting the simulated product: pkgflash simulate --target $CONTROLLER_ID --target $IO_BOARD_ID --line-rate --baud $BAUD --link $PORT_LINK --dump $DUMP"
rm -rf "$DUMP"
mkdir -p "$DUMP"
pkgflash_start_simulator "$PORT_LINK" "$SIM_LOG" "$SIM_LOG.err" \
  "$PKGFLASH" simulate --target "$CONTROLLER_ID" --target "$IO_BOARD_ID" --line-rate --baud "$BAUD" \
  --link "$PORT_LINK" --dump "$DUMP"
echo "The product listens on $(head -n 1 "$SIM_LOG") ($PORT_LINK)."

step "Programming: pkgflash program $PACKAGE --port $PORT_LINK --baud $BAUD"
# Progress goes to stderr; the run's own success texts come on stdout and close the demo.
SUCCESS="$("$PKGFLASH" program "$PACKAGE" --port "$PORT_LINK" --baud "$BAUD" --wait 10)"

step "Stopping the simulated product; it writes each controller's flash to $DUMP"
pkgflash_stop_simulator
ls -l "$DUMP"

step "Checking that each controller's flash holds its image, then 0xFF to the end of the block"
"$PKGFLASH" info --json "$PACKAGE" | python3 -c '
import hashlib, json, pathlib, sys
dump = pathlib.Path(sys.argv[1])
ok = True
for entry in json.load(sys.stdin)["entries"]:
    size = entry["size"]
    flash_file = dump / (entry["target_id"].lower() + ".bin")
    flash = flash_file.read_bytes() if flash_file.exists() else b""
    end = (size + 255) // 256 * 256
    image_ok = len(flash) == end and hashlib.sha256(flash[:size]).hexdigest() == entry["sha256"]
    tail_ok = flash[size:end] == b"\xff" * (end - size)
    target = entry["target_id"]
    print(f"  {target}: {size} bytes of image, then {end - size} bytes 0xFF:",
          "ok" if image_ok and tail_ok else "WRONG")
    ok = ok and image_ok and tail_ok
sys.exit(0 if ok else 1)
' "$DUMP"

printf '\n%s\n' "$SUCCESS"
