#!/usr/bin/env bash
# Fetches the source package of Debian's libebur128, from this machine's own release (the source
# of the libebur128 package it would install), into .cache/libebur128/, through a private apt
# configuration (tools/debian-source.sh), and applies the project's own patch series
# (patches/libebur128/series): changes to its speed that leave every result bit-identical.
# When the series changes, the next run unpacks a fresh tree from the downloaded package.
# Prints the path of the unpacked tree on its last line.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/debian-source.sh"
cache="$root/.cache/libebur128"
patches="$root/patches/libebur128"
wanted_version="1.2.6-1"
release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$release" ] || { echo "fetch-libebur128: /etc/os-release names no Debian release" >&2; exit 1; }

# Several builds may configure at once (each runs this script): one at a time unpacks and patches.
mkdir -p "$cache"
exec 9> "$cache/.lock"
flock 9

series_id=$(debian_source_series_id "$patches")

# This cache's own tree, whatever folder a copied cache's tree-path names (see fetch-juce.sh).
if [ -f "$cache/tree-path" ] && [ -f "$cache/src/libebur128/ebur128/ebur128.c" ] &&
   [ "$(cat "$cache/patched-series" 2> /dev/null)" = "$series_id" ] &&
   [ "$(cat "$cache/wanted" 2> /dev/null)" = "$wanted_version" ]; then
    echo "$cache/src/libebur128" > "$cache/tree-path"
    cat "$cache/tree-path"
    exit 0
fi

tarball() { find "$cache/src" -maxdepth 1 -name 'libebur128_*.orig.tar.*' ! -name '*.asc' | head -n1; }

# The upstream tarball alone: it is all the build needs (one C file and its header), and the
# archive this project can reach has been seen to lack the packaging's own tarball. Fetched again
# when the wanted revision changes.
if [ -z "$(tarball)" ] || [ "$(cat "$cache/wanted" 2> /dev/null)" != "$wanted_version" ]; then
    rm -f "$cache/wanted"
    version=$(debian_source_download fetch-libebur128 "$cache" "$release" libebur128 "$wanted_version" --tar-only)
    # The series is written against 1.2; another minor release needs it refreshed first.
    case "$version" in
        1.2.*) ;;
        *) echo "fetch-libebur128: the archive offers libebur128 $version, not a 1.2 release" >&2; exit 1 ;;
    esac
    if [ "$version" != "$wanted_version" ]; then
        echo "fetch-libebur128: NOTICE: its upstream tarball is built without Debian's own changes to" \
             "$version, if it has any; the bit-identity test holds the result to Debian's build" >&2
    fi
    echo "$version" > "$cache/version"
    echo "$wanted_version" > "$cache/wanted"
fi

rm -rf "$cache/src/libebur128" "$cache/patched-series" "$cache/tree-path"
mkdir "$cache/src/libebur128"
# The files take the present time (-m), so a build recompiles from a fresh tree whatever it held.
tar -xmf "$(tarball)" -C "$cache/src/libebur128" --strip-components=1
debian_source_apply_series fetch-libebur128 "$cache/src/libebur128" "$patches" /dev/null
echo "$series_id" > "$cache/patched-series"
echo "$cache/src/libebur128" > "$cache/tree-path"
echo "fetch-libebur128: using libebur128 source package $(cat "$cache/version")" >&2
cat "$cache/tree-path"
