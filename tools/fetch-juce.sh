#!/usr/bin/env bash
# Fetches the JUCE 8 source package of Debian's next release into .cache/juce/,
# through a private apt configuration: the machine's own apt sources stay untouched.
# The archive address is read from the machine's apt configuration at run time, and
# apt verifies the download against the system's Debian archive keyring.
# After unpacking, it applies the project's own patch series (patches/juce/series),
# as Debian applies its own. When the series changes, the next run unpacks a fresh
# tree from the downloaded package and applies the new series to it.
# Prints the path of the unpacked JUCE tree on its last line.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cache="$root/.cache/juce"
patches="$root/patches/juce"
wanted_version="8.0.6+ds-2"
release="trixie"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# Several builds may configure at once (each runs this script): one at a time unpacks and patches.
mkdir -p "$cache"
exec 9> "$cache/.lock"
flock 9

# What the tree must carry: the series and the changes of every patch it names (a patch's
# header can be reworded without unpacking the tree again).
series_id=$( { grep -v '^[[:space:]]*\(#\|$\)' "$patches/series" | while read -r name _; do
                 echo "$name"; sed -n '/^--- /,$p' "$patches/$name"; done; } | sha256sum | cut -d' ' -f1)

unpack_and_patch() {
    # The tree being replaced stays until the new one is ready, to compare the two.
    rm -rf "$cache/src/juce.old" "$cache/patched-series" "$cache/patched-files.new"
    [ ! -d "$cache/src/juce" ] || mv "$cache/src/juce" "$cache/src/juce.old"
    # apt has checked every file against the signed index; dpkg-source checks them against the .dsc
    # again and applies Debian's patches (system zlib, libpng and libjpeg).
    (cd "$cache/src" && dpkg-source -x juce_*.dsc juce >&2)

    # Each patch is tried first, so that one that no longer applies stops the set-up with the
    # tree left as Debian unpacked it up to the previous patch, never half-patched.
    while read -r name _; do
        case "$name" in ''|'#'*) continue ;; esac
        if ! patch -d "$cache/src/juce" -p1 --batch --forward --fuzz=0 --dry-run --quiet < "$patches/$name" > "$cache/patch.log" 2>&1; then
            cat "$cache/patch.log" >&2
            echo "fetch-juce: patches/juce/$name does not apply cleanly to JUCE $(cat "$cache/version" 2> /dev/null || echo '?');" \
                 "refresh it against this tree (or set QUORLEN_JUCE_DIR to a tree of your own)" >&2
            exit 1
        fi
        patch -d "$cache/src/juce" -p1 --batch --forward --fuzz=0 --no-backup-if-mismatch --quiet < "$patches/$name" >&2
        sed -n 's|^+++ b/\([^\t\r]*\).*|\1|p' "$patches/$name" >> "$cache/patched-files.new"
        echo "fetch-juce: applied $name" >&2
    done < "$patches/series"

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

if [ -f "$cache/tree-path" ] && [ -f "$(cat "$cache/tree-path")/CMakeLists.txt" ]; then
    if [ "$(cat "$cache/patched-series" 2> /dev/null)" != "$series_id" ]; then
        echo "fetch-juce: the patch series has changed; unpacking a fresh tree" >&2
        unpack_and_patch
    fi
    cat "$cache/tree-path"
    exit 0
fi

[ -r "$keyring" ] || { echo "fetch-juce: missing $keyring (package debian-archive-keyring)" >&2; exit 1; }

# The Debian archive this machine already uses: the repository serving the stable main suite.
archive=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' \
          | awk '$3 == "main" && $2 !~ /-(security|updates|backports)$/ { print $1; exit }')
[ -n "$archive" ] || { echo "fetch-juce: no Debian archive found in the machine's apt configuration" >&2; exit 1; }

mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial" "$cache/apt/sources.list.d" "$cache/src"
echo "deb-src [signed-by=$keyring] $archive $release main" > "$cache/apt/sources.list"

apt_private=(
    -o "Dir::Etc::SourceList=$cache/apt/sources.list"
    -o "Dir::Etc::SourceParts=$cache/apt/sources.list.d"
    -o "Dir::State::Lists=$cache/apt/lists"
    -o "Dir::Cache=$cache/apt/cache"
    -o "APT::Sandbox::User=root"
    -o "Acquire::Retries=3"
)

echo "fetch-juce: updating the private source index for $release" >&2
apt-get "${apt_private[@]}" -q update >&2

cd "$cache/src"
rm -rf ./*
if apt-get "${apt_private[@]}" -q source --download-only "juce=$wanted_version" >&2; then
    version="$wanted_version"
else
    echo "fetch-juce: NOTICE: revision $wanted_version is no longer in the archive; using the current $release revision" >&2
    apt-get "${apt_private[@]}" -q source --download-only juce >&2
    version=$(sed -n 's/^Version: //p' juce_*.dsc | head -n1)
fi

case "$version" in
    8.*) ;;
    *) echo "fetch-juce: the archive offers JUCE $version, not a JUCE 8 release" >&2; exit 1 ;;
esac

echo "$version" > "$cache/version"
unpack_and_patch
echo "fetch-juce: using JUCE source package $version" >&2
cat "$cache/tree-path"
