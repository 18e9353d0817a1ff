#!/usr/bin/env bash
# Checks the Debian packages that `make package` made in BUILD_DIR: lintian,
# their control fields, then both unpacked with dpkg -x into a scratch folder
# (nothing is installed) and used from there: the programs, the man pages, the
# bash completion and the desktop entry.
#   Usage: tests/packaging/package_test.sh [BUILD_DIR]   (default: build-package)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
HERE="$ROOT/tests/packaging"
# shellcheck source=../../scripts/lib.sh
source "$ROOT/scripts/lib.sh"
BUILD="$(pkgflash_build_dir "${1:-build-package}")"
VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")"
ARCH="$(dpkg --print-architecture)"
CLI_DEB="$BUILD/pkgflash_${VERSION}_${ARCH}.deb"
GUI_DEB="$BUILD/pkgflash-gui_${VERSION}_${ARCH}.deb"

SCRATCH="$(mktemp -d /tmp/pkgflash-package-test-XXXXXX)"
pkgflash_on_exit "rm -rf '$SCRATCH'"

failures=0
pass() { printf '  ok    %s\n' "$*"; }
fail() { printf '  FAIL  %s\n' "$*"; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...: the command must succeed
  local what=$1
  shift
  if "$@" >"$SCRATCH/out" 2>&1; then pass "$what"; else fail "$what"; sed 's/^/        /' "$SCRATCH/out"; fi
}
same() { # same DESCRIPTION EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected [$2], got [$3]"; fi
}

echo "package-test: $CLI_DEB $GUI_DEB"
for deb in "$CLI_DEB" "$GUI_DEB"; do
  [ -f "$deb" ] || { echo "package-test: $deb is missing (make package)" >&2; exit 1; }
done

# lintian: no error and no warning; no tag is suppressed (were one accepted,
# it would be named here with its reason and passed to --suppress-tags). Its
# information and pedantic notes are shown, not counted.
echo "lintian:"
set +e
lintian --fail-on error,warning --display-info --pedantic "$CLI_DEB" "$GUI_DEB" >"$SCRATCH/lintian" 2>&1
lintian_status=$?
set -e
# As root it says so on every run.
grep -v '^running with root privileges' "$SCRATCH/lintian" | sed 's/^/        /' || true
if [ "$lintian_status" -eq 0 ]; then pass "lintian: no error, no warning"
else fail "lintian exited $lintian_status"; fi

# Control fields: the window depends on the command line of the same version,
# and the libraries each needs come from dpkg-shlibdeps.
gui_depends="$(dpkg-deb -f "$GUI_DEB" Depends)"
cli_depends="$(dpkg-deb -f "$CLI_DEB" Depends)"
case "$gui_depends" in *"pkgflash (= $VERSION)"*) pass "pkgflash-gui depends on pkgflash (= $VERSION)" ;;
  *) fail "pkgflash-gui Depends: $gui_depends" ;; esac
case "$gui_depends" in *libqt6widgets6*) pass "pkgflash-gui depends on Qt's widgets library" ;;
  *) fail "pkgflash-gui Depends lacks libqt6widgets6: $gui_depends" ;; esac
case "$gui_depends" in *qt6-translations-l10n*) pass "pkgflash-gui depends on Qt's Russian texts" ;;
  *) fail "pkgflash-gui Depends lacks qt6-translations-l10n: $gui_depends" ;; esac
case "$cli_depends" in *libc6*libssl3*|*libssl3*libc6*) pass "pkgflash depends on libc6 and libssl3" ;;
  *) fail "pkgflash Depends: $cli_depends" ;; esac

# The changelog's latest entry names this version.
changelog_version="$(gzip -dc <(dpkg-deb --fsys-tarfile "$CLI_DEB" | tar -xOf - ./usr/share/doc/pkgflash/changelog.gz) |
  sed -n '1s/^pkgflash (\([^)]*\)).*/\1/p')"
same "the changelog's latest entry is $VERSION" "$VERSION" "$changelog_version"

UNPACKED="$SCRATCH/root"
dpkg -x "$CLI_DEB" "$UNPACKED"
dpkg -x "$GUI_DEB" "$UNPACKED"
USR="$UNPACKED/usr"
for path in bin/pkgflash bin/pkgflash-gui bin/pkgflash-station share/man/man1/pkgflash.1.gz \
  share/man/man1/pkgflash-gui.1.gz share/man/man1/pkgflash-station.1.gz \
  share/bash-completion/completions/pkgflash share/applications/pkgflash-gui.desktop \
  share/applications/pkgflash-station.desktop \
  share/icons/hicolor/scalable/apps/pkgflash-gui.svg share/pkgflash/udev/60-pkgflash-ftdi-latency.rules \
  share/doc/pkgflash/README.md share/doc/pkgflash/protocol.md share/doc/pkgflash/run-log.md \
  share/doc/pkgflash/copyright \
  share/doc/pkgflash/changelog.gz \
  share/doc/pkgflash-gui/copyright share/doc/pkgflash-gui/changelog.gz; do
  if [ -e "$USR/$path" ]; then pass "/usr/$path"; else fail "/usr/$path is not in the packages"; fi
done

# The version: the project's, and git describe of the tree when it is a checkout.
expected="$VERSION"
if describe="$(git -C "$ROOT" describe --tags --always --dirty 2>/dev/null)" &&
  [ "$(git -C "$ROOT" rev-parse --show-toplevel 2>/dev/null)" = "$ROOT" ]; then
  expected="$VERSION (git $describe)"
