#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The second demonstration: the bus across machines, here two hosts on one machine. Starts
# a nats-server on a free loopback port, a host "serving" that loads the greeter and exports
# it to the cluster, and a host "calling" that imports it; then asks the calling host and
# prints its answers, which come from the serving host's greeter. Each host has a user of its
# own on the server, limited to its own subjects (docs/cluster.md, "Security"), so a third
# host given the calling host's credentials cannot answer in the serving host's name.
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

# The passwords are made for this run and written only into files of a folder only this
# user can read (mktemp makes it so; the umask keeps each file so too).
umask 077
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
password() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }
serving_password=$(password)
calling_password=$(password)

# Each host's user may take only the requests meant for it (its exported names in their
# queue groups, its node subject) and its own replies, and send only the requests it makes
# and replies: the configuration docs/cluster.md shows under "Security".
cat >server.conf <<CONF
authorization {
  users = [
    {user: serving, password: "$serving_password", permissions: {
      publish: {deny: [">"]}
      subscribe: {allow: ["zan.greeter zan.greeter", "zan.node.serving"]}
      allow_responses: true
    }}
    {user: calling, password: "$calling_password", permissions: {
      publish: {allow: ["zan.greeter", "zan.inventory", "zan.node.serving"]}
      subscribe: {allow: ["zan.node.calling", "_INBOX.calling.>"]}
      allow_responses: true
    }}
  ]
}
CONF

say "Starting nats-server on 127.0.0.1 (a free port), a user for each host"
"$server_program" -a 127.0.0.1 -p -1 -c server.conf >server.log 2>&1 &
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
config() { # NAME LOAD-LIST USER PASSWORD NATS-KEYS
    mkdir -p "$work/$1/deployed"
    cat >"$work/$1/host.json" <<JSON
{
    "logger": {"info": 1, "warning": 1, "critical": 1},
    "loader": {
        "deployed": "$work/$1/deployed",
        "add-library-path": ["$build/plugins", "$build/examples/plugins/greeter/v1"],
        "load-list": $2
    },
    "nats": {"servers": ["nats://127.0.0.1:$port"], "node": "$1", "user": "$3", "password": "$4", $5}
}
JSON
}
config serving '["greeter", "zannats"]' serving "$serving_password" '"export": ["greeter"]'
config calling '["zannats"]' calling "$calling_password" '"import": ["greeter", "inventory"], "timeout": 1000'
config impostor '["greeter", "zannats"]' calling "$calling_password" '"export": ["greeter"]'

# waitfor FILE TEXT: waits (at most 5 s) until the log file has the text.
waitfor() {
    for _ in $(seq 100); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

say "Starting the host \"serving\" (exports the greeter)"
"$build/examples/host/zanhost" --config serving/host.json --log serving.log </dev/null >/dev/null 2>&1 &
pids+=($!)
say "Starting the host \"calling\" (imports the greeter)"
mkfifo requests
"$build/examples/host/zanhost" --config calling/host.json --log calling.log <requests >answers 2>/dev/null &
pids+=($!)
exec 3>requests
waitfor serving.log "node serving exports" && waitfor calling.log "zanhost: running"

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

say "A host with the calling host's credentials offers a greeter too: the server refuses it"
"$build/examples/host/zanhost" --config impostor/host.json --log impostor.log </dev/null >/dev/null 2>&1 &
pids+=($!)
waitfor impostor.log "server refused" || true
grep -h "server refused" impostor.log | sed 's/^/    /'
say "Twenty ticks through the calling host, all counted by the serving host's greeter"
for _ in $(seq 20); do ask '//greeter/tick' >/dev/null; done
ask '//node/serving/greeter/hello'

say "The hosts' bridge log lines"
grep -h zannats serving.log calling.log | sed 's/^/    /'
