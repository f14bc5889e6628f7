#!/usr/bin/env bash
# Builds the plug-in, installs the bundle into ~/.vst3, shows what a VST3 host sees of it, and
# measures the built-in demo signal with it through quorlen-meter.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
bundle_name="Quorlen 7c41e2d0.vst3"
installed="$HOME/.vst3/$bundle_name"

# Only what building and running the demo needs; the test tools come with tools/test.sh. A tree
# that the test command configured keeps its tests.
"$root/tools/setup.sh"
[ -f "$build/CMakeCache.txt" ] || "$root/tools/configure.sh" release "$build" -DQUORLEN_BUILD_TESTS=OFF
cmake --build "$build" --target Quorlen_VST3 quorlen-inspect quorlen-meter -j"$(nproc)"

mkdir -p "$HOME/.vst3"
rm -rf "$installed"
cp -R "$build/Quorlen_artefacts/Release/VST3/$bundle_name" "$HOME/.vst3/"
echo "Installed $installed"
echo

"$build/hosting/quorlen-inspect" "$installed"
echo
"$build/meter/quorlen-meter" --plugin "$installed" --demo
