#!/usr/bin/env bash
# Builds everything (the plug-in bundle, the test hosts, the test programs and the unit tests)
# with AddressSanitizer, LeakSanitizer and UndefinedBehaviourSanitizer in a build tree of its own,
# runs the test suite there and fails on any test failure, any sanitizer report, any failed JUCE
# assertion that tests/sanitizers/expected-assertions.txt does not name, or a run that registers no test.
#
#   tools/sanitizer-tests.sh                 build build-asan beside the sources and run every test
#   tools/sanitizer-tests.sh -L host         extra arguments go to ctest (here: only the host tests)
#   QUORLEN_ASAN_BUILD_DIR=...               another build tree
#   QUORLEN_ASAN_JOBS=N                      parallel compile jobs (default: the number of cores)
#
# The tree is configured once; later runs only rebuild what changed. The heap-allocation tests
# are left out (QUORLEN_ALLOCATION_TESTS=OFF): they replace malloc, which the sanitizers' own
# allocator rules out. The DAW smoke test is left out too: Ardour cannot load an instrumented module.
#
# tests/sanitizers/lsan-suppressions.txt and ubsan-suppressions.txt, when present, name reports from
# inside third-party libraries that are not ours to fix; the plug-in's own code is never in them.
#
# The framework's assertions are compiled in and logged (JUCE_LOG_ASSERTIONS=1), by
# tests/sanitizers/juce-assertion-log.h, from every process a test starts, children included.
# tests/sanitizers/expected-assertions.txt lists the few that hostile-host tests provoke on purpose by
# misbehaving as a host, each by test, file and line, with the reason; any other fails the run.
# None in the plug-in's own source/ is ever allowed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORLEN_ASAN_BUILD_DIR:-$root/build-asan}
jobs=${QUORLEN_ASAN_JOBS:-$(nproc)}

# The "asan" preset in CMakePresets.json; its flags are in cmake/Sanitizers.cmake.
"$root/tools/configure.sh" asan "$build"

logs="$build/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"

# The build runs the bundle once to write its moduleinfo.json, and runs each test program to list
# its tests: what those short runs leave allocated at exit is not what the tests judge, but an
# assertion they hit is.
start=$(date +%s)
QUORLEN_ASSERTION_LOG="$logs/assertions" ASAN_OPTIONS=detect_leaks=0 cmake --build "$build" -j "$jobs"
echo "sanitizer-tests: build took $(( $(date +%s) - start )) s"

# Every report fails its process. AddressSanitizer and LeakSanitizer reports also go to log
# files, so a program that runs another one (the window test runs the snapshot tool) cannot
# swallow them. UndefinedBehaviourSanitizer ignores log_path when it runs inside
# AddressSanitizer and writes to standard error, so its reports are counted in the verbose ctest
# log, which holds the output of every test, passed or not.
#
# intercept_tls_get_addr=0: up to GCC 13, the runtime's __tls_get_addr interceptor takes a dynamic
# TLS block that happens to start sizeof (Glibc_2_19_tls_header) past a page boundary for one of
# glibc 2.19's, and records the two words before it as a block. LeakSanitizer's tracer then reads
# that range at exit and crashes ("Tracer caught signal 11", then "LeakSanitizer has encountered a
# fatal error"): no leak check is made and the process exits with status 1, whatever it was about
# to return. Where the blocks land depends on the heap's layout, so the same command fails or not
# with the length of its arguments. Static TLS and every thread's stack are still scanned.
asan_options="detect_leaks=1:halt_on_error=1:strict_string_checks=1:intercept_tls_get_addr=0"
asan_options="$asan_options:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$logs/asan"
ubsan_options="print_stacktrace=1:halt_on_error=1"
lsan_options="report_objects=1"

if [ -f "$root/tests/sanitizers/lsan-suppressions.txt" ]; then
    lsan_options="$lsan_options:suppressions=$root/tests/sanitizers/lsan-suppressions.txt"
fi
if [ -f "$root/tests/sanitizers/ubsan-suppressions.txt" ]; then
    ubsan_options="$ubsan_options:suppressions=$root/tests/sanitizers/ubsan-suppressions.txt"
fi

export ASAN_OPTIONS="$asan_options"
export UBSAN_OPTIONS="$ubsan_options"
export LSAN_OPTIONS="$lsan_options"
export QUORLEN_ASSERTION_LOG="$logs/assertions"

start=$(date +%s)
set +e
ctest_log="$logs/ctest-output.txt"
ctest --test-dir "$build" --verbose --no-tests=error --label-exclude daw "$@" > "$ctest_log" 2>&1
status=$?
set -e

# The verbose log prefixes each line a test prints with its number: show the failed tests' output,
# then ctest's own summary.
for number in $(sed -n 's/^[[:space:]]*\([0-9][0-9]*\) - .*$/\1/p' "$ctest_log"); do
    echo "---- output of test $number"
    grep "^$number: " "$ctest_log" || true
done
grep -E "^ *[0-9]+/[0-9]+ Test +#|tests passed|The following tests|^[[:space:]]+[0-9]+ - |Total Test time" "$ctest_log" || true
echo "sanitizer-tests: tests took $(( $(date +%s) - start )) s (full output: $ctest_log)"

reports=$(grep -c "runtime error:" "$ctest_log" || true)
if [ "$reports" -ne 0 ]; then
    echo "---- UndefinedBehaviourSanitizer reports:" >&2
    grep "runtime error:" "$ctest_log" >&2
fi

shopt -s nullglob
for file in "$logs"/asan.*; do
    # A leak check that could not run is a failure too: nothing was checked.
    count=$(grep -c -E "^==[0-9]+==(ERROR: (AddressSanitizer|LeakSanitizer)|LeakSanitizer has encountered a fatal error)" "$file" || true)
    reports=$((reports + count))
    echo "---- $file" >&2
    cat "$file" >&2
done

# The framework's assertions, judged against tests/sanitizers/expected-assertions.txt by
# tests/sanitizers/check-assertions.py (itself tested by ctest -L build).
set +e
records=("$logs"/assertions.*)
python3 "$root/tests/sanitizers/check-assertions.py" --root "$root" \
    --expected "$root/tests/sanitizers/expected-assertions.txt" --ctest-log "$ctest_log" "${records[@]}"
assertions=$?
set -e

echo "sanitizer-tests: ctest exit status $status, sanitizer reports: $reports," \
     "assertions check exit status $assertions"
if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ] || [ "$assertions" -ne 0 ]; then
    exit 1
fi
echo "sanitizer-tests: no reports, no unexpected assertions"
