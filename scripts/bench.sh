#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks in a release build and runs each one; extra arguments go to every
# benchmark (for example --benchmark_repetitions=9 --benchmark_report_aggregates_only=true, or
# --benchmark_filter=...). Ends with one table: each measured benchmark beside its floor.
# Repetitions of all the benchmarks in a program run interleaved in random order, so a drift of
# the machine's speed during the run reaches a benchmark and its floor alike (the hot-deploy
# benchmark and its floor repeat ten times each even without --benchmark_repetitions).
# The examples are built too: the cluster bridge benchmark runs the example host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" python3
build="$root/build/bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZANBASE_BUILD_BENCHMARKS=ON \
    -DZANBASE_BUILD_TESTS=OFF -DZANBASE_BUILD_EXAMPLES=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
# Named lines are measured as most hosts run: without TZ in the environment.
unset TZ
results="$build/results"
rm -rf "$results" && mkdir -p "$results"
for bench in $(find "$build/bench" -type f -name 'bench_*' -perm -u+x | sort); do
    echo "== $(basename "$bench")"
    "$bench" --benchmark_enable_random_interleaving=true \
        --benchmark_out="$results/$(basename "$bench").json" --benchmark_out_format=json "$@"
done
echo "== floor, measured and ratio (medians when repeated)"
python3 "$root/scripts/benchtable.py" "$results"/*.json
