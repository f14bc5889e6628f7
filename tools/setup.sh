#!/usr/bin/env bash
# Installs what Quorlen needs on Debian 12, then fetches JUCE 8 and libebur128's source. Each job
# installs only its own:
#
#   tools/setup.sh               building the plug-in and quorlen-meter (the demo) and its package
#   tools/setup.sh --tests       also the test suite's tools: GoogleTest, Google Benchmark, a
#                                virtual display, sox, ffmpeg, Ardour and lintian
#   tools/setup.sh --windows     also the Windows cross build's: MinGW-w64 (posix threads), its
#                                zlib, Wine to run the Windows tests, GoogleTest's source for
#                                them, python3-pefile to read the module's resources; then fetches and cross-builds the libraries
#                                and headers MinGW-w64 lacks (tools/fetch-mingw-w64-deps.sh)
#   tools/setup.sh --campaign    also the long campaign's: clang with libFuzzer and the sanitizer
#                                runtimes, and the Windows cross build (implies --tests and
#                                --windows)
#   tools/setup.sh --benchmarks  also ffmpeg, hyperfine and time, for benchmarks/meter-speed.sh
#
# Idempotent: a second run installs nothing and returns in a moment.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
    # compilers and build tools; ccache makes a second build of the same sources quick
    build-essential cmake ninja-build pkg-config dpkg-dev patch ccache debian-archive-keyring ca-certificates
    # the Debian package: help2man writes quorlen-meter's man page from its --help
    help2man
    # JUCE on Linux: ALSA headers, fonts, X11, and the image and zip libraries Debian links
    libasound2-dev libfreetype-dev libfontconfig1-dev
    libx11-dev libxcomposite-dev libxcursor-dev libxext-dev libxinerama-dev libxrandr-dev libxrender-dev
    libpng-dev libjpeg-dev zlib1g-dev
    # quorlen-meter: Debian's FLAC and Vorbis codecs for JUCE's readers and writers, libsndfile
    # and libmpg123 to read the formats people ship (its loudness library, libebur128, is built
    # from Debian's source: tools/fetch-libebur128.sh)
    libflac-dev libvorbis-dev libogg-dev libsndfile1-dev libmpg123-dev
)

test_packages=(
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # a display server and a fixed font for the real-window tests
    xvfb xauth x11-apps fonts-dejavu-core
    # independent measurements for quorlen-meter's tests: levels from sox, loudness from ffmpeg;
    # and Debian's own build of libebur128, which the tool's build of it must match bit for bit
    sox ffmpeg libebur128-dev
    # strace, to see that quorlen-meter never closes a descriptor twice
    strace
    # a real DAW for the smoke test: Ardour 7, driven headless through its Lua session tool
    ardour
    # Debian's own checks of the package
    lintian
)

campaign_packages=(
    # the fuzzers: clang with libFuzzer and the sanitizer runtimes, and symbolised reports
    clang-14 libclang-rt-14-dev llvm-14
)

windows_packages=(
    # the cross compiler with the posix thread model (JUCE's threads need it), and zlib for it
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
    # the Windows module's tests: Wine under a virtual display, and a reader of its resources
    wine64 xvfb xauth python3-pefile
    # GoogleTest's source, cross-built for the host tests that run under Wine
    googletest
    # the zip of the Windows bundle, a build artefact
    zip
)

benchmark_packages=(
    # quorlen-meter's speed beside other tools, and GNU time for their peak memory
    ffmpeg hyperfine time
)

windows=false
for job in "$@"; do
    case "$job" in
        --tests)      packages+=("${test_packages[@]}") ;;
        --windows)    packages+=("${windows_packages[@]}"); windows=true ;;
        --campaign)   packages+=("${test_packages[@]}" "${campaign_packages[@]}" "${windows_packages[@]}"); windows=true ;;
        --benchmarks) packages+=("${benchmark_packages[@]}") ;;
        *) echo "setup: unknown option '$job' (--tests, --windows, --campaign or --benchmarks)" >&2; exit 2 ;;
    esac
done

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
"$root/tools/fetch-libebur128.sh" > /dev/null
echo "setup: libebur128 $(cat "$root/.cache/libebur128/version") in $(cat "$root/.cache/libebur128/tree-path")"
if $windows; then
    echo "setup: Windows libraries and headers in $("$root/tools/fetch-mingw-w64-deps.sh")"
fi
