#!/usr/bin/env bash
# The Debian package as a user gets it. One step per ctest test:
#
#   package-test.sh build    BUILD_DIR WORK_DIR                 make the .deb with CPack
#   package-test.sh contents WORK_DIR BUNDLE_NAME BUILT_BUNDLE  its fields, files and dependencies
#   package-test.sh lintian  WORK_DIR                           Debian's own checks
#   package-test.sh unpack   WORK_DIR                           dpkg -x into WORK_DIR/root
#   package-test.sh meter    WORK_DIR BUNDLE_NAME BUILT_METER   the unpacked quorlen-meter
#   package-test.sh installed WORK_DIR BUNDLE_NAME BUILT_METER SMOKE_TEST
#                                                               installed into this machine by apt
#
# The last runs only where QUORLEN_INSTALL_PACKAGE=1 says the machine is there to be changed (CI
# sets it; it needs root): apt installs the package, with the dependencies it declares, the tool is
# started from PATH, Ardour must find the bundle in /usr/lib/vst3 by itself, and apt removes the
# package again. Elsewhere it reports itself skipped.
#
# The places are Linux's, not the build's: hosts scan /usr/lib/vst3 and users' shells search
# /usr/bin, so a package that put the bundle or the program anywhere else fails here.
set -euo pipefail

step=${1:?usage: package-test.sh STEP ...}
shift

failed=0
fail() { echo "package-test: $*"; failed=1; }
finish() {
    [ $failed -eq 0 ] || { echo "package-test: $step FAILED"; exit 1; }
    echo "package-test: $step passed"
}

