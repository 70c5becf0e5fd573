"""The running server with a third-party WebSocket client (python3-websockets): join over HTTP, upgrade with
that pid, start, steer, close cleanly, and come back at once with the same pid."""
import asyncio
import json
import re
import sys
import urllib.request

import websockets

from lib import PORT, Processes, env

BASE = f"http://127.0.0.1:{PORT}"
RECORD = re.compile(r"(-?\d+),(-?\d+),(-?\d+),(-?\d+),(\d+),(\d+),(\d+);")


def fail(msg):
    print(f"FAIL: {msg}", file=sys.stderr)
    sys.exit(1)


def get(path):
    with urllib.request.urlopen(BASE + path, timeout=10) as resp:
        return resp.status, resp.headers, resp.read().decode()


async def view(ws):
    """The next view message; "w" (level done) cannot come before the player has moved far."""
    msg = await asyncio.wait_for(ws.recv(), timeout=10)
    if not isinstance(msg, str) or len(msg) < 49:
        fail(f"not a view message: {msg!r}")
    records = msg[49:]
    if not re.fullmatch(f"(?:{RECORD.pattern})+", records):
        fail(f"view message records malformed: {records!r}")
    return msg[:49], [tuple(int(v) for v in m) for m in RECORD.findall(records)]


async def play(pid):
    async with websockets.connect(f"ws://127.0.0.1:{PORT}/?pid={pid}", open_timeout=10) as ws:
        await ws.send("s")
        window, records = await view(ws)
        if not all(" " <= c <= chr(32 + 31) for c in window):
            fail(f"window has bytes outside the cell range: {window!r}")
        own = records[0]
        if (own[4], own[5]) != ((pid >> 8) & 255, pid & 255):
            fail(f"first record is not the player's own: {own} for pid {pid}")
        await ws.send("r")
        # The press shows as the own record's x velocity within a few ticks.
        for _ in range(20):
            _, records = await view(ws)
            if records[0][2] == 2500:
                break
        else:
            fail(f"the r press never showed in the velocity: {records[0]}")
        await ws.close()
        if ws.close_code != 1000:
            fail(f"close handshake not answered with 1000 but {ws.close_code}")

    # The close frame let the player go at once: the same pid connects again without waiting.
    async with websockets.connect(f"ws://127.0.0.1:{PORT}/?pid={pid}", open_timeout=10) as ws:
        await ws.send("s")
        await view(ws)


def main():
    with Processes() as ps:
        ps.start([env("MAZE_SERVER"), "--port", str(PORT)])
        status, _, body = get("/stats")
        if status != 200 or json.loads(body) != {"nrooms": 7, "nonline": 0, "nvisitors": 0}:
            fail(f"stats: {status} {body!r}")

        status, headers, body = get("/?canijoinpls=5")
        m = re.fullmatch(r"Hello, (\d+)", body)
        if status != 200 or not m or headers["Content-length"] != str(len(body)):
            fail(f"join: {status} {body!r}")
        pid = int(m.group(1))
        if pid & 0xFFFF != 5:
            fail(f"pid {pid} does not carry the requested 5 in its low 16 bits")

        asyncio.run(play(pid))
        status, _, body = get("/stats")
        if json.loads(body)["nvisitors"] != 2:
            fail(f"stats after two upgrades: {body!r}")
    print("ok")


if __name__ == "__main__":
    main()
