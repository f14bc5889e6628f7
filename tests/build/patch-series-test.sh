#!/usr/bin/env bash
# The build's guards around the patched JUCE tree:
#
#   patch-series-test.sh reader SOURCE_DIR WORK_DIR           the series reader applies every
#                                                             patch, the last one too when its
#                                                             line has no newline
#   patch-series-test.sh tree SOURCE_DIR JUCE_TREE WORK_DIR   the configuration's check passes the
#                                                             patched tree, stops at a fetched tree
#                                                             that lacks a fix, and only warns
#                                                             for a tree of the user's own
#   patch-series-test.sh copied-cache SOURCE_DIR WORK_DIR     a checkout whose cache was copied
#                                                             from another builds its own trees,
#                                                             not the other checkout's
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

case "${1:-}" in
reader)
    source_dir=$2 work=$3/series-reader
    rm -rf "$work" && mkdir -p "$work/tree" "$work/patches"
    printf 'one\n' > "$work/tree/file.txt"
    printf -- '--- a/file.txt\n+++ b/file.txt\n@@ -1 +1,2 @@\n one\n+two\n' > "$work/patches/0001-two.patch"
    printf -- '--- a/file.txt\n+++ b/file.txt\n@@ -1,2 +1,3 @@\n one\n two\n+three\n' > "$work/patches/0002-three.patch"
    printf '# a comment\n0001-two.patch\n\n0002-three.patch' > "$work/patches/series"   # no final newline

    source "$source_dir/tools/debian-source.sh"
    debian_source_apply_series test "$work/tree" "$work/patches" "$work/changed" 2> "$work/log" \
        || { cat "$work/log" >&2; fail "the series did not apply"; }
    [ "$(cat "$work/tree/file.txt")" = "$(printf 'one\ntwo\nthree')" ] \
        || fail "the tree holds '$(cat "$work/tree/file.txt")' instead of all three lines"
    [ "$(grep -c '^applied\|: applied' "$work/log")" = 2 ] || { cat "$work/log" >&2; fail "not both patches reported"; }

    # The identifier of what a tree must carry covers the last patch too.
    before=$(debian_source_series_id "$work/patches")
    printf -- '--- a/file.txt\n+++ b/file.txt\n@@ -1,2 +1,3 @@\n one\n two\n+four\n' > "$work/patches/0002-three.patch"
    [ "$(debian_source_series_id "$work/patches")" != "$before" ] || fail "a change to the last patch went unnoticed"
    ;;
tree)
    source_dir=$2 juce=$3 work=$4/tree-check
    rm -rf "$work" && mkdir -p "$work/juce"
    patches="$source_dir/patches/juce"
    last=$(grep -v '^[[:space:]]*\(#\|$\)' "$patches/series" | tail -n 1)

    # Only the files the series touches are compared, so a copy of just those is tree enough.
    sed -n 's|^+++ b/\([^\t\r]*\).*|\1|p' "$patches"/*.patch | sort -u | while read -r file; do
        mkdir -p "$work/juce/$(dirname "$file")"
        cp "$juce/$file" "$work/juce/$file"
    done

    check() { cmake -DSOURCE="$source_dir" -DJUCE="$work/juce" -DSCRATCH="$work" -DMODE="$1" \
                    -P "$source_dir/tests/build/CheckJuceTree.cmake" > "$work/log" 2>&1; }

    check REQUIRED || { cat "$work/log" >&2; fail "the patched tree was refused"; }

    patch -d "$work/juce" -p1 --reverse --batch --fuzz=0 --quiet --no-backup-if-mismatch < "$patches/$last" \
        || fail "could not take $last out of the copy"
    if check REQUIRED; then
        cat "$work/log" >&2; fail "a fetched tree without $last was accepted"
    fi
    grep -q "lacks" "$work/log" && grep -qF "$last" "$work/log" || { cat "$work/log" >&2; fail "the error does not name $last"; }

    check WARN || { cat "$work/log" >&2; fail "a user's tree without $last stopped the configuration"; }
    grep -q "CMake Warning" "$work/log" && grep -qF "$last" "$work/log" || { cat "$work/log" >&2; fail "no warning names $last"; }
    ;;
copied-cache)
    # Two checkouts with unpacked, patched trees in their caches; the second's cache was copied
    # from the first, so its tree-path records still name the first's trees. Nothing is fetched:
    # both trees are there and patched to the series.
    source_dir=$2 work=$3/copied-cache
    rm -rf "$work"
    source "$source_dir/tools/debian-source.sh"
    for checkout in "$work/first" "$work/second"; do
        mkdir -p "$checkout/tools" "$checkout/patches"
        cp "$source_dir/tools/fetch-juce.sh" "$source_dir/tools/fetch-libebur128.sh" "$source_dir/tools/debian-source.sh" "$checkout/tools/"
        cp -r "$source_dir/patches/juce" "$source_dir/patches/libebur128" "$checkout/patches/"
        mkdir -p "$checkout/.cache/juce/src/juce" "$checkout/.cache/libebur128/src/libebur128/ebur128"
        touch "$checkout/.cache/juce/src/juce/CMakeLists.txt" "$checkout/.cache/libebur128/src/libebur128/ebur128/ebur128.c"
        debian_source_series_id "$checkout/patches/juce" > "$checkout/.cache/juce/patched-series"
        debian_source_series_id "$checkout/patches/libebur128" > "$checkout/.cache/libebur128/patched-series"
        sed -n 's/^wanted_version="\(.*\)"$/\1/p' "$source_dir/tools/fetch-libebur128.sh" > "$checkout/.cache/libebur128/wanted"
        echo "$work/first/.cache/juce/src/juce" > "$checkout/.cache/juce/tree-path"
        echo "$work/first/.cache/libebur128/src/libebur128" > "$checkout/.cache/libebur128/tree-path"
    done
    touch "$work/second/.cache/libebur128/src/libebur128_1.2.6.orig.tar.gz"

    juce=$("$work/second/tools/fetch-juce.sh" 2> "$work/log" | tail -n1) || { cat "$work/log" >&2; fail "fetch-juce.sh failed"; }
    [ "$juce" = "$work/second/.cache/juce/src/juce" ] || fail "the second checkout builds JUCE from $juce"
    ebur128=$("$work/second/tools/fetch-libebur128.sh" 2> "$work/log" | tail -n1) || { cat "$work/log" >&2; fail "fetch-libebur128.sh failed"; }
    [ "$ebur128" = "$work/second/.cache/libebur128/src/libebur128" ] || fail "the second checkout builds libebur128 from $ebur128"
    ;;
*)
    echo "usage: patch-series-test.sh reader SOURCE_DIR WORK_DIR | tree SOURCE_DIR JUCE_TREE WORK_DIR | copied-cache SOURCE_DIR WORK_DIR" >&2
    exit 2 ;;
esac
echo "patch-series-test: $1 passed"
