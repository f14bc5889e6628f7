#!/usr/bin/env bash
# Runs the whole test suite, installing whatever is missing first: unit tests, the host-level
# tests against the built bundle, the real-time and real-window tests, a bounded run of the
# settings fuzzer, the concurrency tests under ThreadSanitizer, and the whole suite again under
# AddressSanitizer, UBSan and LeakSanitizer.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure --no-tests=error

"$root/tools/fuzz-settings.sh" 60
"$root/tools/tsan-tests.sh"
"$root/tools/sanitizer-tests.sh"
echo "test: all passed"
