#!/usr/bin/env bash
# Fuzzes the plug-in's stored state with libFuzzer, AddressSanitizer and UBSan.
#
#   tools/fuzz.sh settings [seconds] [libFuzzer options]   the settings reader (setStateInformation)
#   tools/fuzz.sh state [seconds] [libFuzzer options]      the whole VST3 state path of the built
#                                                          bundle (setState, setComponentState)
#
# seconds defaults to 60. Configures and builds build-fuzz/ with clang-14, everything
# instrumented (a second run only rebuilds what changed), then fuzzes for the given time from a
# copy of the target's committed seed corpus: tests/fuzz/corpus/ or tests/fuzz/state-corpus/.
# Prints the executions, executions per second and the coverage reached, and exits non-zero on
# any finding; the inputs are left in build-fuzz/findings/<target>/.
#
#   QUORLEN_FUZZ_BUILD_DIR=...   another build tree
#   QUORLEN_FUZZ_JOBS=N          parallel compile jobs (default: the number of cores)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage="usage: tools/fuzz.sh <settings|state> [seconds] [libFuzzer options]"

target=${1:-}
target_options=()
case "$target" in
    settings)
        corpus_source="$root/tests/fuzz/corpus"
        dict="$root/tests/fuzz/settings.dict"
        max_len=8192 ;;
    state)
        corpus_source="$root/tests/fuzz/state-corpus"
        dict="$root/tests/fuzz/state.dict"
        # The longest seeds are the settings reader's deep-nesting chunks with private data after them.
        max_len=16384
        # The framework hands work to its message thread, which frees it after the input has
        # ended, so allocations and frees never balance within one input, and libFuzzer would run
        # a whole LeakSanitizer pass after nearly every input: ten times slower. Leaks are still
        # reported at exit, and the lifetime tests look for them under LeakSanitizer.
        target_options=(-detect_leaks=0) ;;
    *) echo "$usage" >&2; exit 2 ;;
esac
shift
seconds=${1:-60}
[ $# -gt 0 ] && shift

build="${QUORLEN_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs=${QUORLEN_FUZZ_JOBS:-$(nproc)}
name="fuzz $target"

case "$seconds" in
    ''|*[!0-9]*) echo "$name: seconds must be a whole number, not '$seconds'" >&2; echo "$usage" >&2; exit 2 ;;
esac

for tool in clang-14 clang++-14; do
    command -v "$tool" > /dev/null || { echo "$name: $tool is missing; run tools/setup.sh" >&2; exit 1; }
done

# The "fuzz" preset in CMakePresets.json: clang-14, and everything instrumented, the plug-in's
# bundle, the VST3 host and JUCE's modules included (cmake/Sanitizers.cmake).
"$root/tools/configure.sh" fuzz "$build"

fuzzer_name="quorlen_${target}_fuzzer"
echo "$name: building $fuzzer_name"
# The bundle's build runs it once to write its moduleinfo.json; what that short run leaves
# allocated at exit is not what the fuzzer judges.
ASAN_OPTIONS=detect_leaks=0 cmake --build "$build" --target "$fuzzer_name" -j "$jobs" > "$build/fuzz-build.log" 2>&1 \
    || { tail -n 60 "$build/fuzz-build.log" >&2; echo "$name: build failed" >&2; exit 1; }

fuzzer="$build/tests/fuzz/$fuzzer_name"

# The committed seeds stay untouched: libFuzzer adds what it finds to a working copy.
corpus="$build/fuzz-corpus/$target"
findings="$build/findings/$target"
rm -rf "$corpus" "$findings"
mkdir -p "$corpus" "$findings"
cp "$corpus_source"/* "$corpus"/

log="$build/fuzz-$target.log"
echo "$name: fuzzing for $seconds s (log: $log)"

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
    -max_len="$max_len" \
    -dict="$dict" \
    -timeout=10 \
    -rss_limit_mb=4096 \
    -print_final_stats=1 \
    -artifact_prefix="$findings/" \
    ${target_options[@]+"${target_options[@]}"} \
    "$@" > "$log" 2>&1 || status=$?

# libFuzzer's own summary: the instrumented modules it counts, then the first and last status.
grep -m 1 -E '^INFO: Loaded [0-9]+ modules' "$log" || true
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$log" | tail -n 2 || true
# The final statistics, or with -fork (which prints none) the last status line: its count of
# executions and its elapsed time, since its exec/s is that of the last job alone.
last=$(grep -E '^#[0-9]+.* cov: [0-9]+' "$log" | tail -n 1 || true)
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
if [ -z "$runs" ]; then
    runs=$(sed -n 's/^#\([0-9]*\).*/\1/p' <<< "$last")
    elapsed=$(sed -n 's/.* time: \([0-9]*\)s.*/\1/p' <<< "$last")
    [ -n "$runs" ] && [ "${elapsed:-0}" -gt 0 ] && rate=$(( runs / elapsed ))
fi
cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$last")
ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$last")
corp=$(sed -n 's/.* corp: \([0-9][0-9]*\(\/[0-9]*[A-Za-z]*\)\{0,1\}\).*/\1/p' <<< "$last")
echo "$name: ${runs:-0} executions, ${rate:-0} exec/s, cov ${cov:-?}, ft ${ft:-?}, corpus ${corp:-?}"

# With -fork and -ignore_* libFuzzer carries on past a finding and exits with 0: the files tell.
found=$(find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)

if [ "$status" -ne 0 ] || [ -n "$found" ]; then
    # The sanitizer's verdict and the top of its stack, not the whole report.
    grep -m 1 -E '^==[0-9]+==ERROR|runtime error|deadly signal|ALARM|out-of-memory|quorlen_state_fuzzer:' "$log" >&2 || tail -n 20 "$log" >&2
    grep -m 12 -E '^ +#[0-9]+ ' "$log" >&2 || true
    grep -E '^SUMMARY|Test unit written' "$log" >&2 || true
    [ -z "$found" ] || echo "$found" >&2
    echo "$name: FINDING (exit $status); inputs in $findings" >&2
    exit 1
fi

echo "$name: no findings"
