#!/usr/bin/env bash
# Builds the concurrency tests (quorlen_editor_thread_tests: paint beside audio and automation, and a
# whole host's threads at once at both sample precisions) with ThreadSanitizer, in a build tree of
# its own, and runs them. Exits non-zero when the build fails, a test fails or ThreadSanitizer
# reports anything. A test whose thread stops making progress ends the program (its watchdog).
#
#   tools/tsan-tests.sh                              build tree build-tsan beside the sources
#   QUORLEN_TSAN_BUILD_DIR=...                       another build tree
#   QUORLEN_TSAN_JOBS=N                              parallel compile jobs (default 2)
#   QUORLEN_EDITOR_STRESS_MS=600000 tools/tsan-tests.sh
#                                                    a soak: 10 minutes for the paint test, 5 for each precision
#
# Every source, JUCE's included, is compiled with -fsanitize=thread: races inside the framework on
# the plug-in's behalf are reported too. tools/tsan-suppressions.txt, when present, names the
# framework-internal reports that are known to be benign; the plug-in's own code is never in it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORLEN_TSAN_BUILD_DIR:-$root/build-tsan}
jobs=${QUORLEN_TSAN_JOBS:-2}
target=quorlen_editor_thread_tests
flags="-fsanitize=thread -fno-omit-frame-pointer -g"

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS="$flags" \
        -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
        -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
        -DQUORLEN_BUILD_TESTS=ON
fi

cmake --build "$build" --target "$target" -j "$jobs"

log="$build/tsan-report.txt"
options="halt_on_error=0 second_deadlock_stack=1 history_size=4 exitcode=66"
if [ -f "$root/tools/tsan-suppressions.txt" ]; then
    options="$options suppressions=$root/tools/tsan-suppressions.txt"
fi

# ThreadSanitizer needs a fixed memory layout; newer kernels randomise mmap too widely for it.
runner=()
if command -v setarch > /dev/null; then
    runner=(setarch "$(uname -m)" -R)
fi

rm -f "$log".*
set +e
# Instrumented paints take a few hundred milliseconds each: run long enough for a few dozen. The
# whole-host test splits this time between its two precisions.
QUORLEN_EDITOR_STRESS_MS=${QUORLEN_EDITOR_STRESS_MS:-8000} \
TSAN_OPTIONS="$options log_path=$log" "${runner[@]}" "$build/tests/window/$target" --gtest_color=no
status=$?
set -e

reports=0
shopt -s nullglob
for file in "$log".*; do
    count=$(grep -c "^WARNING: ThreadSanitizer" "$file" || true)
    reports=$((reports + count))
    cat "$file" >&2
done

echo "tsan-tests: test exit status $status, ThreadSanitizer reports: $reports"
if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ]; then
    exit 1
fi
