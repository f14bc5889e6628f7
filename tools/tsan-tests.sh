#!/usr/bin/env bash
# Builds the concurrency tests with ThreadSanitizer, in a build tree of their own, and runs them:
#
#   - quorlen_editor_thread_tests: paint beside audio and automation, and a whole host's threads
#     at once at both sample precisions, on the processor linked in;
#   - HostileHostThreads.* of quorlen_host_tests: the built bundle (itself instrumented), loaded
#     through the VST3 SDK's hosting code, has its state restored and editor views created and
#     destroyed on one thread while its audio thread processes;
#   - quorlen_loudness_meter_tests: quorlen-meter's loudness meter, whose ring of stretches one
#     thread writes and two read (the loudness, and the true peaks), held to libebur128 fed every
#     sample.
#
# Exits non-zero when the build fails, a test fails, no test runs, a test is skipped or
# ThreadSanitizer reports anything. A test whose thread stops making progress ends the program
# (its watchdog).
#
#   tools/tsan-tests.sh                              build tree build-tsan beside the sources
#   QUORLEN_TSAN_BUILD_DIR=...                       another build tree
#   QUORLEN_TSAN_JOBS=N                              parallel compile jobs (default 2)
#   QUORLEN_EDITOR_STRESS_MS=600000 tools/tsan-tests.sh
#                                                    a soak: 10 minutes for the paint test, 5 for each precision
#
# Every source, JUCE's and the VST3 SDK's included, is compiled with -fsanitize=thread: races
# inside the framework on the plug-in's behalf are reported too. tests/sanitizers/tsan-suppressions.txt
# names the framework-internal reports that are known to be benign, each with its reason; the
# plug-in's own code is never in it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORLEN_TSAN_BUILD_DIR:-$root/build-tsan}
jobs=${QUORLEN_TSAN_JOBS:-2}
# The "tsan" preset in CMakePresets.json; its flags are in cmake/Sanitizers.cmake.
"$root/tools/configure.sh" tsan "$build"

# ThreadSanitizer needs a fixed memory layout; newer kernels randomise mmap too widely for it. The
# build runs instrumented programs too (the bundle's moduleinfo.json helper, the test listing), and
# the personality is inherited by every process the build starts.
runner=()
if command -v setarch > /dev/null; then
    runner=(setarch "$(uname -m)" -R)
fi

# quorlen_host_tests depends on the bundle, so this builds the instrumented bundle as well.
start=$(date +%s)
"${runner[@]}" cmake --build "$build" --target quorlen_editor_thread_tests quorlen_host_tests quorlen_loudness_meter_tests -j "$jobs"
echo "tsan-tests: build took $(( $(date +%s) - start )) s"

logs="$build/tsan-logs"
rm -rf "$logs"
mkdir -p "$logs"

options="halt_on_error=0 second_deadlock_stack=1 history_size=4 exitcode=66"
if [ -f "$root/tests/sanitizers/tsan-suppressions.txt" ]; then
    options="$options suppressions=$root/tests/sanitizers/tsan-suppressions.txt print_suppressions=0"
fi

failures=0

# Runs one test program with its reports in $logs/NAME.*; a program that fails, runs no test or
# skips one counts as a failure.
run_tests()
{
    local name=$1
    shift
    local output="$logs/$name-output.txt"

    echo "---- $name"
    set +e
    TSAN_OPTIONS="$options log_path=$logs/$name-report" "${runner[@]}" "$@" --gtest_color=no 2>&1 | tee "$output"
    local status=${PIPESTATUS[0]}
    set -e

    if [ "$status" -ne 0 ]; then
        echo "tsan-tests: $name exited with status $status" >&2
        failures=$((failures + 1))
    fi
    if ! grep -q -E '^\[==========\] [1-9][0-9]* tests? from .* ran\.' "$output"; then
        echo "tsan-tests: $name ran no test" >&2
        failures=$((failures + 1))
    fi
    if grep -q -E '^\[  SKIPPED \] [0-9]+ tests?' "$output"; then
        echo "tsan-tests: $name skipped a test" >&2
        failures=$((failures + 1))
    fi
}

# Instrumented paints take a few hundred milliseconds each: run long enough for a few dozen. The
# whole-host test splits this time between its two precisions.
export QUORLEN_EDITOR_STRESS_MS=${QUORLEN_EDITOR_STRESS_MS:-8000}
start=$(date +%s)
run_tests editor-threads "$build/tests/window/quorlen_editor_thread_tests"
run_tests host-threads "$build/tests/quorlen_host_tests" --gtest_filter='HostileHostThreads.*'
run_tests loudness-threads "$build/tests/meter/quorlen_loudness_meter_tests"
echo "tsan-tests: tests took $(( $(date +%s) - start )) s"

reports=0
shopt -s nullglob
for file in "$logs"/*-report.*; do
    count=$(grep -c "^WARNING: ThreadSanitizer" "$file" || true)
    reports=$((reports + count))
    echo "---- $file" >&2
    cat "$file" >&2
done

echo "tsan-tests: failed programs or checks: $failures, ThreadSanitizer reports: $reports"
if [ "$failures" -ne 0 ] || [ "$reports" -ne 0 ]; then
    exit 1
fi
echo "tsan-tests: no reports"
