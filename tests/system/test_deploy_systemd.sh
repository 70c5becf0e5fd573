#!/usr/bin/env bash
# The systemd unit as systemd itself reads it (systemd-analyze verify: no unknown key, no bad value, the
# binary there), with a stop timeout above the longest drain the default allows, and the server started as
# the unit starts it: the port from the instance name, the options from its environment files.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
unit=$MAZE_SOURCE_DIR/deploy/systemd/maze-server@.service
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze on this machine"; exit 0; }

# The unit as installed, with this build's binary where the unit expects /usr/local/bin/maze-server.
mkdir -p "$work/units"
sed "s|/usr/local/bin/maze-server|$MAZE_SERVER|" "$unit" >"$work/units/maze-server@$port.service"
systemd-analyze verify "$work/units/maze-server@$port.service" >"$work/verify.out" 2>&1 ||
    fail "systemd-analyze verify refused the unit"
[ ! -s "$work/verify.out" ] || fail "systemd-analyze verify had words about the unit: $(cat "$work/verify.out")"

# A unit with a fault is refused the same way: the check above would see one.
sed 's/^RestartSec=/RestartSecs=/' "$work/units/maze-server@$port.service" >"$work/units/bad@$port.service"
systemd-analyze verify "$work/units/bad@$port.service" >"$work/bad.out" 2>&1
grep -q "Unknown key 'RestartSecs'" "$work/bad.out" || fail "a misspelt key went unnoticed: $(cat "$work/bad.out")"

# systemd kills what has not stopped by TimeoutStopSec: it must outlast the default drain and its close.
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
drain=$("$MAZE_SERVER" --help | sed -n 's/.*wait at most S seconds (default \([0-9]*\)).*/\1/p')
[ -n "$stop" ] && [ -n "$drain" ] && [ "$stop" -ge $((drain + 10)) ] ||
    fail "TimeoutStopSec '$stop' is not well above the default drain of '$drain' s"
for key in Restart=on-failure LimitNOFILE= NoNewPrivileges=yes ProtectSystem=strict DynamicUser=yes; do
    grep -q "^$key" "$unit" || fail "the unit has no $key"
done

# The process as the unit runs it: ExecStart's arguments with the instance's port, the environment from the
# example files (MAZE_QUIET=1 among them) and this port's file.
exec_start=$(sed -n 's/^ExecStart=//p' "$work/units/maze-server@$port.service")
cp "$MAZE_SOURCE_DIR/deploy/systemd/common.env.example" "$work/common.env"
echo "MAZE_METRICS=127.0.0.1:$((port + 1))" >"$work/$port.env"
(set -a; . "$work/common.env"; . "$work/$port.env"; exec ${exec_start//%i/$port}) >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
within 20 listening "$port" || fail "the server did not listen on port $port"
ready=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$((port + 1))/readyz")
[ "$ready" = "ready
 200" ] || fail "/readyz answered '$ready'"
grep -q "^maze-server .* on port $port, alone$" "$work/server.err" || fail "no start-up line on standard error"
curl -s -o /dev/null "http://127.0.0.1:$port/stats"
kill "${pids[0]}"
wait "${pids[0]}"
[ ! -s "$work/server.out" ] || fail "MAZE_QUIET=1 from the environment file still logged: $(cat "$work/server.out")"
echo ok
