#!/usr/bin/env bash
# Runs a Windows program under Debian's Wine (wine64), in the Wine prefix of a build tree: the
# Windows build's emulator for its tests and build steps (cmake/MinGW-w64.cmake).
#
#   tools/wine-run.sh PREFIX_DIR PROGRAM [ARGUMENTS...]
#
# The prefix is made on first use. Wine's own messages stay off unless WINEDEBUG is set (for
# example WINEDEBUG=+seh,+loaddll). Where DISPLAY is unset and tools/wine-display.sh has started a
# display server for this prefix, the program gets that display.
set -euo pipefail

prefix=${1:?usage: tools/wine-run.sh PREFIX_DIR PROGRAM [ARGUMENTS...]}
shift
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || { echo "wine-run: $wine is missing (Debian package wine64)" >&2; exit 127; }

mkdir -p "$prefix"
export WINEPREFIX
WINEPREFIX=$(cd "$prefix" && pwd)
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko: nothing here needs them, and Wine would offer to download them.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

if [ -z "${DISPLAY:-}" ] && [ -f "$WINEPREFIX/quorlen-display" ]; then
    export DISPLAY
    DISPLAY=$(cat "$WINEPREFIX/quorlen-display")
fi

# The Wine server stays up for half a minute after its last program, so that a series of short
# test programs does not pay for its start each time. Asking fails when the prefix's server runs
# already, as it does for every program after the first of a series: that one stays. The server
# holds none of this program's output: a reader of it (ctest) would wait for the server's end.
/usr/lib/wine/wineserver -p30 < /dev/null > /dev/null 2>&1 || true

# The prefix is set up once, one set-up at a time: a second program started while the first sets
# it up would set it up again. The server writes the registry files only later, so a stamp of
# this script's own marks a finished set-up.
if [ ! -f "$WINEPREFIX/quorlen-ready" ]; then
    (flock 9
     if [ ! -f "$WINEPREFIX/quorlen-ready" ]; then
         "$wine" wineboot --init > "$WINEPREFIX/wineboot.log" 2>&1 || { cat "$WINEPREFIX/wineboot.log" >&2; exit 1; }
         touch "$WINEPREFIX/quorlen-ready"
     fi) 9> "$WINEPREFIX/.init-lock"
fi

exec "$wine" "$@"
