#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes one target with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer:
#
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#
# TARGET is one of the fuzz targets of tests/fuzz (bus_url, config, host_lines, host_config,
# host_socket, hot_deploy). Builds it with clang in build/fuzz when needed, runs it for SECONDS from its
# seed corpus (tests/fuzz/corpus/TARGET) and the inputs of earlier runs (build/fuzz/corpus),
# then merges the inputs that reach new coverage into the seed corpus in the repo. A fault
# (a crash, a sanitizer report, a broken invariant, or a leak found when the whole corpus is
# run once more at the end) leaves its input in build/fuzz/artifacts/TARGET and fails the script; once the fault is
# fixed, copy the input into tests/fuzz/faults/TARGET, which the test command replays too.
#
# FUZZ_MINIMISE=1 rebuilds the seed corpus from scratch as the smallest set of inputs that
# keeps the edges covered by the old one and by the run (libFuzzer -set_cover_merge=1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 2 ]; then
    echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
    exit 2
fi
target=$1
seconds=$2
shift 2
"$root/scripts/deps.sh" clang-14 libclang-rt-14-dev

build="$root/build/fuzz"
if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DZANBASE_ENABLE_SANITIZERS=ON -DZANBASE_BUILD_FUZZERS=ON >/dev/null
fi
cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-4}" --target "fuzz_$target"

seeds="$root/tests/fuzz/corpus/$target"
work="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$seeds" "$work" "$artifacts"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"

cd "$build"
fuzzer="$build/tests/fuzz/fuzz_$target"
faults="$root/tests/fuzz/faults/$target"
# Leak reports need full stacks through Qt, which has no frame pointers, and slow unwinding on
# every allocation costs most of the speed. So the fuzzing itself runs with fast unwinding and
# without leak checks, and the whole corpus is then run once more with both (below).
status=0
ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=1:detect_leaks=0" "$fuzzer" -max_total_time="$seconds" -timeout=60 \
    -rss_limit_mb=4096 -artifact_prefix="$artifacts/" -print_final_stats=1 "$@" \
    "$work" "$seeds" || status=$?
echo "== leak check over the corpus"
inputs=("$work" "$seeds")
[ -d "$faults" ] && inputs+=("$faults")
"$fuzzer" -runs=0 -timeout=60 -rss_limit_mb=4096 -artifact_prefix="$artifacts/" "${inputs[@]}" || status=$?

# The repo keeps only inputs that reach new edges (hit counts and comparisons left out),
# chosen as a small set cover, so it stays small; the fuller corpus of the run stays in build/fuzz/corpus for the next one.
merge=(-set_cover_merge=1 -use_counters=0 -use_value_profile=0 -timeout=60 -rss_limit_mb=4096)
if [ "${FUZZ_MINIMISE:-0}" = 1 ]; then
    fresh=$(mktemp -d)
    ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=1:detect_leaks=0" "$fuzzer" "${merge[@]}" \
        "$fresh" "$seeds" "$work"
    rm -f "$seeds"/*
    cp "$fresh"/* "$seeds"/
    rm -rf "$fresh"
else
    ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=1:detect_leaks=0" "$fuzzer" "${merge[@]}" \
        "$seeds" "$work"
fi
exit $status
