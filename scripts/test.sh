#!/usr/bin/env bash
# Builds and runs the tests in three builds: a normal build (warnings are errors), a Debug build
# with AddressSanitizer and UndefinedBehaviorSanitizer, which fails on any report. Last, a
# ThreadSanitizer build (clang) runs the tests labelled "threads"; any race report fails it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
jobs=$(nproc)
cd "$root"

echo "== normal build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANBASE_WARNINGS_AS_ERRORS=ON \
    -DZANBASE_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build/release -j"$jobs"
(cd build/release && ctest --output-on-failure -j"$jobs")

echo "== sanitizer build"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DZANBASE_WARNINGS_AS_ERRORS=ON \
    -DZANBASE_ENABLE_SANITIZERS=ON >/dev/null
cmake --build build/asan -j"$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
(cd build/asan && ctest --output-on-failure -j"$jobs")

echo "== thread sanitizer build"
# The race detector's settings and the Qt shim it needs come with each test (tests/tsan).
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-14 \
    -DZANBASE_WARNINGS_AS_ERRORS=ON -DZANBASE_ENABLE_TSAN=ON >/dev/null
cmake --build build/tsan -j"$jobs"
(cd build/tsan && ctest --output-on-failure -L threads -j"$jobs")
