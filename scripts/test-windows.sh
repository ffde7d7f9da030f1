#!/usr/bin/env bash
# The Windows step: cross-builds vantrel.dll and the test suite for 32-bit
# Windows with mingw-w64 (the "mingw" preset), runs the suite under wine
# through CTest's emulator setting, then the demo host once.  Installs the
# cross compiler and wine when they are missing (install-deps.sh windows).
# Wine runs in a prefix of its own in a temporary directory, with one
# wineserver kept up for the whole run; both go at the end.
# Usage: scripts/test-windows.sh [build-dir]    (default: build/mingw)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/mingw}"
started=$(date +%s)

bash scripts/install-deps.sh windows

wine_home=$(mktemp -d)
export WINEPREFIX="$wine_home/prefix" WINEARCH=win32 WINEDEBUG=-all
export HOME="${HOME:-$wine_home}"  # wine wants one, and CI may not set it
# No mono or gecko installer: nothing here needs them, and they would ask.
# No debugger: an unhandled fault ends the process with its exception code
# at once, as on Windows with error reporting off, instead of a crash dump.
# No desktop process: without a display it waits 10 s for a service that
# never starts each time a child asks for a console of its own; consoles
# work without it.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;explorer.exe=d"
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$wine_home"
}
trap cleanup EXIT
# One persistent wineserver, so that each test program starts at once
# instead of waiting for a server to come up and linger after it.
mkdir -p "$WINEPREFIX"
wine_log="$wine_home/wine.log"
wineserver -p 2>>"$wine_log"
wine wineboot --init >/dev/null 2>&1

cmake --preset mingw -B "$build"
cmake --build "$build"
# Wine's own server process sometimes dies under the heaviest concurrent
# cases ("wineserver crashed" from the wine programs still running, which
# then hang until CTest's time limit).  That is a fault of wine, not of a
# test: when the run fails and the server is gone, or that message shows,
# the cases that failed go again on a new server, up to twice each, and
# must pass there.
# Any other failure fails the step at once.
jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
ctest_log="$wine_home/ctest.log"
if ! ctest --test-dir "$build" -L quick --output-on-failure -j "$jobs" 2>&1 | tee "$ctest_log"; then
  server_lost=0
  wineserver -k 2>/dev/null || server_lost=1  # -k fails when no server runs
  grep -qs "wineserver crashed" "$ctest_log" "$wine_log" && server_lost=1
  [ "$server_lost" -eq 1 ] || exit 1
  echo "wine's server was lost during the run: the failed cases run again on a new server"
  wineserver -k 2>/dev/null || true
  # The programs of the lost server (the hung cases and wine's services)
  # never end by themselves.  A case that hangs once more, as one did on
  # leaving after it had passed, gets a second go.
  pkill -KILL -u "$(id -u)" -f '\.exe( |$)' || true
  wineserver -p 2>>"$wine_log"
  ctest --test-dir "$build" --rerun-failed --repeat until-pass:2 --output-on-failure -j "$jobs"
fi
# The demo host once, as a C host would run against vantrel.dll: it needs no
# input, takes some seconds and ends with status 0 when every step went well.
timeout 120 wine "$build/bin/demo_host.exe"
echo "windows step passed in $(( $(date +%s) - started )) s"
