#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: builds the example host and its greeter plug-in, then runs a short
# demonstration with real files in a scratch folder: version 1 of the greeter answers, version
# 2 is dropped into the hot-deploy folder and answers from the same running host, the
# scheduler reports its status, the control socket answers a diagnostics request and
# changes a logger's mask live, requests nothing handled say why, and SIGTERM stops the host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
# ZANBASE_QT_MAJOR=6 runs the same demonstration on Qt 6.
qt_major=${ZANBASE_QT_MAJOR:-5}
build="$root/build/release"
[ "$qt_major" = 5 ] || build="$root/build/qt$qt_major"

say() { printf '\n==> %s\n' "$*"; }

say "Building zanhost and the greeter plug-in (two versions)"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANBASE_QT_MAJOR="$qt_major" >/dev/null
cmake --build "$build" -j"$(nproc)" --target zanhost greeter_v1 greeter_v2 >/dev/null

# examples/host.json names its folders relative to the host's own folder, as the loader
# resolves them: start with a deployed folder holding greeter version 1 only.
bin="$build/examples/host"
rm -rf "$bin/deployed" "$bin/hot-deploy"
mkdir -p "$bin/deployed" "$bin/hot-deploy"
cp "$build/examples/plugins/greeter/v1/greeter.dll" "$bin/deployed/greeter.dll"

work=$(mktemp -d)
host_pid=""
cleanup() {
    [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
    exec 3>&- 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/requests"

say "Starting zanhost on examples/host.json ($bin/deployed holds greeter version 1)"
cd "$work"
"$bin/zanhost" --config "$root/examples/host.json" --log zanhost.log --control control.sock \
    <requests >answers 2>/dev/null &
host_pid=$!
exec 3>requests

# ask LINE: sends one request line and prints the answer line it gets.
. "$root/scripts/ask.sh"

# One request through the host's control socket, as an operator's tool sends it.
control() {
    printf '    $ zanhost --connect control.sock %s%s\n' "$1" "${2:+ '$2'}"
    printf '    %s\n' "$("$bin/zanhost" --connect control.sock "$@" || true)"
}

sleep 1
say "Asking the greeter"
ask '//greeter/hello {"name": "demo"}'

say "Dropping greeter version 2 into hot-deploy/ while the host runs"
cp "$build/examples/plugins/greeter/v2/greeter.dll" "$bin/hot-deploy/greeter.dll.part"
mv "$bin/hot-deploy/greeter.dll.part" "$bin/hot-deploy/greeter.dll"
sleep 1.5
printf '    deployed/ now holds: %s\n' "$(ls "$bin/deployed" | tr '\n' ' ')"

say "Asking the greeter again (same process, pid $host_pid)"
ask '//greeter/hello {"name": "demo"}'

say "Waiting while the scheduler ticks the greeter every second"
sleep 3
ask '//greeter/hello'

say "The scheduler's status"
ask '//ZanScheduler/printd'

say "Diagnostics through the control socket: the greeter's versions"
control //zanbase/plugins

say "A live mask change: the logger \"zanbase\" also traces bus requests (bit 8)"
control //zanbase/loggers/set '{"name": "zanbase", "level": 8, "on": true}'
ask '//greeter/hello'

say "Requests nothing handled say why: nothing bound there, or the subscriber did not handle it"
ask '//counter/get'
ask '//greeter/nothing'

say "A malformed request line"
ask 'not-a-url {'

say "Stopping zanhost with SIGTERM"
kill -TERM "$host_pid"
status=0
wait "$host_pid" || status=$?
host_pid=""
printf '    exit status: %s\n' "$status"

say "The host's log (named lines of the library and the greeter)"
grep -E 'loaded|unloaded|hand-over|hot-deploy|greeter/hello|\(\+\)|scheduled|mask changed|stopping' zanhost.log | sed 's/^/    /' | head -n 30
exit "$status"
