#!/usr/bin/env bash
# Runs Steinberg's validator with its extended tests (-e) on a bundle and reads its report: the
# test passes if the one failure is the empty program name the plug-in's identity asks for
# ("Programlist 000->Program 000: has no name" in Scan Programs) and nothing else failed, set up
# or tore down badly, or printed an error.
#
#   run-validator.sh VALIDATOR BUNDLE [EMULATOR...]   (EMULATOR: e.g. tools/wine-run.sh PREFIX)
#   run-validator.sh --absent SOURCE                   (skips: exit 77, saying what is missing)
set -euo pipefail

if [ "${1:-}" = --absent ]; then
    echo "SKIPPED: Steinberg's validator is built from $2, which is absent (the test campaign's" \
         "../shared/third-party/); this test checks nothing here."
    exit 77
fi

validator=${1:?usage: run-validator.sh VALIDATOR BUNDLE [EMULATOR...]}
bundle=${2:?usage: run-validator.sh VALIDATOR BUNDLE [EMULATOR...]}
shift 2

report=$(mktemp)
trap 'rm -f "$report"' EXIT

status=0
"$@" "$validator" -e "$bundle" > "$report" 2>&1 || status=$?
# A Windows validator writes its lines ending in CR LF.
sed -i 's/\r$//' "$report"
cat "$report"
echo "---- validator exit status: $status"

# Each test prints "[Name: description]", its messages, then "[Succeeded]" or "[XXXXXXX Failed]".
verdict=$(awk '
    /^\[XXXXXXX Failed\]$/ { print "failed " current; next }
    /^\[Succeeded\]$/      { next }
    /^\[.*\]$/             { current = substr ($0, 2, length ($0) - 2); next }
    /^ERROR: /             { print "error " current ": " substr ($0, 8); next }
    /Failed to setup test!|Failed to teardown test!/ { print "broken " current }
    /^Result: [0-9]+ tests passed, [0-9]+ tests failed$/ { print "result " $2 " " $5 }
' "$report")

expected="failed Scan Programs
error Scan Programs: Programlist 000->Program 000: has no name!!!"

problems=$(grep -v '^result ' <<< "$verdict" | sort | grep -vxF -f <(sort <<< "$expected") || true)
result=$(grep '^result ' <<< "$verdict" || true)
passed=$(cut -d' ' -f2 <<< "$result")
failed=$(cut -d' ' -f3 <<< "$result")

if [ -z "$result" ]; then
    echo "FAIL: the validator printed no result line"; exit 1
fi
if [ -n "$problems" ]; then
    echo "FAIL: beyond the empty program name:"; echo "$problems"; exit 1
fi
if [ "$failed" != 1 ] || ! grep -qxF "failed Scan Programs" <<< "$verdict"; then
    echo "FAIL: $failed tests failed; exactly one, Scan Programs for the empty program name, is accepted"; exit 1
fi
if [ "$passed" -lt 1 ] || [ "$status" -eq 0 ]; then
    echo "FAIL: $passed tests passed, exit status $status: the report and the status disagree"; exit 1
fi
echo "PASS: $passed tests passed; the one failure is the empty program name"
