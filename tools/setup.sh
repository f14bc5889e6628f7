#!/usr/bin/env bash
# Installs what building and testing Quorlen needs on Debian 12, then fetches JUCE 8.
# Idempotent: a second run installs nothing and returns in a moment.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
    # compilers and build tools
    build-essential cmake pkg-config dpkg-dev patch ccache debian-archive-keyring ca-certificates
    # JUCE on Linux: ALSA headers, fonts, X11, and the image and zip libraries Debian links
    libasound2-dev libfreetype-dev libfontconfig1-dev
    libx11-dev libxcomposite-dev libxcursor-dev libxext-dev libxinerama-dev libxrandr-dev libxrender-dev
    libpng-dev libjpeg-dev zlib1g-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # a display server and a fixed font for the real-window tests
    xvfb x11-apps fonts-dejavu-core
    # the settings fuzzer: clang with libFuzzer and the sanitizer runtimes, and symbolised reports
    clang-14 libclang-rt-14-dev llvm-14
    # quorlen-meter: Debian's FLAC and Vorbis codecs for JUCE's readers; sox to check its numbers;
    # ffmpeg and hyperfine for its speed comparison
    libflac-dev libvorbis-dev libogg-dev sox ffmpeg hyperfine
    # a real DAW for the smoke test: Ardour 7, driven headless through its Lua session tool
    ardour
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get -o DPkg::Lock::Timeout=600 -q update
    $sudo apt-get -o DPkg::Lock::Timeout=600 -q install -y --no-install-recommends "${missing[@]}"
fi

"$root/tools/fetch-juce.sh" > /dev/null
echo "setup: JUCE $(cat "$root/.cache/juce/version") in $(cat "$root/.cache/juce/tree-path")"
