#!/usr/bin/env bash
# Checks the Windows zip that `make windows-package` made in WIN_BUILD: what it
# holds, README.txt's Windows line ends, and the unpacked pkgflash.exe run
# under wine (--version, and info on a package made by the native pkgflash).
#   Usage: tests/packaging/windows_zip_test.sh NATIVE_PKGFLASH WIN_BUILD
# Wine's settings (WINEPREFIX, WINEDEBUG, ...) come from the environment (mk/windows.mk).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../scripts/lib.sh
source "$ROOT/scripts/lib.sh"
PKGFLASH="$1"
WIN_BUILD="$(pkgflash_build_dir "$2")"
VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$WIN_BUILD/CMakeCache.txt")"
ZIP="$WIN_BUILD/pkgflash-$VERSION-win64.zip"
TOP="pkgflash-$VERSION-win64"

SCRATCH="$(mktemp -d /tmp/pkgflash-zip-test-XXXXXX)"
pkgflash_on_exit "rm -rf '$SCRATCH'"

failures=0
pass() { printf '  ok    %s\n' "$*"; }
fail() { printf '  FAIL  %s\n' "$*"; failures=$((failures + 1)); }

echo "windows-zip-test: $ZIP"
[ -f "$ZIP" ] || { echo "windows-zip-test: $ZIP is missing (make windows-package)" >&2; exit 1; }
unzip -q "$ZIP" -d "$SCRATCH"
DIR="$SCRATCH/$TOP"
for path in pkgflash.exe README.txt docs/README.md docs/protocol.md docs/run-log.md; do
  if [ -f "$DIR/$path" ]; then pass "$TOP/$path"; else fail "$TOP/$path is not in the zip"; fi
done

# README.txt: every line ends in CR LF, and it holds the Windows sections.
if [ -f "$DIR/README.txt" ]; then
  if ! grep -q $'[^\r]$' "$DIR/README.txt" && ! grep -q $'^$' "$DIR/README.txt"; then
    pass "README.txt has Windows line ends"
  else
    fail "README.txt has lines without CR LF"
  fi
  if grep -q "pkgflash.exe program" "$DIR/README.txt" && ! grep -q "^## Layout" "$DIR/README.txt"; then
    pass "README.txt holds the Windows sections alone"
  else
    fail "README.txt does not hold the Windows sections alone"
  fi
fi

cd "$SCRATCH"
version="$(wine "$DIR/pkgflash.exe" --version 2>/dev/null | tr -d '\r')"
case "$version" in
  "pkgflash $VERSION"*) pass "pkgflash.exe --version: $version" ;;
  *) fail "pkgflash.exe --version printed [$version]" ;;
esac

"$PKGFLASH" create sample.pkg --description "Демонстрационный пакет" \
  --entry 00112233445566778899aabbccddeeff "Основной контроллер" "$ROOT/examples/controller.hex" \
  --entry IO-BOARD "Плата ввода-вывода" "$ROOT/examples/io_board.bin" >/dev/null
"$PKGFLASH" info sample.pkg >native-info
if wine "$DIR/pkgflash.exe" info sample.pkg >wine-info 2>wine-info.err; then
  if tr -d '\r' <wine-info | cmp -s - native-info; then
    pass "pkgflash.exe info prints what the native pkgflash prints"
  else
    fail "pkgflash.exe info differs from the native pkgflash:"; diff <(tr -d '\r' <wine-info) native-info || true
  fi
else
  fail "pkgflash.exe info failed: $(cat wine-info.err)"
fi

if [ "$failures" -ne 0 ]; then
  echo "windows-zip-test: $failures check(s) failed"
  exit 1
fi
echo "windows-zip-test: every check passed"
