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
asan_options="detect_leaks=1:halt_on_error=1:strict_string_checks=1"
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
    count=$(grep -c -E "^==[0-9]+==ERROR: (AddressSanitizer|LeakSanitizer)" "$file" || true)
    reports=$((reports + count))
    echo "---- $file" >&2
    cat "$file" >&2
done

#==============================================================================
# The framework's assertions. Each record is "TEST<tab>PATH:LINE": the gtest test the process ran
# (its own --gtest_filter or its parent's), or the program's name.
expected="$root/tests/sanitizers/expected-assertions.txt"
allowed_tests=()
allowed_places=()
list_errors=0

if [ -f "$expected" ]; then
    while read -r test place reason; do
        case "$test" in ''|'#'*) continue ;; esac

        if [ -z "$reason" ] || [[ "$place" != *:[0-9]* ]]; then
            echo "sanitizer-tests: $expected: every entry needs a test, a FILE:LINE and a reason: $test $place" >&2
            list_errors=$((list_errors + 1))
        elif [[ "$test" == '*'* ]]; then
            echo "sanitizer-tests: $expected: an entry names its test, not any test: $test $place" >&2
            list_errors=$((list_errors + 1))
        elif [[ "$place" == source/* || "$place" == */source/* || "$place" == "$root"/* ]]; then
            echo "sanitizer-tests: $expected: an assertion in the plug-in's own code is never expected: $place" >&2
            list_errors=$((list_errors + 1))
        else
            allowed_tests+=("$test")
            allowed_places+=("$place")
        fi
    done < "$expected"
fi

# An entry names the file by the end of its path (from the JUCE module or SDK folder on).
is_expected()
{
    local test=$1 place=$2 i

    [[ "$place" == "$root/source/"* ]] && return 1

    for i in "${!allowed_tests[@]}"; do
        # The test field may end in * for the instances of a parameterised test.
        # shellcheck disable=SC2053
        if [[ "$test" == ${allowed_tests[$i]} ]] \
           && [[ "$place" == "${allowed_places[$i]}" || "$place" == */"${allowed_places[$i]}" ]]; then
            seen_entries[$i]=1
            return 0
        fi
    done
    return 1
}

declare -A seen_entries=()
unexpected=0
expected_seen=0
records=("$logs"/assertions.*)

if [ ${#records[@]} -ne 0 ]; then
    while read -r count test place; do
        if is_expected "$test" "$place"; then
            expected_seen=$((expected_seen + count))
            echo "sanitizer-tests: expected assertion ($count x) in $test at $place"
        else
            unexpected=$((unexpected + count))
            echo "sanitizer-tests: ASSERTION ($count x) in $test at $place" >&2
        fi
    done < <(cat "${records[@]}" | sort | uniq -c | awk '{ print $1, $2, $3 }')
fi

if [ "$unexpected" -ne 0 ]; then
    echo "sanitizer-tests: to see the calls that lead to one, run its test under gdb with" \
         "'break quorlen_assertion_log::logFailure' and 'bt' (ASAN_OPTIONS=detect_leaks=0)" >&2
fi

for i in "${!allowed_tests[@]}"; do
    [ -n "${seen_entries[$i]:-}" ] || echo "sanitizer-tests: expected assertion not seen in this run: ${allowed_tests[$i]} ${allowed_places[$i]}"
done

# With the records wanted, an assertion printed to standard error is one that was not recorded:
# from code built without tests/sanitizers/juce-assertion-log.h (JUCE's own message names the file only),
# or from a process that could not open its record file. It cannot be judged, so it fails the run.
unlogged=$(grep -c "JUCE Assertion failure in " "$ctest_log" || true)
if [ "$unlogged" -ne 0 ]; then
    echo "---- assertions that were printed but not recorded:" >&2
    grep "JUCE Assertion failure in " "$ctest_log" >&2
fi

echo "sanitizer-tests: ctest exit status $status, sanitizer reports: $reports," \
     "unexpected assertions: $((unexpected + unlogged)), expected assertions: $expected_seen"
if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ] || [ "$unexpected" -ne 0 ] || [ "$unlogged" -ne 0 ] \
   || [ "$list_errors" -ne 0 ]; then
    exit 1
fi
echo "sanitizer-tests: no reports, no unexpected assertions"
