#!/usr/bin/env bash
# Runs a command with one wine session kept up around it, then ends the session.
#
#   WINEPREFIX=... wine_session.sh COMMAND [ARG...]
#
# Why: every wine program that finds no session starts wine's background
# services itself, and they inherit its standard output. Whoever reads that
# output (ctest, ninja) then waits until the services leave, a few seconds
# after each program; a test run of two dozen cases took minutes that way.
# Here the services start once, detached from every pipe, and the programs of
# COMMAND join them.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the wine prefix}"
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}"
unset DISPLAY WAYLAND_DISPLAY

wine_session_end() { wineserver -k >/dev/null 2>&1 || true; }
trap wine_session_end EXIT

# -p60: the server outlives its last program by a minute, so gaps between
# commands keep the session, and a session left behind by a killed make ends
# by itself.
wineserver -p60 </dev/null >/dev/null 2>&1 || true  # one may run already
wine cmd /c exit </dev/null >/dev/null 2>&1
"$@"
