# Functions for the fetch scripts (fetch-juce.sh, fetch-libebur128.sh), sourced by them: a Debian
# source package downloaded through a private apt configuration in the project's cache, so the
# machine's own apt sources stay untouched, and the project's own patch series applied to it, as
# Debian applies its own.
# The archive address is read from the machine's apt configuration at run time, and apt verifies
# the download against the system's Debian archive keyring.

debian_source_keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# A failure inside $(...) must stop the script as it would outside.
shopt -s inherit_errexit

# An identifier of what a patched tree must carry: the series and the changes of every patch it
# names (a patch's header can be reworded without unpacking the tree again).
# usage: debian_source_series_id PATCH_DIR
debian_source_series_id() {
    local patches=$1
    { { grep -v '^[[:space:]]*\(#\|$\)' "$patches/series" || true; } | while read -r name _; do
          echo "$name"; sed -n '/^--- /,$p' "$patches/$name"; done; } | sha256sum | cut -d' ' -f1
}

# Sets up a private apt configuration in CACHE/apt for RELEASE of the Debian archive this machine
# already uses (the repository serving the stable main suite), with LINE_TYPE "deb-src" or "deb",
# and updates its index. Fills the array debian_apt_private with the options that select it.
# usage: debian_private_apt TOOL CACHE RELEASE LINE_TYPE
debian_private_apt() {
    local tool=$1 cache=$2 release=$3 line_type=$4 archive

    [ -r "$debian_source_keyring" ] ||
        { echo "$tool: missing $debian_source_keyring (package debian-archive-keyring)" >&2; return 1; }

    archive=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' \
              | awk '$3 == "main" && $2 !~ /-(security|updates|backports)$/ { print $1; exit }')
    [ -n "$archive" ] || { echo "$tool: no Debian archive found in the machine's apt configuration" >&2; return 1; }

    mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial" "$cache/apt/sources.list.d"
    echo "$line_type [signed-by=$debian_source_keyring] $archive $release main" > "$cache/apt/sources.list"

    debian_apt_private=(
        -o "Dir::Etc::SourceList=$cache/apt/sources.list"
        -o "Dir::Etc::SourceParts=$cache/apt/sources.list.d"
        -o "Dir::State::Lists=$cache/apt/lists"
        -o "Dir::State::Status=/dev/null"
        -o "Dir::Cache=$cache/apt/cache"
        -o "APT::Sandbox::User=root"
        -o "Acquire::Retries=3"
    )

    echo "$tool: updating the private package index for $release" >&2
    apt-get "${debian_apt_private[@]}" -q update >&2
}

# The revision WANTED of PACKAGE's source, or the release's current one (with a notice) when the
# archive no longer has it, after debian_private_apt. Prints the revision.
# usage: debian_pick_revision TOOL PACKAGE WANTED RELEASE
debian_pick_revision() {
    local tool=$1 package=$2 wanted=$3 release=$4 versions
    versions=$(apt-cache "${debian_apt_private[@]}" showsrc "$package" | sed -n 's/^Version: //p' | sort -V)
    [ -n "$versions" ] || { echo "$tool: $release offers no source package $package" >&2; return 1; }
    if grep -qxF -- "$wanted" <<< "$versions"; then
        echo "$wanted"
    else
        echo "$tool: NOTICE: revision $wanted is no longer in the archive; using the current $release revision," \
             "$(tail -n1 <<< "$versions")" >&2
        tail -n1 <<< "$versions"
    fi
}

# Downloads PACKAGE's source, revision WANTED if the archive still has it and otherwise the
# release's current one (with a notice), into CACHE/src, emptied first; OPTIONS go to
# `apt-get source` (--tar-only: the upstream tarball alone). Prints the revision.
# usage: debian_source_download TOOL CACHE RELEASE PACKAGE WANTED [OPTIONS...]
debian_source_download() {
    local tool=$1 cache=$2 release=$3 package=$4 wanted=$5 version
    shift 5

    debian_private_apt "$tool" "$cache" "$release" deb-src
    version=$(debian_pick_revision "$tool" "$package" "$wanted" "$release")

    # apt checks every file it downloads against the signed index.
    mkdir -p "$cache/src"
    (cd "$cache/src" && rm -rf ./* && apt-get "${debian_apt_private[@]}" -q source --download-only "$@" "$package=$version" >&2)
    echo "$version"
}

# Downloads the binary package PACKAGE (an architecture-independent one) of RELEASE into
# CACHE/deb, emptied first, and unpacks it into CACHE/deb/root. Prints its version.
# usage: debian_package_download TOOL CACHE RELEASE PACKAGE
debian_package_download() {
    local tool=$1 cache=$2 release=$3 package=$4 version
    debian_private_apt "$tool" "$cache" "$release" deb
    version=$(apt-cache "${debian_apt_private[@]}" show "$package" | sed -n 's/^Version: //p' | sort -V | tail -n1)
    [ -n "$version" ] || { echo "$tool: $release offers no package $package" >&2; return 1; }
    mkdir -p "$cache/deb"
    # apt checks the download against the signed index.
    (cd "$cache/deb" && rm -rf ./* && apt-get "${debian_apt_private[@]}" -q download "$package=$version" >&2 &&
     dpkg-deb -x ./*.deb root)
    echo "$version"
}

# Applies each patch of PATCH_DIR/series to TREE, appending the paths it changes to LIST. Each
# patch is tried first, so that one that no longer applies stops the set-up with the tree left as
# Debian unpacked it up to the previous patch, never half-patched.
# usage: debian_source_apply_series TOOL TREE PATCH_DIR LIST
debian_source_apply_series() {
    local tool=$1 tree=$2 patches=$3 list=$4 name

    # A last line without its newline is read too.
    while read -r name _ || [ -n "$name" ]; do
        case "$name" in ''|'#'*) continue ;; esac
        if ! patch -d "$tree" -p1 --batch --forward --fuzz=0 --dry-run --quiet < "$patches/$name" > "$tree.patch.log" 2>&1; then
            cat "$tree.patch.log" >&2
            echo "$tool: $patches/$name does not apply cleanly to $tree; refresh it against this tree" >&2
            return 1
        fi
        # Explicit returns: a caller's `|| ...` switches errexit off in here.
        patch -d "$tree" -p1 --batch --forward --fuzz=0 --no-backup-if-mismatch --quiet < "$patches/$name" >&2 || return 1
        sed -n 's|^+++ b/\([^\t\r]*\).*|\1|p' "$patches/$name" >> "$list" || return 1
        echo "$tool: applied $name" >&2
    done < "$patches/series"
    rm -f "$tree.patch.log"
}
