#!/usr/bin/env bash
# Builds the example host and runs it with the example configuration. Extra arguments go
# to the host (for example: --invoke //ZanScheduler/printd).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
cd "$root"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target zanhost
exec build/release/examples/host/zanhost --config examples/host/zanhost.json "$@"
