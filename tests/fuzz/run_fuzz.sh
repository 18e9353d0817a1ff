#!/usr/bin/env bash
# Runs the fuzz targets built in BUILD, each for SECONDS on one core, as many
# at once as the machine has cores (at most FUZZ_JOBS, default 2): first the
# inputs of earlier findings (tests/fuzz/regressions/), which must all pass
# now, then fuzzing from the seed corpus. New inputs go to
# BUILD/corpus/<target>, so the seeds in the tree stay small; a finding is
# written to BUILD/findings/<target>/ and stops the run with the target's log.
#
#   run_fuzz.sh BUILD SECONDS [TARGET...]     TARGET: package_loader, ...
set -euo pipefail
build=$(realpath "$1")
seconds=$2
shift 2
here=$(dirname "$(realpath "$0")")
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(package_loader frame_decoder boot_reply intel_hex request_handler)

fuzz_one() {
  local target=$1
  local fuzzer log regressions runs
  fuzzer=$build/bin/${target}_fuzz
  log=$build/logs/$target.log
  mkdir -p "$build/corpus/$target" "$build/findings/$target" "$build/logs"
  regressions=("$here/regressions/$target"/*)
  # -timeout: an input that takes 10 s is a hang, not a slow case.
  if [ -e "${regressions[0]}" ]; then
    if ! "$fuzzer" -timeout=10 "${regressions[@]}" >"$log" 2>&1; then
      echo "fuzz $target: an earlier finding fails again"; tail -40 "$log"; return 1
    fi
  fi
  if ! "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$target/" \
      "$build/corpus/$target" "$here/corpus/$target" >"$log" 2>&1; then
    echo "fuzz $target: FINDING (input in $build/findings/$target/)"; tail -60 "$log"; return 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz $target: $runs executions in ${seconds} s, no finding"
}

# Each target in a shell of its own; xargs fails when any of them does.
export -f fuzz_one
export build seconds here
jobs=$(nproc)
[ "$jobs" -le "${FUZZ_JOBS:-2}" ] || jobs=${FUZZ_JOBS:-2}
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'set -euo pipefail; fuzz_one "$1"' _ {}
