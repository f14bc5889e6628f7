#!/usr/bin/env bash
# Prepares, in .cache/mingw-w64/, what the Windows cross build (cmake/MinGW-w64.cmake) needs beside
# Debian 12's MinGW-w64, through private apt configurations (tools/debian-source.sh): the machine's
# own apt sources stay untouched.
#
#   prefix/lib, prefix/include   libpng and libjpeg-turbo, cross-built as static libraries from this
#                                machine's release's source packages (JUCE's Windows image loaders
#                                need them, and Debian's JUCE source strips its copies); zlib is
#                                Debian's own libz-mingw-w64-dev
#   prefix/include-sdk           the Windows SDK headers JUCE 8 uses that mingw-w64 10 lacks
#                                (Direct2D 1.2 and 1.3, newer UI Automation), from the next
#                                release's mingw-w64-common
#
# Quick once it is all there; prepares it afresh when this script changes. Prints the prefix on its
# last line.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/debian-source.sh"
cache="$root/.cache/mingw-w64"
prefix="$cache/prefix"
triplet=x86_64-w64-mingw32
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$release" ] || { echo "fetch-mingw-w64-deps: /etc/os-release names no Debian release" >&2; exit 1; }
headers_release=trixie
libpng_version="1.6.39-2+deb12u5"
libjpeg_version="1:2.1.5-2"

# Newer headers taken one by one, so that mingw-w64 10's own stay in use everywhere else: each
# lists what JUCE's Windows code declares through it.
sdk_headers=(
    # ID2D1Factory2..7, ID2D1DeviceContext1..6 and the rest of Direct2D 1.2 and 1.3, with the
    # headers they include
    d2d1_2.h d2d1_2helper.h d2d1_3.h d2d1_3helper.h d2d1effects_1.h d2d1effects_2.h d2d1svg.h
    # UI Automation with the providers JUCE implements (IRawElementProviderHwndOverride,
    # IWindowProvider, IToggleProvider, ...); the four declarations that even these lack are
    # in the patch series (patches/juce/0023-*)
    uiautomation.h uiautomationclient.h uiautomationcore.h uiautomationcoreapi.h
)

mkdir -p "$cache"
exec 9> "$cache/.lock"
flock 9

wanted="$(sha256sum < "$0") $release"
if [ "$(cat "$cache/prepared" 2> /dev/null)" = "$wanted" ] && [ -d "$prefix/include-sdk" ]; then
    echo "$prefix"
    exit 0
fi
rm -rf "$prefix" "$cache/prepared" "$cache/build"
mkdir -p "$prefix/include-sdk" "$cache/build"

headers=$(debian_package_download fetch-mingw-w64-deps "$cache/headers" "$headers_release" mingw-w64-common)
echo "fetch-mingw-w64-deps: Windows SDK headers from mingw-w64-common $headers" >&2
for header in "${sdk_headers[@]}"; do
    cp "$cache/headers/deb/root/usr/share/mingw-w64/include/$header" "$prefix/include-sdk/"
done

# Cross-builds the CMake project in SOURCE as static libraries into the prefix.
cross_build() {
    local name=$1 source=$2
    shift 2
    cmake -S "$source" -B "$cache/build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
          -DCMAKE_C_COMPILER=$triplet-gcc-posix -DCMAKE_RC_COMPILER=$triplet-windres \
          -DCMAKE_FIND_ROOT_PATH="/usr/$triplet" -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
          -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
          -DCMAKE_INSTALL_PREFIX="$prefix" "$@" > "$cache/build/$name.log" 2>&1 &&
    cmake --build "$cache/build/$name" --target install -j2 >> "$cache/build/$name.log" 2>&1 ||
        { cat "$cache/build/$name.log" >&2; echo "fetch-mingw-w64-deps: building $name failed" >&2; return 1; }
    echo "fetch-mingw-w64-deps: built $name" >&2
}

# Unpacks the downloaded source package of CACHE_NAME with Debian's patches; prints its tree.
unpack() {
    local name=$1
    rm -rf "$cache/$name/src/tree"
    (cd "$cache/$name/src" && dpkg-source -x ./*.dsc tree >&2)
    echo "$cache/$name/src/tree"
}

version=$(debian_source_download fetch-mingw-w64-deps "$cache/libpng" "$release" libpng1.6 "$libpng_version")
cross_build libpng "$(unpack libpng)" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF
echo "fetch-mingw-w64-deps: libpng from libpng1.6 $version" >&2

# Without its SIMD code, which needs NASM: the plug-in decodes no JPEG on any hot path.
version=$(debian_source_download fetch-mingw-w64-deps "$cache/libjpeg" "$release" libjpeg-turbo "$libjpeg_version")
tree=$(unpack libjpeg)
cross_build libjpeg "$tree" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF
# JUCE's loader defines JPEG_INTERNALS, for which jpeglib.h includes jpegint.h: Debian's
# libjpeg62-turbo-dev installs it, and so does this.
cp "$tree/jpegint.h" "$prefix/include/"
echo "fetch-mingw-w64-deps: libjpeg from libjpeg-turbo $version" >&2

rm -rf "$cache/build"
echo "$wanted" > "$cache/prepared"
echo "$prefix"
