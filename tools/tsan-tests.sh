#!/usr/bin/env bash
# Builds the concurrency tests (ctest's label threads) with ThreadSanitizer, in a build tree of
# their own, and runs them:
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

# quorlen_thread_tests is every program with tests of the label threads (tests/CMakeLists.txt); the
# host tests among them depend on the bundle, so this builds the instrumented bundle as well.
start=$(date +%s)
"${runner[@]}" cmake --build "$build" --target quorlen_thread_tests -j "$jobs"
echo "tsan-tests: build took $(( $(date +%s) - start )) s"

logs="$build/tsan-logs"
rm -rf "$logs"
mkdir -p "$logs"

options="halt_on_error=0 second_deadlock_stack=1 history_size=4 exitcode=66"
if [ -f "$root/tests/sanitizers/tsan-suppressions.txt" ]; then
    options="$options suppressions=$root/tests/sanitizers/tsan-suppressions.txt print_suppressions=0"
fi

# The tests are ctest's label threads (the same as `ctest --preset tsan`): the editor thread
# tests, HostileHostThreads.* of the host tests and the loudness meter tests. A test that fails,
# is skipped, or a run without any test fails the whole run.
export QUORLEN_EDITOR_STRESS_MS=${QUORLEN_EDITOR_STRESS_MS:-8000}
output="$logs/ctest-output.txt"
start=$(date +%s)
set +e
TSAN_OPTIONS="$options log_path=$logs/report" "${runner[@]}" \
    ctest --test-dir "$build" -L threads --no-tests=error --output-on-failure 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
set -e
echo "tsan-tests: tests took $(( $(date +%s) - start )) s"

failures=0
if [ "$status" -ne 0 ]; then
    echo "tsan-tests: ctest exited with status $status" >&2
    failures=$((failures + 1))
fi
if grep -q -E '\*\*\*Skipped|Not Run' "$output"; then
    echo "tsan-tests: a test was skipped or not built" >&2
    failures=$((failures + 1))
fi

reports=0
shopt -s nullglob
for file in "$logs"/report.*; do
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
