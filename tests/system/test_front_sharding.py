"""Three server processes behind the nginx front that deploy/nginx/render.sh writes: players join through the
front with different numbers and land on every process; one process is killed, its players join again
through the front with the same numbers and play on in the others, while the players already there see no
gap in their view messages; the stats through the front with n= come from the process a number is on.
The servers listen on this test's first three ports, the front on the fourth, and a server outside the
front on the fifth: its player's gaps say how late this machine delivers view messages anyway."""
import asyncio
import os
import re
import subprocess
import sys
import time

import websockets
from websockets.exceptions import ConnectionClosed, InvalidHandshake

import lib
from lib import PORT, env, fail, start, stop

NSERVERS = 3
# An odd number of players, so the two survivors can never report the same counters.
NUMBERS = range(1, 46)
MAX_GAP = 0.3  # seconds between view messages a player may notice
TICK = 0.1  # seconds between view messages
WAIT = 60  # seconds any one step may take before the test gives up: a hang, not a speed check

# The 7x7 window, then the player's own record (its fields 5 and 6 are the low two bytes of its pid), then
# those of the others nearby.
VIEW = re.compile(r"[ -?]{49}-?\d+,-?\d+,-?\d+,-?\d+,(\d+),(\d+),\d+;(?:-?\d+,-?\d+,-?\d+,-?\d+,\d+,\d+,\d+;)*")
TASKS = []  # the players' tasks: an error in one ends the test at the next wait


async def until(what, cond):
    await lib.until(what, cond, WAIT, TASKS)


