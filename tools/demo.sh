#!/usr/bin/env bash
# Builds the plug-in, installs the bundle into ~/.vst3 and shows what a VST3 host sees of it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
bundle_name="Quorlen 7c41e2d0.vst3"

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" --target Quorlen_VST3 quorlen-inspect -j"$(nproc)"

mkdir -p "$HOME/.vst3"
rm -rf "$HOME/.vst3/$bundle_name"
cp -R "$build/Quorlen_artefacts/Release/VST3/$bundle_name" "$HOME/.vst3/"
echo "Installed $HOME/.vst3/$bundle_name"
echo

"$build/tools/quorlen-inspect" "$HOME/.vst3/$bundle_name"