fi
same "pkgflash --version" "pkgflash $expected" "$("$USR/bin/pkgflash" --version)"
same "pkgflash-gui --version (offscreen)" "pkgflash-gui $expected" \
  "$(QT_QPA_PLATFORM=offscreen "$USR/bin/pkgflash-gui" --version)"
same "pkgflash-station --version (offscreen)" "pkgflash-station $expected" \
  "$(QT_QPA_PLATFORM=offscreen "$USR/bin/pkgflash-station" --version)"

# The unpacked command line makes the sample package and shows it.
SAMPLE="$SCRATCH/sample.pkg"
check "pkgflash create the sample package" "$USR/bin/pkgflash" create "$SAMPLE" \
  --description "Демонстрационный пакет" \
  --entry 00112233445566778899aabbccddeeff "Основной контроллер" "$ROOT/examples/controller.hex" \
  --entry IO-BOARD "Плата ввода-вывода" "$ROOT/examples/io_board.bin"
if "$USR/bin/pkgflash" info "$SAMPLE" >"$SCRATCH/info" 2>&1 &&
  grep -q "Демонстрационный пакет" "$SCRATCH/info" && grep -q "Плата ввода-вывода" "$SCRATCH/info"; then
  pass "pkgflash info on the sample package"
else
  fail "pkgflash info on the sample package"; sed 's/^/        /' "$SCRATCH/info"
fi

# The man pages render without a warning from groff and have their sections.
for page in pkgflash pkgflash-gui pkgflash-station; do
  file="$USR/share/man/man1/$page.1.gz"
  if MANWIDTH=80 man --warnings -E UTF-8 -l "$file" >"$SCRATCH/man" 2>"$SCRATCH/man.err" &&
    [ ! -s "$SCRATCH/man.err" ] && grep -q '^NAME' "$SCRATCH/man" && grep -q '^SYNOPSIS' "$SCRATCH/man"; then
    pass "man -l $page.1.gz"
  else
    fail "man -l $page.1.gz"; sed 's/^/        /' "$SCRATCH/man.err"
  fi
done
# Every exit status and command of the command line is in its man page.
MANWIDTH=200 man -E UTF-8 -l "$USR/share/man/man1/pkgflash.1.gz" 2>/dev/null >"$SCRATCH/man"
for status in 0 1 2 3 4 5 6 7 130; do
  if sed -n '/^EXIT STATUS/,/^[A-Z]/p' "$SCRATCH/man" | grep -qE "^ +$status( |\$)"; then
    pass "pkgflash(1) documents exit status $status"
  else fail "pkgflash(1) lacks exit status $status"; fi
done

# Completion, as bash does it at a Tab; a scratch folder of files to offer.
COMPLETION="$USR/share/bash-completion/completions/pkgflash"
FILES="$SCRATCH/files"
mkdir -p "$FILES"
touch "$FILES/a.pkg" "$FILES/b.hex" "$FILES/c.bin" "$FILES/d.txt"
# A stand-in command whose `ports` lists two ports, as the real one does.
mkdir -p "$SCRATCH/stub"
cat >"$SCRATCH/stub/pkgflash" <<'STUB'
#!/bin/sh
[ "$1" = ports ] && printf '/dev/ttyUSB7  /dev/serial/by-id/usb-FTDI-if00  0403:6001  ftdi_sio\n/dev/ttyACM3  2341:0043  cdc_acm\n'
STUB
chmod +x "$SCRATCH/stub/pkgflash"
# A stand-in without `ports` (an older pkgflash): the usual device names instead.
printf '#!/bin/sh\necho "unknown command $1" >&2\nexit 2\n' >"$SCRATCH/stub/old-pkgflash"
chmod +x "$SCRATCH/stub/old-pkgflash"
fallback="$(compgen -G '/dev/ttyUSB*'; compgen -G '/dev/ttyACM*'; compgen -G '/dev/ttyS*')" || true
fallback="$(printf '%s\n' "$fallback" | sort | sed '/^$/d')"
complete_in() { # complete_in WORD... : the candidates, on one line
  (cd "$FILES" && bash --norc --noprofile "$HERE/complete.sh" "$COMPLETION" "$@") | paste -sd' ' -
}
while IFS='|' read -r line expected; do
  read -ra words <<<"$line"
  [ "${line: -1}" = " " ] && words+=("")
  same "complete [$line]" "$expected" "$(complete_in "${words[@]}")"
done <<EOF_CASES
pkgflash pro|program
pkgflash |--help --version create doctor info key ports program report serials sign simulate station verify
pkgflash doctor --port /dev/ttyUSB0 --package |a.pkg
pkgflash --v|--version
pkgflash info |a.pkg
pkgflash program |a.pkg
pkgflash program a.pkg --b|--baud
pkgflash program a.pkg --baud 11|115200
pkgflash create out.pkg --entry IO-BOARD "Плата" |b.hex c.bin
pkgflash create out.pkg --entry |
pkgflash simulate --hang|--hang-up-after-acks --hang-up-after-probes
pkgflash station a.pkg --l|--log
$SCRATCH/stub/pkgflash program a.pkg --port |/dev/ttyACM3 /dev/ttyUSB7
$SCRATCH/stub/pkgflash program a.pkg --port /dev/ttyU|/dev/ttyUSB7
$SCRATCH/stub/old-pkgflash program a.pkg --port |$(printf '%s\n' "$fallback" | paste -sd' ' -)
EOF_CASES

for entry in pkgflash-gui pkgflash-station; do
  check "desktop-file-validate $entry.desktop" desktop-file-validate "$USR/share/applications/$entry.desktop"
done

if [ "$failures" -ne 0 ]; then
  echo "package-test: $failures check(s) failed"
  exit 1
fi
echo "package-test: every check passed"
