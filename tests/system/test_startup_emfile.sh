#!/bin/bash
# Out of descriptors: more connections than the open-files limit must pause accepting, not end the game.
# Connections already accepted keep being served, and once descriptors are freed new ones are accepted.
set -u
. "$(dirname "$0")/lib.sh"

# Soft and hard limit both: the server may not raise it. A sanitizer build holds a few more descriptors.
(ulimit -n 64 && exec "$MAZE_SERVER" --port "$port") > "$work/server.out" 2> "$work/server.err" &
server=$!
pids+=("$server")
stats > /dev/null || fail "server not answering"

timeout 60 "$PY" - "$work/server.out" "$port" > "$work/client.out" 2>&1 <<'PYEOF' || fail "client: $(cat "$work/client.out")"
import socket, sys, time
log, port = sys.argv[1], int(sys.argv[2])
line = "Got an error 24 (Too many open files) on the listener. Pausing accepts for a second.\n"
socks = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(100)]
deadline = time.time() + 20
while line not in open(log).read():
    if time.time() > deadline:
        sys.exit("no pause line in the log")
    time.sleep(0.1)
# The first connection was accepted before the descriptors ran out; it is still served.
socks[0].sendall(b"GET /stats HTTP/1.1\r\n\r\n")
reply = socks[0].recv(4096)
if not reply.startswith(b"HTTP/1.1 200 OK\r\n") or b'"nrooms":7' not in reply:
    sys.exit("no stats reply while starved: %r" % reply)
for s in socks:
    s.close()
PYEOF

kill -0 "$server" 2>/dev/null || fail "server ended while out of descriptors"
body=$(stats) || fail "no new connection accepted after descriptors were freed"
case "$body" in *'"nrooms":7'*) ;; *) fail "stats after starvation: $body" ;; esac
grep -q "Shutting down" "$work/server.out" && fail "server shut down its listener"
kill -0 "$server" 2>/dev/null || fail "server ended"
echo "PASS"
