#!/bin/bash
# The real binary at start-up: refusing to run without its IPv4 port, serving on both loopback addresses,
# and the process settings that keep a vanished peer or a low descriptor limit from ending the game.
set -u
. "$(dirname "$0")/lib.sh"

# 1. The port already taken on IPv4. The holder reuses the address, as the server does; a listening socket
# still blocks it.
"$PY" -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen()
print("ready", flush=True)
time.sleep(60)' "$port" > "$work/holder.out" 2>&1 &
holder=$!
pids+=("$holder")
within 10 grep -q ready "$work/holder.out" || fail "could not take port $port for the test"

timeout 30 "$MAZE_SERVER" --port "$port" > "$work/taken.out" 2> "$work/taken.err"
status=$?
[ "$status" -eq 1 ] || fail "exit status $status with the port taken, expected 1"
cmp -s "$work/taken.out" <(printf "Couldn't create listener. Exiting.\n") || fail "wrong output with the port taken"
stop "$holder"

# 2. A normal start. SIGPIPE is reset to its default and only the soft descriptor limit is lowered, so
# the server has to ignore the one and raise the other itself.
env --default-signal=PIPE bash -c 'ulimit -S -n 256 && exec "$0" --port "$1"' "$MAZE_SERVER" "$port" \
    > "$work/run.out" 2> "$work/run.err" &
server=$!
pids+=("$server")

expected='{"nrooms":7,"nonline":0,"nvisitors":0}'
body=$(stats "http://127.0.0.1:$port/stats") || fail "no stats reply on 127.0.0.1"
[ "$body" = "$expected" ] || fail "stats on 127.0.0.1: $body"

if "$PY" -c 'import socket; socket.socket(socket.AF_INET6).bind(("::1", 0))' 2>/dev/null; then
    body=$(stats "http://[::1]:$port/stats") || fail "no stats reply on ::1"
    [ "$body" = "$expected" ] || fail "stats on ::1: $body"
    # Both listeners share the port only if the IPv6 one is IPv6-only.
    grep -q "Couldn't listen ipv6" "$work/run.out" && fail "IPv6 listener missing on a host with IPv6"
else
    echo "no IPv6 on this host: checking the fallback line"
    grep -qFx "Couldn't listen ipv6. Moving on..." "$work/run.out" || fail "no IPv6 fallback line"
fi

sigign=$(awk '/^SigIgn:/ {print $2}' "/proc/$server/status")
(( (0x$sigign >> 12) & 1 )) || fail "SIGPIPE is not ignored (SigIgn $sigign)"
read -r soft hard < <(awk '/^Max open files/ {print $4, $5}' "/proc/$server/limits")
[ "$soft" = "$hard" ] || fail "open-files soft limit $soft not raised to the hard limit $hard"

kill -0 "$server" 2>/dev/null || fail "server ended"
echo "PASS"
