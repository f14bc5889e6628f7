#!/usr/bin/env bash
# Fuzzes the settings reader (setStateInformation) with libFuzzer, AddressSanitizer and UBSan.
#
#   tools/fuzz-settings.sh [seconds]      default 60
#
# Configures and builds build-fuzz/ with clang-14, the whole plug-in shared code instrumented
# (a second run only rebuilds what changed), then fuzzes for the given time from a copy of the
# committed seed corpus tests/fuzz/corpus/. Prints the executions per second and exits non-zero
# on any finding; crash inputs are left in build-fuzz/findings/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build="${QUORLEN_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs=${QUORLEN_FUZZ_JOBS:-$(nproc)}

case "$seconds" in
    ''|*[!0-9]*) echo "fuzz-settings: seconds must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

for tool in clang-14 clang++-14; do
    command -v "$tool" > /dev/null || { echo "fuzz-settings: $tool is missing; run tools/setup.sh" >&2; exit 1; }
done

# The instrumentation reaches every object of the build: the plug-in's code and JUCE's modules.
sanitize="-fsanitize=address,undefined -fsanitize=fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"

if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "fuzz-settings: configuring $build"
    mkdir -p "$build"
    CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_FLAGS="$sanitize" \
        -DCMAKE_CXX_FLAGS="$sanitize" \
        -DQUORLEN_FUZZ=ON -DQUORLEN_BUILD_TESTS=ON -DQUORLEN_ALLOCATION_TESTS=OFF > "$build/fuzz-configure.log" 2>&1 \
        || { cat "$build/fuzz-configure.log" >&2; echo "fuzz-settings: configuring failed" >&2; exit 1; }
fi

echo "fuzz-settings: building quorlen_settings_fuzzer"
cmake --build "$build" --target quorlen_settings_fuzzer -j "$jobs" > "$build/fuzz-build.log" 2>&1 \
    || { tail -n 60 "$build/fuzz-build.log" >&2; echo "fuzz-settings: build failed" >&2; exit 1; }

fuzzer="$build/tests/fuzz/quorlen_settings_fuzzer"

# The committed seeds stay untouched: libFuzzer adds what it finds to a working copy.
corpus="$build/fuzz-corpus"
findings="$build/findings"
rm -rf "$corpus" "$findings"
mkdir -p "$corpus" "$findings"
cp "$root"/tests/fuzz/corpus/* "$corpus"/

log="$build/fuzz-run.log"
echo "fuzz-settings: fuzzing for $seconds s (log: $log)"

symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
# Each input is restored on a thread of its own, and AddressSanitizer's bookkeeping for freed
# memory and finished threads grows the process by about 250 MB per million inputs with its
# default 256 MB quarantine (about 1 GB after 30 minutes). A smaller quarantine and a higher
# memory limit keep an hour-long run from ending in a false out-of-memory finding.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=1:symbolize=1:quarantine_size_mb=64}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
"$fuzzer" "$corpus" \
    -max_total_time="$seconds" \
    -max_len=8192 \
    -dict="$root/tests/fuzz/settings.dict" \
    -timeout=10 \
    -rss_limit_mb=4096 \
    -print_final_stats=1 \
    -artifact_prefix="$findings/" > "$log" 2>&1 || status=$?

grep -E '^#[0-9]+ +(INITED|DONE)' "$log" | tail -n 2 || true
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
echo "fuzz-settings: ${runs:-0} executions, ${rate:-0} exec/s"

if [ "$status" -ne 0 ] || ls "$findings"/crash-* "$findings"/leak-* "$findings"/timeout-* "$findings"/oom-* > /dev/null 2>&1; then
    # The sanitizer's verdict and the top of its stack, not the whole report.
    grep -m 1 -E '^==[0-9]+==ERROR|runtime error|deadly signal|ALARM|out-of-memory' "$log" >&2 || tail -n 20 "$log" >&2
    grep -m 12 -E '^ +#[0-9]+ ' "$log" >&2 || true
    grep -E '^SUMMARY|Test unit written' "$log" >&2 || true
    echo "fuzz-settings: FINDING (exit $status); inputs in $findings" >&2
    exit 1
fi

echo "fuzz-settings: no findings"