# The one package the build step made.
package_file() {
    local debs=("$1"/deb/*.deb)
    [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] \
        || { echo "package-test: expected one .deb in $1/deb, found: ${debs[*]}" >&2; exit 1; }
    echo "${debs[0]}"
}

case "$step" in
build)
    build=$1 work=$2
    rm -rf "$work/deb"
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb"
    deb=$(package_file "$work")
    dpkg-deb -I "$deb"
    echo "package-test: built $deb"
    ;;

contents)
    work=$1 bundle_name=$2 built_bundle=$3
    deb=$(package_file "$work")
    bundle="./usr/lib/vst3/$bundle_name"
    listing=$(dpkg-deb -c "$deb")
    # Paths only: "dpkg-deb -c" prints mode, owner, size and date before each.
    paths=$(printf '%s\n' "$listing" | sed -E 's/^([^ ]+ +){5}//')

    field() { dpkg-deb -f "$deb" "$1"; }
    expect_field() {
        [ "$(field "$1")" = "$2" ] || fail "field $1 is '$(field "$1")', expected '$2'"
    }
    expect_field Package quorlen
    expect_field Section sound
    expect_field Architecture "$(dpkg --print-architecture)"
    [[ "$(field Maintainer)" == Tembrik\ \<*@*\> ]] || fail "Maintainer '$(field Maintainer)' is not Tembrik with an address"
    [ -n "$(field Description)" ] || fail "no Description"

    # Where each thing must be for a host, a shell, man and a user looking for the licence.
    for path in \
        "./usr/bin/quorlen-meter" \
        "$bundle/Contents/$(uname -m)-linux/${bundle_name%.vst3}.so" \
        "./usr/share/man/man1/quorlen-meter.1.gz" \
        "./usr/share/doc/quorlen/copyright" \
        "./usr/share/doc/quorlen/changelog.gz"
    do
        grep -qxF "$path" <<< "$paths" || fail "the package has no $path"
    done

    # The whole bundle, not only its module: hosts read Contents/Resources/moduleinfo.json.
    while IFS= read -r file; do
        grep -qxF "$bundle/$file" <<< "$paths" || fail "the bundle's $file is not in the package"
    done < <(cd "$built_bundle" && find . -type f | sed 's|^\./||')

    # A package owned by the builder would install files owned by a user who may not exist.
    if printf '%s\n' "$listing" | awk '{ print $2 }' | grep -qvx 'root/root'; then
        fail "files not owned by root/root: $(printf '%s\n' "$listing" | awk '$2 != "root/root"' | head -3)"
    fi

    # Depends must hold what Debian's own tool finds each binary needs, each binary on its own
    # so that one left out of the scan shows.
    depends=$(field Depends)
    echo "Depends: $depends"
    # The package names alone, one a line: "libc6 (>= 2.35), libx11-6" gives libc6 and libx11-6.
    names() { tr ',' '\n' | sed -E 's/^ *([^ ]+).*/\1/'; }
    depended=$(names <<< "$depends")
    for needed in libc6 libstdc++6 libsndfile1; do
        grep -qxF "$needed" <<< "$depended" || fail "Depends does not name $needed"
    done
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    dpkg -x "$deb" "$scratch/root"
    mkdir "$scratch/debian" && touch "$scratch/debian/control"
    for binary in "usr/bin/quorlen-meter" "${bundle#./}/Contents/$(uname -m)-linux/${bundle_name%.vst3}.so"; do
        found=$(cd "$scratch" && dpkg-shlibdeps -O "root/$binary" 2> /dev/null | sed -n 's/^shlibs:Depends=//p')
        [ -n "$found" ] || fail "dpkg-shlibdeps found nothing for $binary"
        echo "dpkg-shlibdeps for $binary: $found"
        while IFS= read -r package; do
            grep -qxF "$package" <<< "$depended" || fail "$binary needs $package, which Depends does not name"
        done < <(names <<< "$found")
    done

    # A host looks up the module's three entry points. Anything more it exported (the weak
    # template instances of the standard library and the framework) could be bound to by the
    # host or another module.
    module="$scratch/root/${bundle#./}/Contents/$(uname -m)-linux/${bundle_name%.vst3}.so"
    exports=$(nm -D --defined-only "$module" | awk '{ print $3 }' | sort | paste -sd' ')
    echo "the module exports: $exports"
    [ "$exports" = "GetPluginFactory ModuleEntry ModuleExit" ] \
        || fail "the module exports more or less than its entry points: $(head -c 300 <<< "$exports")"

    # Every licence a stanza names has its text in the copyright file.
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/quorlen/copyright > "$scratch/copyright"
    python3 - "$scratch/copyright" <<'PY' || failed=1
import sys
paragraphs = [p for p in open(sys.argv[1], encoding="utf-8").read().split("\n\n") if p.strip()]
fields = [dict((line.split(":", 1)[0], line.split(":", 1)[1].strip())
               for line in p.splitlines() if line and not line[0].isspace() and ":" in line)
          for p in paragraphs]
named = {f["License"] for f in fields if "Files" in f}
texts = {f["License"] for f, p in zip(fields, paragraphs) if "Files" not in f and "License" in f
         and len(p.splitlines()) > 1}
ok = bool(named) and "AGPL-3" in named and named <= texts
print("copyright: licences named %s, with text %s" % (sorted(named), sorted(texts)))
if not ok:
    print("package-test: the copyright file lacks a licence text: %s" % sorted(named - texts or {"AGPL-3"}))
sys.exit(0 if ok else 1)
PY
    grep -qF "GNU AFFERO GENERAL PUBLIC LICENSE" "$scratch/copyright" || fail "the copyright file does not hold the AGPL"

    # A new version needs its entry in packaging/changelog.
    logged=$(dpkg-parsechangelog -l "$scratch/root/usr/share/doc/quorlen/changelog.gz" -S Version)
    [ "$logged" = "$(field Version)" ] \
        || fail "the changelog's latest entry is $logged, the package is $(field Version): add an entry to packaging/changelog"
    finish
    ;;

lintian)
    work=$1
    deb=$(package_file "$work")
    # Errors fail; warnings and notes are printed for the reader, each override in the package
    # says why it does not apply.
    lintian --fail-on error --info --display-level '>=info' --show-overrides "$deb" || failed=1
    finish
    ;;

unpack)
    work=$1
    deb=$(package_file "$work")
    rm -rf "$work/root"
    dpkg -x "$deb" "$work/root"
    echo "package-test: unpacked into $work/root"
    ;;

