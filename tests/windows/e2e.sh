#!/usr/bin/env bash
# pkgflash.exe under wine, end to end through COM1: the native simulated
# product serves a pseudo-terminal, wine's COM1 leads to it, and the Windows
# build programs it.
#
#   WINEPREFIX=... e2e.sh NATIVE_PKGFLASH WINDOWS_PKGFLASH_EXE WORK_DIR
#
# First the Win32 link alone (serial_win32_tests.exe, next to pkgflash.exe)
# against tests/windows/pty_peer.py behind COM2.
#
# COM1 is mapped in wine's registry (HKLM\Software\Wine\Ports) to the symlink
# WORK_DIR/com1, which each simulator run points at its own pseudo-terminal
# (--link). A link placed straight into the prefix's dosdevices would not do:
# wine rewrites those from the registry when its session starts.
#
# Not tested here: that a port held by another program fails at stage 0. Wine
# does not enforce share mode 0 on serial devices, so a second open succeeds
# under wine and the case can only be seen on Windows itself.
set -euo pipefail

NATIVE="$(realpath "$1")"
WINEXE="$(realpath "$2")"
WORK="$3"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
: "${WINEPREFIX:?WINEPREFIX must name the wine prefix}"
export WINEPREFIX WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

rm -rf "$WORK"
mkdir -p "$WORK"
WORK="$(realpath "$WORK")"
cd "$WORK"
LINK="$WORK/com1"
PEER_LINK="$WORK/com2"
failures=0
SIM_PID=""
PEER_PID=""

