#!/usr/bin/env bash
# Runs a Windows program under Wine with a private X display, then stops that prefix's Wine
# server, which would otherwise outlive the display it was started with:
#
#   run-with-display.sh XVFB_RUN WINE_RUN PREFIX_DIR PROGRAM [ARGUMENTS...]
set -uo pipefail

xvfb_run=$1 wine_run=$2 prefix=$3
shift 3
mkdir -p "$prefix"

"$xvfb_run" -a -s "-screen 0 1280x1024x24" "$wine_run" "$prefix" "$@"
status=$?
WINEPREFIX=$(cd "$prefix" && pwd) /usr/lib/wine/wineserver -k 2> /dev/null || true
exit "$status"
