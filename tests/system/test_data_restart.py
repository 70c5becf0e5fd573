"""maze-server --data survives SIGKILL: three players join and the server is killed; one of them is then
put at level 2 in the file, as the server writes a level change; a server started on the same file answers
stats, takes the three pids, puts the moved player into the level-2 maze and shows every player the same maze
cells as before the kill. (That the server itself stores a level change, at the end of the loop turn of the
tick that made it, is tested in the unit tests of persist.cpp; the joins that SIGKILL must not lose, under a
flood, in test_data_flood.sh.)"""
import asyncio
import os
import sqlite3
import sys
import tempfile
import urllib.request

import websockets

from lib import PORT, Processes, env, stop

BASE = f"http://127.0.0.1:{PORT}"


def fail(msg):
    print(f"FAIL: {msg}", file=sys.stderr)
    sys.exit(1)


def get(path):
    with urllib.request.urlopen(BASE + path, timeout=10) as resp:
        return resp.read().decode()


def join(n):
    body = get(f"/join?canijoinpls={n}")
    if not body.startswith("Hello, "):
        fail(f"join: {body!r}")
    return int(body[len("Hello, "):])


async def windows(pid, count=3):
    """Upgrades pid, starts, and returns the maze windows of its first view messages."""
    async with websockets.connect(f"ws://127.0.0.1:{PORT}/?pid={pid}", open_timeout=10, ping_interval=None) as ws:
        await ws.send("s")
        seen = []
        while len(seen) < count:
            msg = await asyncio.wait_for(ws.recv(), timeout=10)
            if not isinstance(msg, str) or len(msg) < 49:
                fail(f"pid {pid}: not a view message: {msg!r}")
            own = msg[49:].split(";", 1)[0].split(",")
            if int(own[4]) * 256 + int(own[5]) != pid & 0xFFFF:
                fail(f"pid {pid}: the own record is another player's: {msg[49:]!r}")
            seen.append(msg[:49])
        return seen


def windows_of(rooms):
    """Every 7x7 window of the stored mazes (places outside a maze are spaces), with the levels that have it."""
    found = {}
    for level, (width, cells) in rooms.items():
        for py in range(width):
            for px in range(width):
                text = "".join(
                    chr(cells[row * width + col] + 32) if 0 <= col < width and 0 <= row < width else " "
                    for row in range(py - 3, py + 4) for col in range(px - 3, px + 4))
                found.setdefault(text, set()).add(level)
    return found


def main():
    server = env("MAZE_SERVER")
    with tempfile.TemporaryDirectory() as scratch, Processes() as ps:
        db = os.path.join(scratch, "game.db")
        proc = ps.start([server, "--port", str(PORT), "--data", db])
        a, b, c = join(1), join(2), join(3)
        before = {a: asyncio.run(windows(a)), c: asyncio.run(windows(c))}
        stop(proc, kill=True)

        con = sqlite3.connect(db)
        rooms = {level: (width, cells) for level, width, cells in con.execute("SELECT level, width, cells FROM rooms")}
        con.execute("INSERT INTO levels (pid, xp) VALUES (?, 2)", (b,))
        con.commit()
        con.close()
        if sorted((level, width) for level, (width, _) in rooms.items()) != list(
                enumerate([10, 16, 21, 25, 30, 35, 40])):
            fail(f"stored campaign: {sorted((lv, w) for lv, (w, _) in rooms.items())}")
        levels_showing = windows_of(rooms)
        want = {a: {0}, b: {2}, c: {0}}
        for pid, seen in before.items():
            for window in seen:
                if levels_showing.get(window, set()) != want[pid]:
                    fail(f"before the kill pid {pid} saw {window!r}, which is not in the stored level {want[pid]}")

        ps.start([server, "--port", str(PORT), "--data", db])
        body = get("/stats")
        if body != '{"nrooms":7,"nonline":0,"nvisitors":0}':
            fail(f"stats after the restart: {body!r}")
        for pid in (a, b, c):
            for window in asyncio.run(windows(pid)):
                if levels_showing.get(window, set()) != want[pid]:
                    fail(f"after the restart pid {pid} sees {window!r}, not a window of level {want[pid]}")
        if get("/stats") != '{"nrooms":7,"nonline":0,"nvisitors":3}':
            fail("the three upgrades are not counted")
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
