#!/usr/bin/env bash
# Runs the test suite, installing whatever is missing first.
#
#   tools/test.sh          builds everything in build/ and runs the whole ctest suite: unit tests,
#                          the host-level tests against the built bundle, the real-time,
#                          real-window, meter, soak and DAW tests
#   tools/test.sh --full   then the long campaign as well (what CI runs): the Windows module,
#                          cross-built in build-windows/ and checked there (-L windows), with a
#                          zip of its bundle; a minute of each fuzzer, the concurrency tests under
#                          ThreadSanitizer, and the whole suite again under AddressSanitizer,
#                          UBSan and LeakSanitizer
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

full=false
case "${1:-}" in
    '') ;;
    --full) full=true ;;
    *) echo "usage: tools/test.sh [--full]" >&2; exit 2 ;;
esac

start=$(date +%s)
if $full; then
    "$root/tools/setup.sh" --campaign
else
    "$root/tools/setup.sh" --tests
fi

"$root/tools/configure.sh" release "$build"
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure --no-tests=error
echo "test: the suite passed ($(( $(date +%s) - start )) s so far)"

if $full; then
    "$root/tools/windows-tests.sh"
    "$root/tools/fuzz.sh" settings 60
    "$root/tools/fuzz.sh" state 60
    "$root/tools/tsan-tests.sh"
    "$root/tools/sanitizer-tests.sh"
    echo "test: the campaign passed too ($(( $(date +%s) - start )) s)"
fi
echo "test: all passed"
