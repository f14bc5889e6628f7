#!/usr/bin/env bash
# Smoke test in a real DAW: Debian's Ardour 7, headless through ardour7-lua with the Dummy
# backend. Usage: ardour-smoke.sh [--in-place] BUNDLE
#
# The bundle is copied into a private ~/.vst3, unless --in-place says it already sits in a folder
# Ardour scans of its own accord (/usr/lib/vst3, where the package installs it): then Ardour must
# find it there.
set -euo pipefail

in_place=false
if [ "${1:-}" = --in-place ]; then
    in_place=true
    shift
fi
bundle=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap '[ -n "${QUORLEN_KEEP:-}" ] || rm -rf "$work"' EXIT

# A private HOME: no stale plug-in cache or blacklist of the user's can interfere.
export HOME="$work/home"
mkdir -p "$HOME/.vst3" "$HOME/.config/ardour7/scripts"
# Keep the build's timestamps: Ardour ignores a cache entry not newer than the module, and
# its cache records whole seconds only.
if $in_place; then
    scanned=$bundle
else
    cp -a "$bundle" "$HOME/.vst3/"
    scanned="$HOME/.vst3/$(basename "$bundle")"
fi
cp "$here/SmokeTone.lua" "$HOME/.config/ardour7/scripts/"

# Headless sessions only read Ardour's plug-in cache, so index the bundle first.
LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner "$scanned"

export QUORLEN_SESSION_DIR="$work/session"
timeout 300 ardour7-lua "$here/ArdourSmoke.lua" > "$work/ardour.log" 2>&1 || true
grep -E "^CHECK|^SMOKE" "$work/ardour.log" || true

# Ardour exits 0 even when a check fails: judge by what the script printed.
failed=0
grep -q "^SMOKE DONE" "$work/ardour.log" || { echo "ardour-smoke: the script did not finish"; failed=1; }
grep -q "^CHECK FAIL" "$work/ardour.log" && failed=1
# Every check the script makes must have passed: one that never ran (a plug-in that did not load
# stops the script early) is as much a failure as one that failed.
expected_checks=(
    session-created tone-player-created plugin-created parameter-count
    "meter Peak L" "meter Peak R" "meter RMS L" "meter RMS R" "meter Correlation"
    "meter Mid RMS" "meter Side RMS" "meter Hold L" "meter Hold R"
    peak-hold-set session-reloaded plugin-reloaded peak-hold-restored decay-speed-restored
)
for name in "${expected_checks[@]}"; do
    grep -q -F "CHECK PASS $name " "$work/ardour.log" || { echo "ardour-smoke: check '$name' did not pass"; failed=1; }
done

# The setting must come back through the plug-in's own state, not only Ardour's controls.
session_file="$work/session/smoke.ardour"
if ! python3 - "$session_file" <<'PY'
import base64, re, sys
text = open(sys.argv[1], encoding="utf-8").read()
# Ardour keeps the plug-in's component state as a preset stream inside <chunk>; the settings
# chunk starts with the binary XML magic "VC2!".
chunks = [base64.b64decode(m) for m in re.findall(r'<chunk>([A-Za-z0-9+/=\s]+)</chunk>', text)]
settings = [c[c.find(b'VC2!'):] for c in chunks if b'VC2!' in c]
ok = any(b'<QuorlenSettings holdSeconds="2.5" decayDbPerSecond="24.0"/>' in c for c in settings)
print("CHECK %s plugin-state-chunk: holdSeconds 2.5 in the plug-in's own saved state" % ("PASS" if ok else "FAIL"))
sys.exit(0 if ok else 1)
PY
then
    failed=1
fi

if [ $failed -ne 0 ]; then
    echo "ardour-smoke: FAILED; Ardour's output follows"
    cat "$work/ardour.log"
    exit 1
fi
echo "ardour-smoke: passed"
