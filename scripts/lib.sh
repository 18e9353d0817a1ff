# Shared by the project's shell scripts (scripts/demo.sh, sim/avr/avr-demo.sh,
# bench/*/, tests/packaging/): the build folder, clean-up at exit, and a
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
