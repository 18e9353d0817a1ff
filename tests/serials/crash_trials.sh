#!/bin/bash
# Kills `pkgflash program` and `pkgflash station` with SIGKILL at random
# moments, trial after trial, each programming a simulated product from one
# shared store; then crash_check looks at the store, the logs and the flashes.
# Usage: crash_trials.sh PKGFLASH CRASH_CHECK STORE_KIND [TRIALS_EACH]
# STORE_KIND: sqlite, or postgresql (the tests' server: its URI is in the file
# $PKGFLASH_TEST_POSTGRES_FILE).
set -u
pkgflash=$1
check=$2
kind=$3
trials=${4:-30}
deadline=$((SECONDS + 100))  # the whole stays under two minutes

work=$(mktemp -d)
children=()
cleanup() {
  for pid in "${children[@]}"; do kill -9 "$pid" 2>/dev/null; done
  if [[ $kind == postgresql && -n ${database:-} ]]; then
    psql "$server" -qc "DROP DATABASE IF EXISTS $database WITH (FORCE)" >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [[ $kind == postgresql ]]; then
  server=$(cat "${PKGFLASH_TEST_POSTGRES_FILE:?the tests PostgreSQL server did not start}") || exit 1
  database=crash_$$_$RANDOM
  psql "$server" -qc "CREATE DATABASE $database" || exit 1
  # The server's URI names its database "postgres"; the trials get one of their own.
  store=$(sed "s#/postgres?#/$database?#" <<<"$server")
else
  store=sqlite:$work/store.db
fi
"$check" create "$store" board 1000 9999 || exit 1

target=11111111111111111111111111111111
head -c 3000 /dev/urandom >"$work/image.bin"
"$pkgflash" create "$work/product.pkg" --description crash --entry "$target" ctrl "$work/image.bin" >/dev/null || exit 1

# One trial: a product of its own, the command killed after a random time
# (or left to end when it ends first), the product's flash kept.
trial() {
  local n=$1 command=$2
  local dir=$work/trial-$n
  mkdir -p "$dir"
  coproc SIM { exec "$pkgflash" simulate --target "$target" --link "$dir/link" --dump "$dir/dump" --flash-write-ms 15; }
  local sim=$SIM_PID
  children+=("$sim")
  read -r -t 10 _ <&"${SIM[0]}" || { echo "trial $n: the simulated product did not start"; return 1; }
  echo "$dir/link" >"$dir/port"
  local -a args=("$work/product.pkg" --port "$dir/link" --baud 115200 --store "$store" \
                 --serial board:1:0x40:u32be --log "$dir/run.jsonl")
  if [[ $command == program ]]; then args+=(--wait 10); fi
  "$pkgflash" "$command" "${args[@]}" >"$dir/out" 2>"$dir/err" &
  local run=$!
  children+=("$run")
  # 0 to 1.2 s: before the store is open, during the blocks, at the check,
  # around the record, after the end.
  sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
  [[ $((RANDOM % 6)) == 0 ]] && sleep 0.4
  kill -9 "$run" 2>/dev/null
  wait "$run" 2>/dev/null
  kill -TERM "$sim" 2>/dev/null
  wait "$sim" 2>/dev/null
  cp "$dir/dump/$target.bin" "$dir/flash.bin" 2>/dev/null
  return 0
}

n=0
for ((i = 0; i < trials; ++i)); do
  for command in program station; do
    ((SECONDS < deadline)) || break 2
    trial $n $command || exit 1
    n=$((n + 1))
  done
done
echo "crash_trials: $n trials on $kind"
((n >= 2 * trials)) || echo "crash_trials: the time ran out after $n trials"
# The next start, through the tool: the dead processes' reservations are void,
# and every serial is available, used or void.
"$pkgflash" serials show --store "$store" --pool board --json >"$work/show.json" || exit 1
python3 - "$work/show.json" <<'CHECK' || exit 1
import json, sys
pool = json.load(open(sys.argv[1]))[0]
held = pool["used"] + pool["void"] + pool["available"]
print("serials show:", json.dumps(pool))
sys.exit(0 if held == pool["last"] - pool["first"] + 1 else "serials show: some serials are still reserved")
CHECK
"$check" "$store" board 1000 9999 0x40 "$work"/trial-*
