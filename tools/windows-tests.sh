#!/usr/bin/env bash
# Cross-builds the Windows module with MinGW-w64 (the `windows` preset, in build-windows/), runs
# its tests (-L windows), and zips its bundle beside it:
#
#   build-windows/Quorlen 7c41e2d0-windows-x64.zip
#
# Installs what is missing first (tools/setup.sh --windows).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-windows"
bundle_name="Quorlen 7c41e2d0.vst3"
start=$(date +%s)

"$root/tools/setup.sh" --windows
"$root/tools/configure.sh" windows "$build"
cmake --build "$build" -j2
echo "windows: built in $(( $(date +%s) - start )) s"
# The tests' Wine server would linger for half a minute after the last of them: stopped here, so
# that nothing of this run stays behind (it serves this build tree's prefix only).
stop_wine_server() { WINEPREFIX="$build/wine-prefix" /usr/lib/wine/wineserver -k 2> /dev/null || true; }
trap stop_wine_server EXIT
ctest --test-dir "$build" --output-on-failure --no-tests=error -L windows -j2
echo "windows: tested in $(( $(date +%s) - start )) s"

# The bundle as a user copies it into C:\Program Files\Common Files\VST3.
bundle_dir=$(dirname "$(find "$build/Quorlen_artefacts" -type d -name "$bundle_name" | head -n1)")
zip_file="$build/Quorlen 7c41e2d0-windows-x64.zip"
rm -f "$zip_file"
(cd "$bundle_dir" && zip -qr -X "$zip_file" "$bundle_name")
echo "windows: the tests passed; $zip_file ($(( $(date +%s) - start )) s)"
