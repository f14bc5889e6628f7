#!/usr/bin/env bash
# Builds everything (the plug-in bundle, the test hosts, the test programs and the unit tests)
# with AddressSanitizer, LeakSanitizer and UndefinedBehaviourSanitizer in a build tree of its own,
# runs the test suite there and fails on any test failure or sanitizer report.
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
# tools/lsan-suppressions.txt and tools/ubsan-suppressions.txt, when present, name reports from
# inside third-party libraries that are not ours to fix; the plug-in's own code is never in them.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORLEN_ASAN_BUILD_DIR:-$root/build-asan}
jobs=${QUORLEN_ASAN_JOBS:-$(nproc)}

# UndefinedBehaviourSanitizer stays recoverable in the code so that its suppression file works;
# halt_on_error=1 below still ends the process at the first report that is not suppressed.
# AddressSanitizer always ends it.
sanitizers="address,undefined,float-cast-overflow"
compile_flags="-fsanitize=$sanitizers -fno-omit-frame-pointer"
link_flags="-fsanitize=$sanitizers"

# -O1 keeps the instrumented JUCE compile affordable and the stack traces readable; NDEBUG keeps
# the framework in its release configuration, as shipped.
configure_args=(
    -S "$root" -B "$build"
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "-DCMAKE_C_FLAGS=$compile_flags"
    "-DCMAKE_CXX_FLAGS=$compile_flags"
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG"
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG"
    "-DCMAKE_EXE_LINKER_FLAGS=$link_flags"
    "-DCMAKE_SHARED_LINKER_FLAGS=$link_flags"
    "-DCMAKE_MODULE_LINKER_FLAGS=$link_flags"
    -DQUORLEN_BUILD_TESTS=ON
    -DQUORLEN_ALLOCATION_TESTS=OFF
)

# Configure only for a new tree or changed options; the build re-runs CMake itself when a
# CMakeLists.txt changes.
stamp="$build/sanitizer-configure-args"
if [ ! -f "$build/CMakeCache.txt" ] || [ "$(cat "$stamp" 2> /dev/null)" != "${configure_args[*]}" ]; then
    cmake "${configure_args[@]}" > /dev/null
    printf '%s' "${configure_args[*]}" > "$stamp"
fi

# The build runs the bundle once to write its moduleinfo.json, and runs each test program to list
# its tests: what those short runs leave allocated at exit is not what the tests judge.
start=$(date +%s)
ASAN_OPTIONS=detect_leaks=0 cmake --build "$build" -j "$jobs"
echo "sanitizer-tests: build took $(( $(date +%s) - start )) s"

# Every report fails its process. AddressSanitizer and LeakSanitizer reports also go to log
# files, so a program that runs another one (the window test runs the snapshot tool) cannot
# swallow them. UndefinedBehaviourSanitizer ignores log_path when it runs inside
# AddressSanitizer and writes to standard error, so its reports are counted in the verbose ctest
# log, which holds the output of every test, passed or not.
logs="$build/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"

asan_options="detect_leaks=1:halt_on_error=1:strict_string_checks=1"
asan_options="$asan_options:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$logs/asan"
ubsan_options="print_stacktrace=1:halt_on_error=1"
lsan_options="report_objects=1"

if [ -f "$root/tools/lsan-suppressions.txt" ]; then
    lsan_options="$lsan_options:suppressions=$root/tools/lsan-suppressions.txt"
fi
if [ -f "$root/tools/ubsan-suppressions.txt" ]; then
    ubsan_options="$ubsan_options:suppressions=$root/tools/ubsan-suppressions.txt"
fi

export ASAN_OPTIONS="$asan_options"
export UBSAN_OPTIONS="$ubsan_options"
export LSAN_OPTIONS="$lsan_options"

start=$(date +%s)
set +e
ctest_log="$logs/ctest-output.txt"
ctest --test-dir "$build" --verbose --label-exclude daw "$@" > "$ctest_log" 2>&1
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

echo "sanitizer-tests: ctest exit status $status, sanitizer reports: $reports"
if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ]; then
    exit 1
fi
echo "sanitizer-tests: no reports"
