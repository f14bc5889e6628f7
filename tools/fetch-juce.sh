#!/usr/bin/env bash
# Fetches the JUCE 8 source package of Debian's next release into .cache/juce/,
# through a private apt configuration (tools/debian-source.sh): the machine's own apt
# sources stay untouched. After unpacking, it applies the project's own patch series
# (patches/juce/series), as Debian applies its own. When the series changes, the next
# run unpacks a fresh tree from the downloaded package and applies the new series to it.
# Prints the path of the unpacked JUCE tree on its last line.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/debian-source.sh"
cache="$root/.cache/juce"
patches="$root/patches/juce"
wanted_version="8.0.6+ds-2"
release="trixie"

# Several builds may configure at once (each runs this script): one at a time unpacks and patches.
mkdir -p "$cache"
exec 9> "$cache/.lock"
flock 9

series_id=$(debian_source_series_id "$patches")

unpack_and_patch() {
    # The tree being replaced stays until the new one is ready, to compare the two.
    rm -rf "$cache/src/juce.old" "$cache/patched-series" "$cache/patched-files.new"
    [ ! -d "$cache/src/juce" ] || mv "$cache/src/juce" "$cache/src/juce.old"
    # apt has checked every file against the signed index; dpkg-source checks them against the .dsc
    # again and applies Debian's patches (system zlib, libpng and libjpeg).
    (cd "$cache/src" && dpkg-source -x juce_*.dsc juce >&2)

    debian_source_apply_series fetch-juce "$cache/src/juce" "$patches" "$cache/patched-files.new" ||
        { echo "fetch-juce: (or set QUORLEN_JUCE_DIR to a JUCE 8 tree of your own)" >&2; exit 1; }

    # A fresh tree must not make every build recompile all of JUCE. Every file takes the
    # package's own date (its changelog's); a file that this series or the last one changed keeps
    # its time from the tree it replaces if its content is the same, and otherwise takes the
    # present time, so a build recompiles just what a new patch changes.
    local package_date
    package_date=$(dpkg-parsechangelog -l "$cache/src/juce/debian/changelog" -S Timestamp)
    find "$cache/src/juce" -type f -exec touch -m -d "@$package_date" {} +
    touch "$cache/patched-files"
    sort -u "$cache/patched-files.new" "$cache/patched-files" | while read -r file; do
        [ -f "$cache/src/juce/$file" ] || continue
        if cmp -s "$cache/src/juce/$file" "$cache/src/juce.old/$file"; then
            touch -m -r "$cache/src/juce.old/$file" "$cache/src/juce/$file"
        else
            touch -m "$cache/src/juce/$file"
        fi
    done
    sort -u "$cache/patched-files.new" > "$cache/patched-files"
    rm -rf "$cache/patched-files.new" "$cache/src/juce.old"

    echo "$series_id" > "$cache/patched-series"
    echo "$cache/src/juce" > "$cache/tree-path"
}

# The tree is always this cache's own: a cache copied or moved with its checkout names the tree
# where it was made, which another checkout may be patching to another series meanwhile.
if [ -f "$cache/tree-path" ] && [ -f "$cache/src/juce/CMakeLists.txt" ]; then
    echo "$cache/src/juce" > "$cache/tree-path"
    if [ "$(cat "$cache/patched-series" 2> /dev/null)" != "$series_id" ]; then
        echo "fetch-juce: the patch series has changed; unpacking a fresh tree" >&2
        unpack_and_patch
    fi
    cat "$cache/tree-path"
    exit 0
fi

version=$(debian_source_download fetch-juce "$cache" "$release" juce "$wanted_version")

case "$version" in
    8.*) ;;
    *) echo "fetch-juce: the archive offers JUCE $version, not a JUCE 8 release" >&2; exit 1 ;;
esac

echo "$version" > "$cache/version"
unpack_and_patch
echo "fetch-juce: using JUCE source package $version" >&2
cat "$cache/tree-path"