meter)
    work=$1 bundle_name=$2 built_meter=$3
    root=$(realpath "$work/root")
    installed_bundle="$root/usr/lib/vst3/$bundle_name"
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/elsewhere/bin"
    ln -s "$root/usr/bin/quorlen-meter" "$scratch/elsewhere/bin/qm"

    # What the tool built in this tree says of the demo, beside the line naming its bundle: the
    # installed one, through the package's stripped bundle, must say the same.
    expected=$("$built_meter" --demo --summary | tail -n +2)
    built_bundle=$("$built_meter" --demo --summary | sed -n '1s/^Quorlen plug-in //p')

    # Runs one way of starting it and checks the bundle it loaded and what it measured. From a
    # folder other than its own, so that a bundle found from the working directory is not
    # mistaken for the installed one.
    expect_run() {
        local name=$1 bundle=$2 status=0 output first
        shift 2
        output=$(cd "$scratch" && "$@" 2>&1) || status=$?
        first=$(head -n 1 <<< "$output")
        if [ $status -ne 0 ]; then
            fail "$name: exit status $status: $output"
        elif [ "$first" != "Quorlen plug-in $bundle" ]; then
            fail "$name: loaded '${first#Quorlen plug-in }', expected '$bundle'"
        elif [ "$(tail -n +2 <<< "$output")" != "$expected" ]; then
            fail "$name: measured the demo differently from the built tool:"
            diff <(echo "$expected") <(tail -n +2 <<< "$output") || true
        else
            echo "package-test: $name: measured through $bundle"
        fi
    }

    # How a user may start it, and the bundle each must load.
    expect_run "by its path" "$installed_bundle" "$root/usr/bin/quorlen-meter" --demo --summary
    expect_run "from PATH" "$installed_bundle" env "PATH=$root/usr/bin:$PATH" quorlen-meter --demo --summary
    expect_run "through a symbolic link elsewhere" "$installed_bundle" "$scratch/elsewhere/bin/qm" --demo --summary
    expect_run "with --plugin naming another" "$built_bundle" \
               "$root/usr/bin/quorlen-meter" --demo --summary --plugin "$built_bundle"
    finish
    ;;

installed)
    work=$1 bundle_name=$2 built_meter=$3 smoke_test=$4
    if [ "${QUORLEN_INSTALL_PACKAGE:-}" != 1 ] || [ "$(id -u)" -ne 0 ]; then
        echo "package-test: not installing into this machine (set QUORLEN_INSTALL_PACKAGE=1, as root)"
        exit 77
    fi
    if dpkg-query -W -f='${Status}' quorlen 2> /dev/null | grep -q 'ok installed'; then
        echo "package-test: a quorlen package is installed already; this test installs and removes its own" >&2
        exit 1
    fi

    deb=$(realpath "$(package_file "$work")")
    apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600 "$@"; }
    trap 'apt_get purge quorlen > /dev/null || echo "package-test: could not remove the package" >&2' EXIT
    apt_get install "$deb"

    installed_bundle="/usr/lib/vst3/$bundle_name"
    [ -f "$installed_bundle/Contents/$(uname -m)-linux/${bundle_name%.vst3}.so" ] \
        || fail "no bundle at $installed_bundle"
    [ "$(command -v quorlen-meter)" = /usr/bin/quorlen-meter ] \
        || fail "quorlen-meter on PATH is '$(command -v quorlen-meter)', not /usr/bin/quorlen-meter"
    [ -f /usr/share/man/man1/quorlen-meter.1.gz ] || fail "no man page in /usr/share/man/man1"

    # The installed tool, started from PATH in another folder, loads the installed bundle and
    # measures the demo as the tool built in this tree does.
    expected=$("$built_meter" --demo --summary | tail -n +2)
    output=$(cd / && quorlen-meter --demo --summary 2>&1) || fail "quorlen-meter --demo: exit status $?"
    [ "$(head -n 1 <<< "$output")" = "Quorlen plug-in $installed_bundle" ] \
        || fail "the installed quorlen-meter loaded '$(head -n 1 <<< "$output")'"
    [ "$(tail -n +2 <<< "$output")" = "$expected" ] || fail "the installed quorlen-meter measured the demo differently"

    "$smoke_test" --in-place "$installed_bundle" || fail "Ardour did not find and run the installed bundle"
    finish
    ;;

*)
    echo "package-test: unknown step '$step'" >&2
    exit 2
    ;;
esac
