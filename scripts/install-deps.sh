#!/usr/bin/env bash
# Installs the Debian packages a set of the project's steps needs.
#   Usage: scripts/install-deps.sh [all|demo]   (default: all)
#   all:  everything the build, the tests, the cross build, the firmware and
#         the packages need (make build, make test).
#   demo: what `make demo` runs: the compiler, CMake, the command line's
#         libraries and python3 for the demo's check.
# Safe to run again: it only asks apt-get for what is missing.
set -euo pipefail

DEMO_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libcli11-dev nlohmann-json3-dev libssl-dev
  libsqlite3-dev libpq-dev
  python3
)

ALL_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-translations-l10n libgl-dev fonts-dejavu-core
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  libcli11-dev nlohmann-json3-dev libssl-dev
  libsqlite3-dev libpq-dev postgresql tcl
  g++-mingw-w64-x86-64-posix
  wine wine64
  gcc-avr avr-libc binutils-avr
  simavr libsimavr-dev libsimavrparts1 libelf-dev
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  python3 time
  chromium
  dpkg-dev fakeroot lintian file man-db desktop-file-utils bash-completion zip unzip
)

case "${1:-all}" in
  all) PACKAGES=("${ALL_PACKAGES[@]}") ;;
  demo) PACKAGES=("${DEMO_PACKAGES[@]}") ;;
  *)
    echo "install-deps: unknown set ${1}; the sets are all and demo" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The Windows cross build compiles SQLite from Debian's source package
# (apt-get source sqlite3): the full set needs Debian's source lists.
need_sources=0
if [ "${1:-all}" = all ] && ! apt-cache showsrc sqlite3 2>/dev/null | grep -q '^Package: sqlite3'; then
  need_sources=1
fi

if [ ${#missing[@]} -eq 0 ] && [ $need_sources -eq 0 ]; then
  exit 0
fi

[ ${#missing[@]} -eq 0 ] || echo "install-deps: missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=sudo
  else
    echo "install-deps: these packages must be installed as root (apt-get install ${missing[*]})." >&2
    exit 1
  fi
else
  SUDO=
fi
if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: apt-get not found; this script expects Debian 12. Install: ${missing[*]}" >&2
  exit 1
fi
if [ $need_sources -eq 1 ]; then
  list=/etc/apt/sources.list.d/pkgflash-debian-sources.sources
  echo "install-deps: adding Debian's source lists ($list) for apt-get source sqlite3"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm bookworm-updates' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' | $SUDO tee "$list" >/dev/null
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
