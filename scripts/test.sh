#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the tests: on Qt 5 the API documentation (a warning fails it), a normal
# build (warnings are errors) and the clang-tidy checks over its files, then a Debug build
# with AddressSanitizer and UndefinedBehaviorSanitizer, which fails on any report, then a
# ThreadSanitizer build (clang) of the tests labelled "threads", where any race report fails,
# and a build with the portable fallbacks of the Linux-only code, whose thread tests run too.
# Then on Qt 6: a normal build of everything (which also installs both packages into one
# prefix, unpacks the Debian packages of both into one root and refuses a Qt 5 plug-in), and
# the plug-in and hot-deploy tests under ASan/UBSan. Each normal build's test "packages"
# checks its Debian packages (lintian, systemd-analyze verify, dpkg-shlibdeps).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
jobs=$(nproc)
cd "$root"

echo "== style"
# Every C++ file is formatted as .clang-format says and carries its licence line.
mapfile -t sources < <(find src tests examples bench -type f \( -name '*.cpp' -o -name '*.h' \) \
    -not -path 'tests/fuzz/corpus/*' -not -path 'tests/fuzz/faults/*' | sort)
clang-format --dry-run -Werror "${sources[@]}"
unlicensed=$(grep -L "SPDX-License-Identifier: MIT" "${sources[@]}" || true)
if [ -n "$unlicensed" ]; then
    echo "no SPDX licence line in:"; echo "$unlicensed"; exit 1
fi

echo "== normal build"
# It also writes the compile commands the tidy stage reads.
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANBASE_WARNINGS_AS_ERRORS=ON \
    -DZANBASE_BUILD_BENCHMARKS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The API documentation of the public headers: an undocumented public member fails (a second).
cmake --build build/release --target docs
cmake --build build/release -j"$jobs"
(cd build/release && ctest --output-on-failure -j"$jobs")

echo "== tidy"
# The checks of .clang-tidy over every file the normal build compiles under src, examples,
# tests and bench (not the code moc writes into the build folder); any finding fails. Only
# the findings are shown: the tool's command lines and counts of suppressed warnings are not.
root_re=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
run-clang-tidy -j"$jobs" -p build/release -quiet "^$root_re/(src|examples|tests|bench)/" 2>&1 |
    { sed -r 's/\x1b\[[0-9;]*m//g' |
        grep -vE '^(clang-tidy(-[0-9]+)? |[0-9]+ warnings? (generated|treated as errors)|Suppressed [0-9]+ warn|Use -header-filter)' ||
        true; }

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

echo "== portable fallbacks build"
# The fallbacks beside the Linux-only code (src/*/*_portable.cpp) run here, on Linux, so they
# are tested and not only compiled, by the thread tests.
cmake -S . -B build/portable -DCMAKE_BUILD_TYPE=Release -DZANBASE_WARNINGS_AS_ERRORS=ON \
    -DZANBASE_PORTABLE_FALLBACKS=ON -DZANBASE_BUILD_TESTS=ON -DZANBASE_BUILD_EXAMPLES=ON >/dev/null
cmake --build build/portable -j"$jobs"
(cd build/portable && ctest --output-on-failure -L threads -j"$jobs")

echo "== Qt 6 build"
cmake -S . -B build/qt6 -DZANBASE_QT_MAJOR=6 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZANBASE_WARNINGS_AS_ERRORS=ON -DZANBASE_BUILD_BENCHMARKS=ON \
    -DZANBASE_OTHER_BUILD_DIR="$root/build/release" \
    -DZANBASE_OTHER_QT_PLUGIN="$root/build/release/tests/plugins/fixtures/versioned_v1.dll" >/dev/null
cmake --build build/qt6 -j"$jobs"
(cd build/qt6 && ctest --output-on-failure -j"$jobs")

echo "== Qt 6 sanitizer build (plug-ins and hot deploy)"
cmake -S . -B build/qt6-asan -DZANBASE_QT_MAJOR=6 -DCMAKE_BUILD_TYPE=Debug -DZANBASE_WARNINGS_AS_ERRORS=ON \
    -DZANBASE_ENABLE_SANITIZERS=ON >/dev/null
cmake --build build/qt6-asan -j"$jobs" --target tst_zanlibraryset tst_zandefaultloader tst_zanhotdeploystress tst_zanunload \
    tst_zantrust
(cd build/qt6-asan && ctest --output-on-failure -j"$jobs" -R '^(zanlibraryset|zandefaultloader|zanhotdeploystress|zanunload|zantrust)$')
