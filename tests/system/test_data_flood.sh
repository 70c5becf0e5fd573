#!/bin/bash
# maze-server --data under a join flood, killed with SIGKILL in the middle of it: a server started on the
# same file takes an upgrade from every pid that got its "Hello" before the kill.
set -u
. "$(dirname "$0")/lib.sh"
: "${MAZE_BUILD_DIR:?MAZE_BUILD_DIR must name the build folder (join-flood)}"
flood=$MAZE_BUILD_DIR/join-flood
start first --data "$work/game.db" || fail "server did not start"

"$flood" --port $port --conns 64 --seconds 60 --pids "$work/acked" > "$work/flood.out" 2> "$work/flood.err" &
flooder=$!
pids+=("$flooder")
# Kill once a good number of joins are answered, while the flood goes on. join-flood writes the answered
# pids through its stdio buffer: the file holds at most as many as were answered.
answered() { [ -f "$work/acked" ] && [ "$(wc -l < "$work/acked")" -ge 2000 ]; }
within 30 answered
stop "$server" KILL
wait "$flooder" || fail "join-flood: $(cat "$work/flood.out" "$work/flood.err")"
grep -q 'the server went away' "$work/flood.out" || fail "the flood ended before the kill: $(cat "$work/flood.out")"
acked=$(wc -l < "$work/acked")
[ "$acked" -ge 2000 ] || fail "only $acked joins answered before the kill"

start second --data "$work/game.db" || fail "the server did not start again"

# Every answered pid upgrades: "101 Switching Protocols", not "Someone is messing with pid" and a close.
"$PY" - "$work/acked" $port > "$work/upgrades.out" 2>&1 <<'PY' || fail "upgrades: $(cat "$work/upgrades.out")"
import asyncio, sys

pids = [int(line) for line in open(sys.argv[1])]
port = int(sys.argv[2])
refused = []

async def upgrade(pid, gate):
    async with gate:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write((f"GET /?pid={pid} HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        except (asyncio.IncompleteReadError, asyncio.TimeoutError):
            head = b""
        if not head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"):
            refused.append(pid)
        writer.close()

async def main():
    gate = asyncio.Semaphore(32)
    await asyncio.gather(*(upgrade(pid, gate) for pid in pids))

asyncio.run(main())
print(f"{len(pids)} pids, {len(refused)} refused: {refused[:10]}")
sys.exit(1 if refused else 0)
PY
echo "PASS: $acked answered joins, every one upgraded after the kill"
