#!/usr/bin/env bash
# Configures a build tree from one of the configurations in CMakePresets.json (the instrumented
# ones name their instrumentation there, and cmake/Sanitizers.cmake turns it into flags):
#
#   tools/configure.sh PRESET BUILD_DIR [extra cmake arguments]
#
# A tree is configured only when it is new or CMakePresets.json changed since; otherwise the build re-runs
# CMake itself when a CMakeLists.txt changes. Prints only when configuring fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: tools/configure.sh PRESET BUILD_DIR [extra cmake arguments]"
preset=${1:?$usage}
build=${2:?$usage}
shift 2

stamp="$build/quorlen-configured-with"
wanted="$preset $* $(sha256sum < "$root/CMakePresets.json")"
if [ ! -f "$build/CMakeCache.txt" ] || [ "$(cat "$stamp" 2> /dev/null)" != "$wanted" ]; then
    mkdir -p "$build"
    # Every preset builds with Ninja; a tree that make configured earlier cannot switch in place.
    if [ -f "$build/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build/CMakeCache.txt"; then
        echo "configure: $build was configured for another generator; configuring it afresh for Ninja" >&2
        rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
    fi
    (cd "$root" && cmake --preset "$preset" -B "$build" "$@") > "$build/configure.log" 2>&1 \
        || { cat "$build/configure.log" >&2; echo "configure: $preset in $build failed" >&2; exit 1; }
    printf '%s' "$wanted" > "$stamp"
fi