fail() {
  echo "windows e2e: FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "windows e2e: ok: $*"; }

stop_simulator() {
  if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then
    kill -TERM "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
  SIM_PID=""
}
stop_peer() {
  if [ -n "$PEER_PID" ] && kill -0 "$PEER_PID" 2>/dev/null; then
    kill -TERM "$PEER_PID" 2>/dev/null || true
  fi
  [ -z "$PEER_PID" ] || wait "$PEER_PID" 2>/dev/null || true
  PEER_PID=""
}
end_session() { wineserver -k >/dev/null 2>&1 || true; }
trap 'stop_simulator; stop_peer; end_session' EXIT

# start_simulator LOG [simulate options...]: serves until stop_simulator.
start_simulator() {
  local log="$1"
  shift
  "$NATIVE" simulate --link "$LINK" "$@" >"$log" 2>&1 &
  SIM_PID=$!
  for _ in $(seq 200); do
    [ -e "$LINK" ] && return 0
    kill -0 "$SIM_PID" 2>/dev/null || break
    sleep 0.05
  done
  cat "$log" >&2
  echo "windows e2e: the simulator did not make $LINK" >&2
  exit 1
}

# program OUT PORT: runs pkgflash.exe program under wine; sets STATUS.
program() {
  local out="$1" port="$2"
  STATUS=0
  wine "$WINEXE" program sample.pkg --port "$port" --wait 20 >"$out" 2>&1 || STATUS=$?
}

# expect_run NAME OUT WANTED_STATUS WANTED_TEXT
expect_run() {
  local name="$1" out="$2" status="$3" text="$4"
  if [ "$STATUS" -ne "$status" ]; then
    fail "$name: exit status $STATUS, expected $status"
    sed 's/^/    /' "$out" >&2
  elif ! grep -qF -- "$text" "$out"; then
    fail "$name: the output lacks \"$text\""
    sed 's/^/    /' "$out" >&2
  else
    pass "$name"
  fi
}

# The sample product of the demo: two controllers, one image from Intel HEX.
CONTROLLER_ID="00112233445566778899aabbccddeeff"
IO_BOARD_ID="IO-BOARD"
"$NATIVE" create sample.pkg --force --description "Проверка под wine" \
  --entry "$CONTROLLER_ID" "Основной контроллер" "$ROOT/examples/controller.hex" \
  --entry "$IO_BOARD_ID" "Плата ввода-вывода" "$ROOT/examples/io_board.bin" >/dev/null

# COM1 -> WORK/com1 and COM2 -> WORK/com2, taken up when the next session starts.
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$LINK" /f >/dev/null 2>&1
wine reg add 'HKLM\Software\Wine\Ports' /v COM2 /t REG_SZ /d "$PEER_LINK" /f >/dev/null 2>&1
end_session
# One session for all runs (see wine_session.sh for why it starts detached).
wineserver -p60 </dev/null >/dev/null 2>&1 || true
wine cmd /c exit </dev/null >/dev/null 2>&1
# expect_mapping DEVICE LINK: wine's dosdevices entry leads to LINK.
expect_mapping() {
  if [ "$(readlink "$WINEPREFIX/dosdevices/$1" || true)" != "$2" ]; then
    fail "wine's $1 does not lead to $2: $(ls -l "$WINEPREFIX/dosdevices/$1" 2>&1)"
    exit 1
  fi
}
expect_mapping com1 "$LINK"
expect_mapping com2 "$PEER_LINK"

# 0. The link alone, on COM2.
python3 "$ROOT/tests/windows/pty_peer.py" "$PEER_LINK" 3000 >peer.log 2>&1 &
PEER_PID=$!
for _ in $(seq 100); do
  grep -q ready peer.log && break
  sleep 0.05
done
if PKGFLASH_TEST_PORT=COM2 wine "$(dirname "$WINEXE")/serial_win32_tests.exe" >link-tests.out 2>&1 &&
  ! grep -q SKIPPED link-tests.out; then
  pass "the Win32 link on COM2 ($(grep -c '^\[       OK' link-tests.out) cases)"
else
  fail "the Win32 link on COM2"
  sed 's/^/    /' link-tests.out >&2
fi
stop_peer

# 1. The whole package through COM1; each flash holds its image, then 0xFF.
start_simulator sim-ok.log --target "$CONTROLLER_ID" --target "$IO_BOARD_ID" --dump "$WORK/flash"
program program-ok.out COM1
stop_simulator
expect_run "programs the product through COM1" program-ok.out 0 "programmed: 2 of 2 entries"
if "$NATIVE" info --json sample.pkg | python3 -c '
import hashlib, json, pathlib, sys
dump = pathlib.Path(sys.argv[1])
ok = True
for entry in json.load(sys.stdin)["entries"]:
    size = entry["size"]
    path = dump / (entry["target_id"].lower() + ".bin")
    flash = path.read_bytes() if path.exists() else b""
    end = (size + 255) // 256 * 256
    good = (len(flash) == end and hashlib.sha256(flash[:size]).hexdigest() == entry["sha256"]
            and flash[size:] == b"\xff" * (end - size))
    if not good:
        print(f"    {entry['target_id']}: {len(flash)} bytes of flash do not hold the {size}-byte image",
              file=sys.stderr)
    ok = ok and good
sys.exit(0 if ok else 1)
' "$WORK/flash"; then
  pass "each simulated flash holds its image"
else
  fail "the simulated flash differs from the package"
fi

# 2. A controller that answers the probe and never acknowledges: a time-out.
start_simulator sim-timeout.log --target "$CONTROLLER_ID" --target "$IO_BOARD_ID" --never-ack
program program-timeout.out COM1
stop_simulator
expect_run "times out on a controller that never acknowledges" program-timeout.out 1 "pkgflash: time-out:"

# 3. Stage 0 for a port that does not exist: the system's reason after the
# device path CreateFile was given. Wine opens an unmapped COMn as
# /dev/ttyS(n-1) when that device exists, so the name is one far beyond the
# machine's own serial ports.
program program-missing.out COM99
expect_run "stage 0 for a port that does not exist" program-missing.out 4 \
  'pkgflash: \\.\COM99: '
expect_run "a missing port's hint lists the ports there are" program-missing.out 4 "  COM2 ("

# 3a. The port list: wine enters each mapped port in the registry's SERIALCOMM
# list, as the serial drivers of Windows do.
STATUS=0
wine "$WINEXE" ports >ports.out 2>&1 || STATUS=$?
expect_run "ports lists COM1" ports.out 0 "COM1 (\\Device\\Serial"
expect_run "ports lists COM2" ports.out 0 "COM2 (\\Device\\Serial"
STATUS=0
wine "$WINEXE" ports --json >ports.json 2>ports-json.err || STATUS=$?
if [ "$STATUS" -eq 0 ] && python3 -c '
import json, sys
devices = [port["device"] for port in json.load(open(sys.argv[1]))]
sys.exit(0 if "COM1" in devices and "COM2" in devices else 1)
' ports.json; then
  pass "ports --json lists COM1 and COM2"
else
  fail "ports --json (status $STATUS, see $WORK/ports.json)"
fi

# 4. The simulated product needs pseudo-terminals: on Windows it says so.
STATUS=0
wine "$WINEXE" simulate --target "$CONTROLLER_ID" >simulate.out 2>&1 || STATUS=$?
expect_run "simulate refuses on Windows" simulate.out 2 "pseudo-terminals"

# 5. Cyrillic arguments: Windows hands a program its command line in the ANSI
# code page; the descriptions must still arrive as UTF-8 and be stored as
# KOI8-R, and an option-like path ("/...") is a value, not an option.
STATUS=0
wine "$WINEXE" create "$WORK/cyrillic.pkg" --force --description "Пакет изделия" \
  --entry CPU "Процессор" "$ROOT/examples/io_board.bin" >create.out 2>&1 || STATUS=$?
wine "$WINEXE" info "$WORK/cyrillic.pkg" >>create.out 2>&1 || STATUS=$?
if [ "$STATUS" -eq 0 ] && grep -q "Пакет изделия" create.out && grep -q "Процессор" create.out; then
  pass "Cyrillic descriptions on the command line"
else
  fail "Cyrillic descriptions on the command line (status $STATUS, see $WORK/create.out)"
fi

# 6. Stores: a sqlite: file works (SQLite built for mingw); postgresql:// is
# refused with its own message, there being no libpq for mingw.
STATUS=0
wine "$WINEXE" serials create --store "sqlite:$WORK/serials.db" --pool unit --first 1 --last 9 >serials.out 2>&1 ||
  STATUS=$?
wine "$WINEXE" serials show --store "sqlite:$WORK/serials.db" --json >>serials.out 2>&1 || STATUS=$?
if [ "$STATUS" -eq 0 ] && grep -q '"available": 9' serials.out; then
  pass "serials on a sqlite: store"
else
  fail "serials on a sqlite: store (status $STATUS, see $WORK/serials.out)"
fi
STATUS=0
wine "$WINEXE" serials show --store "postgresql://line:s3cret@db/serials" >postgres.out 2>&1 || STATUS=$?
expect_run "postgresql:// refused on Windows" postgres.out 7 "PostgreSQL stores are not available in the Windows build"
if grep -q s3cret postgres.out; then fail "the refusal of postgresql:// prints the password"; fi

if [ "$failures" -ne 0 ]; then
  echo "windows e2e: $failures case(s) failed; logs in $WORK" >&2
  exit 1
fi
