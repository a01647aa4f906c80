#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The second demonstration: the bus across machines, here two hosts on one machine. Starts
# a nats-server on a free loopback port, a host "serving" that loads the greeter and exports
# it to the cluster, and a host "calling" that imports it; then asks the calling host and
# prints its answers, which come from the serving host's greeter.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build/release"

say() { printf '\n==> %s\n' "$*"; }

server_program=$(command -v nats-server || true)
[ -n "$server_program" ] || [ ! -x /usr/sbin/nats-server ] || server_program=/usr/sbin/nats-server
if [ -z "$server_program" ]; then
    echo "nats-server is not installed" >&2
    exit 1
fi

say "Building zanhost, the greeter and the cluster bridge zannats.dll"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target zanhost greeter_v1 zannats >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
    exec 3>&- 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

say "Starting nats-server on 127.0.0.1 (a free port)"
"$server_program" -a 127.0.0.1 -p -1 >server.log 2>&1 &
pids+=($!)
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/.*Listening for client connections on 127\.0\.0\.1:\([0-9]*\).*/\1/p' server.log)
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || { cat server.log; exit 1; }
printf '    nats://127.0.0.1:%s\n' "$port"

# One configuration per host: the greeter and the bridge come from the build tree through
# the loader's "add-library-path", without copying.
config() { # NAME LOAD-LIST NATS-KEYS
    mkdir -p "$work/$1/deployed"
    cat >"$work/$1/host.json" <<JSON
{
    "logger": {"info": 1, "warning": 1, "critical": 1},
    "loader": {
        "deployed": "$work/$1/deployed",
        "add-library-path": ["$build/plugins", "$build/examples/plugins/greeter/v1"],
        "load-list": $2
    },
    "nats": {"servers": ["nats://127.0.0.1:$port"], "node": "$1", $3}
}
JSON
}
config serving '["greeter", "zannats"]' '"export": ["greeter"]'
config calling '["zannats"]' '"import": ["greeter", "inventory"], "timeout": 1000'

say "Starting the host \"serving\" (exports the greeter)"
"$build/examples/host/zanhost" --config serving/host.json --log serving.log </dev/null >/dev/null 2>&1 &
pids+=($!)
say "Starting the host \"calling\" (imports the greeter)"
mkfifo requests
"$build/examples/host/zanhost" --config calling/host.json --log calling.log <requests >answers 2>/dev/null &
pids+=($!)
exec 3>requests

for _ in $(seq 100); do
    grep -q "node serving exports" serving.log 2>/dev/null && grep -q "zanhost: running" calling.log 2>/dev/null && break
    sleep 0.05
done

# ask LINE: sends one request line and prints the answer line it gets.
. "$root/scripts/ask.sh"

say "Asking the calling host for the greeter, which the serving host answers"
ask '//greeter/hello {"name": "cluster"}'
say "Asking the serving node by name"
ask '//node/serving/greeter/hello {"name": "operator"}'
say "A name the serving node does not export"
ask '//node/serving/zanscheduler/printd'
say "A name nobody exports"
ask '//inventory/items'

say "The hosts' bridge log lines"
grep -h zannats serving.log calling.log | sed 's/^/    /'
