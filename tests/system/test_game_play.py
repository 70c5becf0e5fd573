"""A scripted client plays against the real binary: join, upgrade, start, then view messages about every
100 ms, and a key press followed by its release moves the player by about speed x time held."""
import asyncio
import socket
import statistics
import sys
import time

import websockets

from lib import PORT, Processes, env

SPEED = 2500  # thousandths of a cell per second
CELL_UP, CELL_RIGHT, CELL_DOWN, CELL_LEFT, CELL_EXIT = 1, 2, 4, 8, 16


def join():
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
        s.sendall(b"GET /?canijoinpls=77 HTTP/1.1\r\nHost: localhost\r\n\r\n")
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    body = reply.split(b"\r\n\r\n", 1)[1].decode()
    assert body.startswith("Hello, "), reply
    return int(body[len("Hello, "):])


def parse(msg):
    """The centre cell byte, its neighbours' bytes and the own record's fields."""
    assert len(msg) >= 49 + 20, msg
    window = msg[:49]
    cell = lambda i, j: ord(window[(j + 3) * 7 + (i + 3)]) - 32  # noqa: E731
    own = [int(f) for f in msg[49:].split(";", 1)[0].split(",")]
    assert len(own) == 7, msg
    return cell, own


async def play(pid):
    uri = f"ws://127.0.0.1:{PORT}/?pid={pid}"
    # No keepalive pings of our own: their payload's first byte would be taken as a key command.
    async with websockets.connect(uri, ping_interval=None, compression=None, max_size=None) as ws:
        await ws.send("s")
        arrivals, msgs = [], []
        end = time.monotonic() + 1.5
        while time.monotonic() < end:
            msg = await asyncio.wait_for(ws.recv(), timeout=2)
            arrivals.append(time.monotonic())
            msgs.append(msg)
        assert 5 <= len(msgs) <= 40, f"{len(msgs)} view messages in 1.5 s"
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        assert 0.04 <= statistics.median(gaps) <= 0.3, f"median gap {statistics.median(gaps):.3f} s"
        for m in msgs:
            assert isinstance(m, str) and len(m) >= 69, m

        cell, own = parse(msgs[-1])
        assert own[2:4] == [0, 0] and own[6] == 0, own
        assert own[4] * 256 + own[5] == pid & 0xFFFF, own
        centre = cell(0, 0)
        assert not centre & CELL_EXIT, "spawned in the exit cell"
        # A direction whose passage is open and whose neighbour is not the exit (that would send us back).
        moves = [("r", "R", CELL_RIGHT, (1, 0)), ("l", "L", CELL_LEFT, (-1, 0)),
                 ("u", "U", CELL_UP, (0, 1)), ("d", "D", CELL_DOWN, (0, -1))]
        press, release, axis, sign = next(
            ((p, r, 0 if d[0] else 1, d[0] or d[1]) for p, r, bit, d in moves
             if centre & bit and not cell(*d) & CELL_EXIT), (None, None, None, None))
        assert press is not None, f"cell {centre} has no usable passage"

        before = own[axis]
        await ws.send(press)
        held_from = time.monotonic()
        await asyncio.sleep(0.2)
        await ws.send(release)
        held = time.monotonic() - held_from
        for _ in range(4):  # a few ticks: the release has certainly been applied by then
            _, own = parse(await asyncio.wait_for(ws.recv(), timeout=2))
        assert own[2:4] == [0, 0], f"still moving after the release: {own}"
        # Positions are within the own cell (3000 to 3999): one crossing into the neighbour is taken modulo.
        moved = (sign * (own[axis] - before)) % 1000
        expected = SPEED * held
        assert expected - 300 <= moved <= expected + 400, f"moved {moved} for {held:.3f} s with '{press}'"

        _, still = parse(await asyncio.wait_for(ws.recv(), timeout=2))
        assert still[:2] == own[:2], f"moved after the release: {own} then {still}"


def main():
    with Processes() as ps:
        proc = ps.start([env("MAZE_SERVER"), "--port", str(PORT)])
        asyncio.run(play(join()))
        assert proc.poll() is None, "server ended during the game"
    print("game play ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
