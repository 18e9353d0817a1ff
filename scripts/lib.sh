# Shared by the project's shell scripts (scripts/demo.sh, sim/avr/avr-demo.sh,
# bench/*/, tests/packaging/): the build folder and its build, the demos'
# sample package and the benchmarks' package, clean-up at exit, and a
# simulated product started in the background and stopped again.
#   source "$ROOT/scripts/lib.sh"
# shellcheck shell=bash

PKGFLASH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# pkgflash_build_dir [DIR]: DIR (default build) as an absolute path; a relative
# one is taken from the top of the tree, as the Makefile names it.
pkgflash_build_dir() {
  local dir="${1:-build}"
  case "$dir" in /*) ;; *) dir="$PKGFLASH_ROOT/$dir" ;; esac
  printf '%s\n' "$dir"
}

# pkgflash_use_build [DIR]: sets BUILD to the build folder DIR (as
# pkgflash_build_dir gives it) and PKGFLASH to the command line built there.
pkgflash_use_build() {
  BUILD="$(pkgflash_build_dir "${1:-}")"
  PKGFLASH="$BUILD/bin/pkgflash"
}

# pkgflash_step TEXT...: a heading for the next step of a demo.
pkgflash_step() { printf '\n==> %s\n' "$*"; }

# pkgflash_configure_command_line DIR: configures the build folder DIR, if it
# is not yet, for the command line alone (no window, tests or benchmarks):
# what the demo runs, which the packages of `scripts/install-deps.sh demo`
# suffice for. `make build` configures the same folder for everything.
pkgflash_configure_command_line() {
  if [ ! -f "$1/CMakeCache.txt" ]; then
    cmake -S "$PKGFLASH_ROOT" -B "$1" -G Ninja -DPKGFLASH_GUI=OFF -DPKGFLASH_TESTS=OFF -DPKGFLASH_BENCH=OFF \
      >/dev/null
  fi
}

# pkgflash_build DIR TARGET...: builds TARGETs in the build folder DIR,
# configured first (for everything) if it is not yet.
pkgflash_build() {
  local dir=$1
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$PKGFLASH_ROOT" -B "$dir" -G Ninja >/dev/null
  fi
  cmake --build "$dir" --target "$@"
}

# The sample product of the demos: two controllers, one target id as 32 hex
# digits, one as a short text.
PKGFLASH_CONTROLLER_ID="00112233445566778899aabbccddeeff"
PKGFLASH_IO_BOARD_ID="IO-BOARD"

# pkgflash_sample_package PKGFLASH PACKAGE: makes PACKAGE with PKGFLASH from
# the images in examples/, one for each controller of the sample product.
pkgflash_sample_package() {
  "$1" create "$2" --force \
    --description "Демонстрационный пакет" \
    --entry "$PKGFLASH_CONTROLLER_ID" "Основной контроллер" "$PKGFLASH_ROOT/examples/controller.hex" \
    --entry "$PKGFLASH_IO_BOARD_ID" "Плата ввода-вывода" "$PKGFLASH_ROOT/examples/io_board.bin"
}

# pkgflash_bench_package PKGFLASH DIR: the benchmarks' package DIR/bench.pkg,
# one entry BENCH of 64 KiB of reproducible bytes (DIR/image.bin; 0x1B among
# them, so escapes are counted).
pkgflash_bench_package() {
  python3 -c 'import random,sys; sys.stdout.buffer.write(random.Random(64).randbytes(65536))' >"$2/image.bin"
  "$1" create "$2/bench.pkg" --description "bench" --entry BENCH "bench" "$2/image.bin" >/dev/null
}

# pkgflash_on_exit COMMAND: runs COMMAND (a line of shell) when the script
# ends, however it ends; the last registered runs first.
PKGFLASH_EXIT_COMMANDS=()
pkgflash_run_exit_commands() {
  local i
  for ((i = ${#PKGFLASH_EXIT_COMMANDS[@]} - 1; i >= 0; i--)); do
    eval "${PKGFLASH_EXIT_COMMANDS[i]}" || true
  done
}
pkgflash_on_exit() {
  PKGFLASH_EXIT_COMMANDS+=("$1")
}
trap pkgflash_run_exit_commands EXIT

# pkgflash_start_simulator LINK OUT ERR COMMAND...: starts COMMAND (pkgflash
# simulate or pkgflash-avrsim, told to make the link LINK) in the background,
# its stdout in OUT and its stderr in ERR, and waits until LINK exists and the
# port's path is OUT's first line. Fails, with ERR shown, when the simulator
# ends before that or does not get there in 5 s. Sets SIMULATOR_PID; the
# simulator is stopped at exit unless pkgflash_stop_simulator stopped it.
SIMULATOR_PID=""
pkgflash_start_simulator() {
  local link=$1 out=$2 err=$3
  shift 3
  rm -f "$out" "$err"
  "$@" >"$out" 2>"$err" &
  SIMULATOR_PID=$!
  local _
  for _ in $(seq 100); do
    [ -e "$link" ] && [ -s "$out" ] && return 0
    if ! kill -0 "$SIMULATOR_PID" 2>/dev/null; then
      wait "$SIMULATOR_PID" 2>/dev/null || true
      SIMULATOR_PID=""
      cat "$err" >&2
      echo "$(basename "$0"): the simulator ended early" >&2
      return 1
    fi
    sleep 0.05
  done
  cat "$err" >&2
  echo "$(basename "$0"): the simulator did not make $link in 5 s" >&2
  return 1
}

# pkgflash_stop_simulator: stops the simulator with SIGTERM (both write their
# flash dumps and reports then) and returns its exit status.
pkgflash_stop_simulator() {
  local status=0
  if [ -n "$SIMULATOR_PID" ]; then
    kill -TERM "$SIMULATOR_PID" 2>/dev/null || true
    wait "$SIMULATOR_PID" 2>/dev/null || status=$?
  fi
  SIMULATOR_PID=""
  return "$status"
}
pkgflash_on_exit "pkgflash_stop_simulator"