async def http_get(port, target):
    """(status, body) of one GET, on the event loop so that no player's receive time waits for it."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    reply = await asyncio.wait_for(reader.read(), WAIT)
    writer.close()
    head, _, body = reply.decode("latin1").partition("\r\n\r\n")
    m = re.match(r"HTTP/1\.1 (\d+) ", head)
    if not m:
        fail(f"GET {target} on port {port}: no HTTP reply: {reply!r}")
    return int(m.group(1)), body


class Stack:
    """The server processes and nginx in front of them."""

    def __init__(self, server, rundir):
        self.server, self.rundir = server, rundir
        self.servers = {}  # port -> Popen
        self.nginx = None
        self.front = PORT + NSERVERS
        self.control = PORT + NSERVERS + 1  # a server of its own, outside the front
        self.control_proc = None
        self.logs = []

    def _start(self, cmd, port, name):
        log = os.path.join(self.rundir, name)
        self.logs.append(log)
        with open(log, "w") as out:
            return start(cmd, port, out, WAIT)

    def _start_server(self, port):
        self.servers[port] = self._start([self.server, "--port", str(port)], port, f"server-{port}.log")

    def start(self):
        for port in range(PORT, PORT + NSERVERS):
            self._start_server(port)
        backends = ",".join(f"127.0.0.1:{p}" for p in self.servers)
        render = os.path.join(env("MAZE_SOURCE_DIR"), "deploy/nginx/render.sh")
        conf = os.path.join(self.rundir, "nginx.conf")
        # Loopback trusted: this test's joins would pass the per-address limit many times over.
        subprocess.run([render, "--backends", backends, "--trusted", "127.0.0.1", self.rundir, str(self.front)],
                       check=True)
        self.nginx = self._start(["nginx", "-p", self.rundir, "-c", conf, "-e", "stderr", "-g", "daemon off;"],
                                 self.front, "nginx.log")
        self.control_proc = self._start([self.server, "--port", str(self.control)], self.control, "control.log")

    def kill(self, port):
        stop(self.servers.pop(port), kill=True)

    def restart(self, port):
        """A server again on a port it had."""
        self._start_server(port)

    def stop(self):
        for proc in [*self.servers.values(), self.nginx, self.control_proc]:
            stop(proc)

    def dump(self):
        for log in [*self.logs, os.path.join(self.rundir, "error.log")]:
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    lines = f.readlines()
                print(f"--- {log} (last 20 lines)\n{''.join(lines[-20:])}", file=sys.stderr)


class Player:
    """One player through the front. Keeps the receive time of every view message; when its connection
    closes, tries its old pid once (refused: no process knows it), then joins again with the same number."""

    def __init__(self, front, n):
        self.front, self.n = front, n
        self.times = []
        self.pids = []
        self.old_pid_status = None  # the front's answer to the old pid after the move
        self.closed = asyncio.Event()

    async def join(self):
        status, body = await http_get(self.front, f"/join?canijoinpls={self.n}")
        m = re.fullmatch(r"Hello, (\d+)", body)
        if status != 200 or not m:
            fail(f"player {self.n}: join answered {status} {body!r}")
        self.pids.append(int(m.group(1)))

    def connect(self, pid, with_n=True):
        target = f"/ws?pid={pid}&n={self.n}" if with_n else f"/ws?pid={pid}"
        # No keepalive pings of our own: their payload's first byte would be taken as a key command.
        return websockets.connect(f"ws://127.0.0.1:{self.front}{target}", open_timeout=WAIT,
                                  ping_interval=None, compression=None, max_size=None)

    def check(self, msg):
        m = VIEW.fullmatch(msg)
        if not m:
            fail(f"player {self.n}: not a view message: {msg!r}")
        pid = self.pids[-1]
        if (int(m.group(1)), int(m.group(2))) != ((pid >> 8) & 255, pid & 255):
            fail(f"player {self.n}: own record {msg[49:].split(';')[0]} is not pid {pid}")

    async def play(self, ws):
        await ws.send("s")
        async for msg in ws:
            if isinstance(msg, str):
                self.times.append(time.monotonic())
                self.check(msg)

    async def run(self):
        await self.join()
        async with self.connect(self.pids[-1]) as ws:
            try:
                await self.play(ws)
            except ConnectionClosed:
                pass
        self.closed.set()
        self.times = []  # gaps are checked on the players that were never moved
        try:
            async with self.connect(self.pids[-1]):
                fail(f"player {self.n}: pid {self.pids[-1]} upgraded after its process was killed")
        except InvalidHandshake as err:
            # websockets 10 puts the status on the error, later versions on its response.
            self.old_pid_status = getattr(err, "status_code", None) or getattr(
                getattr(err, "response", None), "status_code", repr(err))
        await self.join()
        async with self.connect(self.pids[-1]) as ws:
            await self.play(ws)
            fail(f"player {self.n}: moved, then closed again")


class Control:
    """A player straight on the server outside the front, which nothing in the test disturbs: the gaps
    between its view messages are what the machine's load alone makes (this client's loop is shared)."""

    def __init__(self, port):
        self.port = port
        self.times = []

    async def run(self):
        status, body = await http_get(self.port, "/join?canijoinpls=1")
        m = re.fullmatch(r"Hello, (\d+)", body)
        if status != 200 or not m:
            fail(f"control player: join answered {status} {body!r}")
        async with websockets.connect(f"ws://127.0.0.1:{self.port}/?pid={m.group(1)}", open_timeout=WAIT,
                                      ping_interval=None, compression=None, max_size=None) as ws:
            await ws.send("s")
            async for msg in ws:
                if isinstance(msg, str):
                    self.times.append(time.monotonic())


def gap_around(times, start, end):
    """The longest wait between view messages that covers any moment from start to end."""
    spans = [b - a for a, b in zip(times, times[1:]) if b > start and a < end]
    return max(spans) if spans else None


async def scenario(stack):
    front = stack.front
    players = [Player(front, n) for n in NUMBERS]
    control = Control(stack.control)
    TASKS.extend(asyncio.create_task(p.run()) for p in [*players, control])

    await until("every player's first view messages", lambda: all(len(p.times) >= 3 for p in [*players, control]))
    counts = {}
    for port in stack.servers:
        status, body = await http_get(port, "/stats")
        counts[port] = int(re.search(r'"nonline":(\d+)', body).group(1))
        visitors = int(re.search(r'"nvisitors":(\d+)', body).group(1))
        if status != 200 or visitors != counts[port]:
            fail(f"stats of the server on port {port}: {status} {body}")
    print(f"players per process: {counts}")
    if sum(counts.values()) != len(players):
        fail(f"{len(players)} players through the front, the processes count {counts}")
    if not all(counts.values()):
        fail(f"a process got no player: {counts}")

    victim = next(iter(stack.servers))
    victim_had = counts.pop(victim)
    kill_at = time.monotonic()
    stack.kill(victim)
    await until("the killed process's players to be cut off",
                lambda: sum(p.closed.is_set() for p in players) >= victim_had)
    moved = [p for p in players if p.closed.is_set()]
    stayed = [p for p in players if not p.closed.is_set()]
    if len(moved) != victim_had:
        fail(f"{len(moved)} players lost their connection, the killed process had {victim_had}")
    await until("the moved players' view messages from their new process",
                lambda: all(len(p.times) >= 3 for p in moved))
    settled_at = time.monotonic()
    for p in moved:
        if p.old_pid_status != 502:
            fail(f"player {p.n}: the old pid after the move answered {p.old_pid_status}, expected 502")
    await until("a view message after the move on every other player",
                lambda: all(p.times[-1] > settled_at for p in stayed))
    await until("a view message after the move on the control player", lambda: control.times[-1] > settled_at)
    gaps = sorted(gap_around(p.times, kill_at, settled_at) for p in stayed)
    # What the machine's load delays every message by (a busy machine, this client's loop) is no gap of the
    # move: the bound is over the control player's own lateness at that time.
    late = max(0.0, gap_around(control.times, kill_at, settled_at) - TICK)
    print(f"moved {len(moved)} players in {settled_at - kill_at:.2f} s; the others' longest gap in that time: "
          f"{gaps[-1] * 1000:.0f} ms (median {gaps[len(gaps) // 2] * 1000:.0f} ms; the control player's "
          f"{(late + TICK) * 1000:.0f} ms)")
    if gaps[-1] > MAX_GAP + late:
        fail(f"a player on a surviving process waited {gaps[-1] * 1000:.0f} ms for a view message "
             f"(the control player {(late + TICK) * 1000:.0f} ms)")

    # Each number's stats through the front are those of the process its player is on now.
    direct = {}
    for port in stack.servers:
        status, body = await http_get(port, "/stats")
        direct[body] = port
        counts[port] = int(re.search(r'"nonline":(\d+)', body).group(1))
    if sum(counts.values()) != len(players):
        fail(f"after the move the survivors count {counts}")
    routed = {port: 0 for port in stack.servers}
    for p in players:
        status, body = await http_get(front, f"/stats?n={p.n}")
        if status != 200 or body not in direct:
            fail(f"/stats?n={p.n} through the front: {status} {body!r}, the processes say {direct}")
        routed[direct[body]] += 1
    if routed != counts:
        fail(f"numbers per process by /stats?n=: {routed}; players per process: {counts}")

    # A page that upgrades without n= still finds its player: the front tries the processes in turn (from
    # a round-robin start, so several players make sure that some start at the wrong one).
    for n in range(1000, 1008):
        late = Player(front, n)
        await late.join()
        try:
            async with late.connect(late.pids[-1], with_n=False) as ws:
                await ws.close()
        except InvalidHandshake as err:
            fail(f"player {n}: an upgrade without n= was refused: {err}")

    # The killed process comes back on its port, and the numbers it had hash to it again. A moved player
    # that reconnects with its pid is refused there and taken by the next process on the ring, which has
    # its record. (Closing first lets the player go: a second connection for one pid is refused.)
    for t in TASKS:
        t.cancel()
    await asyncio.gather(*TASKS, return_exceptions=True)
    await asyncio.to_thread(stack.restart, victim)
    for p in moved[:6]:
        try:
            async with p.connect(p.pids[-1]) as ws:
                await ws.send("s")
                p.check(await asyncio.wait_for(ws.recv(), WAIT))
        except InvalidHandshake as err:
            fail(f"player {p.n}: pid {p.pids[-1]} refused after its first process came back: {err}")


def main():
    server = env("MAZE_SERVER")
    rundir = os.path.join(env("MAZE_BUILD_DIR"), "front-sharding")
    os.makedirs(rundir, exist_ok=True)
    stack = Stack(server, rundir)
    ok = False
    try:
        stack.start()
        asyncio.run(scenario(stack))
        ok = True
    finally:
        stack.stop()
        if not ok:
            stack.dump()
    print("ok")


if __name__ == "__main__":
    main()
