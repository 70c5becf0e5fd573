"""maze-server --data survives SIGKILL: three players join, maze-bot takes one of them through two levels,
the server is killed, and a server started on the same file answers stats, takes the three pids, puts the
moved player into the level-2 maze and shows every player the same maze cells as before the kill."""
import asyncio
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

import websockets

PORT = 50300
BASE = f"http://127.0.0.1:{PORT}"


def fail(msg):
    print(f"FAIL: {msg}", file=sys.stderr)
    sys.exit(1)


def start(server, db, logpath):
    # The port lies in the range the kernel hands out to outgoing connections, so a busy machine may hold it
    # for a moment: a start that fails only for the port is tried again.
    for _ in range(50):
        with open(logpath, "ab") as log:
            proc = subprocess.Popen([server, "--port", str(PORT), "--data", db], stdout=log, stderr=log)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", PORT), timeout=1):
                    return proc
            except OSError:
                time.sleep(0.05)
        if proc.poll() is None:
            fail(f"server did not listen on port {PORT}")
        with open(logpath, "rb") as log:
            if not log.read().endswith(b"Couldn't create listener. Exiting.\n"):
                fail(f"server exited at start with status {proc.returncode}")
        time.sleep(0.2)
    fail(f"port {PORT} stayed taken")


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


def levels_showing(window, rooms):
    """The levels whose maze has this 7x7 window somewhere (places outside the maze are spaces)."""
    found = set()
    for level, (width, cells) in rooms.items():
        for py in range(width):
            for px in range(width):
                text = "".join(
                    chr(cells[row * width + col] + 32) if 0 <= col < width and 0 <= row < width else " "
                    for row in range(py - 3, py + 4) for col in range(px - 3, px + 4))
                if text == window:
                    found.add(level)
    return found


def stored_rooms(db, scratch):
    """The campaign as the killed server left it on disk, read from a copy so the file itself is untouched."""
    for suffix in ("", "-wal"):
        if os.path.exists(db + suffix):
            shutil.copy(db + suffix, os.path.join(scratch, "copy.db" + suffix))
    con = sqlite3.connect(os.path.join(scratch, "copy.db"))
    rooms = {level: (width, cells) for level, width, cells in con.execute("SELECT level, width, cells FROM rooms")}
    con.close()
    return rooms


def main():
    server, bot = os.environ.get("MAZE_SERVER"), os.environ.get("MAZE_BOT")
    if not server or not bot:
        print("usage: MAZE_SERVER=... MAZE_BOT=... python3 test_data_restart.py", file=sys.stderr)
        return 2
    scratch = tempfile.mkdtemp()
    db = os.path.join(scratch, "game.db")
    log = os.path.join(scratch, "server.log")
    proc = None
    try:
        proc = start(server, db, log)
        a, b, c = join(1), join(2), join(3)
        before = {a: asyncio.run(windows(a)), c: asyncio.run(windows(c))}
        played = subprocess.run([bot, "play", "--port", str(PORT), "--pid", str(b), "--levels", "2",
                                 "--timeout", "240"], capture_output=True, text=True, timeout=560)
        if played.returncode != 0:
            fail(f"maze-bot did not take pid {b} through two levels:\n{played.stdout}{played.stderr}")
        before[b] = asyncio.run(windows(b))

        proc.kill()
        proc.wait()
        rooms = stored_rooms(db, scratch)
        if sorted((level, width) for level, (width, _) in rooms.items()) != list(
                enumerate([10, 16, 21, 25, 30, 35, 40])):
            fail(f"stored campaign: {sorted((lv, w) for lv, (w, _) in rooms.items())}")
        want = {a: {0}, b: {2}, c: {0}}
        for pid, seen in before.items():
            for window in seen:
                if levels_showing(window, rooms) != want[pid]:
                    fail(f"before the kill pid {pid} saw {window!r}, which is not in the stored level {want[pid]}")

        proc = start(server, db, log)
        body = get("/stats")
        if body != '{"nrooms":7,"nonline":0,"nvisitors":0}':
            fail(f"stats after the restart: {body!r}")
        for pid in (a, b, c):
            for window in asyncio.run(windows(pid)):
                if levels_showing(window, rooms) != want[pid]:
                    fail(f"after the restart pid {pid} sees {window!r}, not a window of level {want[pid]}")
        if get("/stats") != '{"nrooms":7,"nonline":0,"nvisitors":3}':
            fail("the three upgrades are not counted")
    except BaseException:
        with open(log, "rb") as f:
            sys.stderr.write(f.read()[-3000:].decode(errors="replace"))
        raise
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
