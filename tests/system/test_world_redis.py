"""One world over several server processes and a Redis started here, on ports of this test's own (23000 to
23099; the other system tests use 50200): players of two processes in level 1 see each other's records,
exactly where they stand and with a mark; a process killed with SIGKILL leaves the other's views within 0.5 s;
with Redis stopped the survivor's own players keep their view messages without a gap over 300 ms for as long
as their leases let it serve them, and are then closed with 1012 within a lease's life of the stop (another
process could take them after that), their upgrades refused with 503 while Redis is away, and its log says so
once; Redis started again empty gets the same campaign back from the survivor, the survivor's players come
back, it takes the new Redis for a new master (one line) and writes its players again, a new process loads it
and its players and the survivor's see each other; /stats of either counts the players of both."""
import asyncio
import re
import shutil
import signal
import tempfile
import time

import websockets
from websockets.exceptions import ConnectionClosed, InvalidHandshake, InvalidStatusCode

import lib
from lib import World, env, fail

PORTS = range(23000, 23100)
WORLD = "test"
NBOTS = 6            # per process, all in level 1 (10 by 10 cells): some of two processes are within reach
WAIT = 10            # seconds any one step may take before the test gives up: a hang, not a speed check
GONE_WITHIN = 0.5    # a killed process's players leave the others' views
MAX_GAP = 0.3        # between view messages of the survivor's players while Redis is away
LEASE_S = 1.5        # a pid's lease: the holder lets its player go before it can run out in Redis
SERVED_S = 0.6       # the least a lease renewed every 0.5 s still serves once Redis stops answering
TASKS = []


class Stack(World):
    """Redis and the server processes, each on a free port of the range, with their logs in a scratch folder."""

    def __init__(self, server, rundir):
        super().__init__(PORTS, rundir, WAIT)
        self.server = server

    def start_redis(self):
        super().start_redis()  # no snapshot, no append-only file: a Redis started again here comes back empty

    def campaign(self):
        return self.redis.call("GET", f"{WORLD}:campaign") or b""

    def start_server(self, name):
        port = self.port()
        log = self.log(f"server-{name}.log")
        proc = self.spawn([self.server, "--port", str(port), "--world", f"127.0.0.1:{self.redis.port}/{WORLD}"], log)
        end = time.monotonic() + WAIT
        while "World: joined" not in open(log).read():
            if proc.poll() is not None or time.monotonic() > end:
                fail(f"server {name} did not join the world on port {port}")
            time.sleep(0.05)
        return port, proc, log


class View:
    """A view message: its time, the own record and the others' by the low 16 bits of their pid."""

    def __init__(self, at, msg):
        self.at = at
        fields = [list(map(int, r.split(","))) for r in msg[49:].split(";")[:-1]]
        self.own = fields[0]
        self.others = {(f[4] << 8) | f[5]: f for f in fields[1:]}


class Bot:
    """A player of one process, joined with number n (the low 16 bits of its pid), started and standing."""

    def __init__(self, port, n):
        self.port, self.n = port, n
        self.views = []
        self.ws = None
        self.sessions = 0
        self.closes = []    # (time, close code) of each session the server ended
        self.refusals = []  # HTTP status of each upgrade refused

    @property
    def last(self):
        return self.views[-1]

    async def run(self):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        writer.write(f"GET /?canijoinpls={self.n} HTTP/1.1\r\nHost: h\r\n\r\n".encode())
        reply = (await asyncio.wait_for(reader.read(), WAIT)).decode("latin1")
        writer.close()
        m = re.search(r"Hello, (\d+)$", reply)
        if not m:
            fail(f"bot {self.n}: join answered {reply!r}")
        pid = int(m.group(1))
        if pid & 0xFFFF != self.n:
            fail(f"bot {self.n}: pid {pid} does not end in its number")
        # As the page does: a session closed with 1012 comes back at once with the same pid, tried again until
        # it is taken.
        while True:
            try:
                async with websockets.connect(f"ws://127.0.0.1:{self.port}/?pid={pid}", open_timeout=WAIT,
                                              ping_interval=None, compression=None, max_size=None) as ws:
                    self.ws = ws
                    self.sessions += 1
                    await ws.send("s")
                    try:
                        async for msg in ws:
                            if isinstance(msg, str) and len(msg) > 49:
                                self.views.append(View(time.monotonic(), msg))
                    except ConnectionClosed:
                        pass
                    self.closes.append((time.monotonic(), ws.close_code))
            except InvalidStatusCode as e:
                self.refusals.append(e.status_code)
            except (InvalidHandshake, OSError, EOFError):
                pass
            await asyncio.sleep(0.1)


async def until(what, cond, wait=WAIT):
    await lib.until(what, cond, wait, TASKS)


def bots(port, numbers):
    out = [Bot(port, n) for n in numbers]
    TASKS.extend(asyncio.create_task(b.run()) for b in out)
    return out


def pairs_seen(ours, theirs):
    """(p, q) of ours and theirs where p sees q. Each must be seen back where it stands: the two offsets are
    opposite (the players stand still, so one tick of staleness changes nothing), velocities 0."""
    seen = []
    for p in ours:
        for q in theirs:
            rec = p.last.others.get(q.n)
            if rec is None:
                continue
            back = q.last.others.get(p.n)
            if back is None:
                fail(f"bot {p.n} sees bot {q.n}, which does not see it: {q.last.others.keys()}")
            there = (rec[0] - p.last.own[0], rec[1] - p.last.own[1])
            here = (back[0] - q.last.own[0], back[1] - q.last.own[1])
            if there != (-here[0], -here[1]) or rec[2:4] != [0, 0] or back[2:4] != [0, 0]:
                fail(f"bot {p.n} sees bot {q.n} at {there} {rec}, bot {q.n} sees it at {here} {back}")
            seen.append((p, q))
    return seen


async def stats(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"GET /stats HTTP/1.1\r\nHost: h\r\n\r\n")
    reply = (await asyncio.wait_for(reader.read(), WAIT)).decode("latin1")
    writer.close()
    m = re.search(r'\{"nrooms":7,"nonline":(\d+),"nvisitors":(\d+)\}$', reply)
    if not m:
        fail(f"stats of port {port}: {reply!r}")
    return int(m.group(1)), int(m.group(2))


async def scenario(stack):
    stack.start_redis()
    port_a, _, log_a = stack.start_server("a")
    port_b, proc_b, _ = stack.start_server("b")
    campaign = stack.campaign()
    if len(campaign) < 100:
        fail(f"no campaign in Redis: {campaign!r}")

    a = bots(port_a, range(1, 1 + NBOTS))
    b = bots(port_b, range(11, 11 + NBOTS))
    everyone = a + b
    await until("view messages of every bot", lambda: all(len(x.views) >= 5 for x in everyone))
    await until("players of the two processes that see each other", lambda: pairs_seen(a, b))
    p, q = pairs_seen(a, b)[0]
    print(f"bots of two processes in reach: {len(pairs_seen(a, b))} pairs")

    # A mark of B's player shows on A's.
    marked_at = time.monotonic()
    await q.ws.send("m")
    await until("the mark of a player of the other process",
                lambda: any(v.at > marked_at and v.others.get(q.n, [0] * 7)[6] & 2 for v in p.views))
    await until("the mark to end", lambda: p.last.at > marked_at and not p.last.others.get(q.n, [0] * 7)[6] & 2)

    # SIGKILL B: its players leave A's views within GONE_WITHIN.
    watchers = [x for x in a if any(y.n in x.last.others for y in b)]
    killed_at = time.monotonic()
    proc_b.send_signal(signal.SIGKILL)
    proc_b.wait()
    b_numbers = {y.n for y in b}
    shows_b = lambda v: bool(b_numbers & v.others.keys())
    await until("the killed process's players to leave", lambda: all(
        not shows_b(x.last) and x.last.at > killed_at for x in watchers))
    settle = time.monotonic() + GONE_WITHIN
    await until("half a second more", lambda: time.monotonic() > settle)
    slowest = 0
    for x in watchers:
        after = [v for v in x.views if v.at > killed_at]
        gone = next(i for i, v in enumerate(after) if not shows_b(v))
        slowest = max(slowest, after[gone].at - killed_at)
        if after[gone].at - killed_at > GONE_WITHIN:
            fail(f"bot {x.n} still saw the killed process's players {after[gone].at - killed_at:.3f} s after")
        if any(shows_b(v) for v in after[gone:]):
            fail(f"bot {x.n} saw the killed process's players again after they had gone")

    print(f"the killed process's players gone from every view after {slowest:.3f} s")

    # Redis stops: A's players play on among themselves, with no gap, while their leases let A serve them;
    # then A lets them go with 1012 before another process could take them, and refuses them (503) until
    # Redis is back. A says so once.
    local = {x.n: set(x.last.others) for x in a}
    stopped_at = time.monotonic()
    stack.redis.stop()
    await until("A's players closed with 1012", lambda: all(x.closes for x in a), wait=LEASE_S + 1)
    longest = 0
    for x in a:
        closed_at, code = x.closes[0]
        if code != 1012 or closed_at - stopped_at > LEASE_S:
            fail(f"bot {x.n}: closed with {code} {closed_at - stopped_at:.3f} s after Redis stopped, wanted 1012 "
                 f"within {LEASE_S} s")
        times = [stopped_at] + [v.at for v in x.views if stopped_at < v.at < closed_at] + [closed_at]
        gap = max(t1 - t0 for t0, t1 in zip(times, times[1:]))
        times.pop()
        longest = max(longest, gap)
        if gap > MAX_GAP or times[-1] - stopped_at < SERVED_S - MAX_GAP:
            fail(f"bot {x.n}: views stopped {times[-1] - stopped_at:.3f} s after Redis did, with a gap of {gap:.3f} s")
        if set(x.last.others) != local[x.n]:
            fail(f"bot {x.n} saw {local[x.n]} before Redis stopped, {set(x.last.others)} after")
    await until("A's players' upgrades refused with 503", lambda: all(503 in x.refusals for x in a))
    print(f"longest gap while Redis was away, until the leases ran out: {longest:.3f} s")
    lost = [l for l in open(log_a) if l.startswith("World: lost Redis")]
    if len(lost) != 1:
        fail(f"the survivor logged {len(lost)} lines about losing Redis: {lost}")

    # Redis again, empty: the survivor stores the campaign again and its players come back; a new process
    # loads it and joins.
    stack.start_redis()
    await until("the campaign stored again", lambda: stack.campaign() == campaign)
    await until("A's players back", lambda: all(x.sessions == 2 for x in a))
    # Another Redis behind the same address (its run_id): what it holds may lack the survivor's writes, which
    # it writes again, saying so once.
    moved = [l for l in open(log_a) if l.startswith(f"World: on a new master at 127.0.0.1:{stack.redis.port};")]
    if len(moved) != 1:
        fail(f"the survivor logged {len(moved)} lines about a new master behind the same address: {moved}")
    port_c, _, _ = stack.start_server("c")
    c = bots(port_c, range(21, 21 + NBOTS))
    await until("view messages of the new process's bots", lambda: all(len(x.views) >= 5 for x in c))
    await until("players of the survivor and the new process that see each other", lambda: pairs_seen(a, c))

    # Either process's stats count the players of both; the visitors are the world's: A's (twice each), B's and
    # C's.
    want = (2 * NBOTS, 4 * NBOTS)
    got = {}

    async def settled():
        got[port_a], got[port_c] = await stats(port_a), await stats(port_c)
        return got[port_a] == want and got[port_c] == want

    end = time.monotonic() + WAIT
    while not await settled():
        if time.monotonic() > end:
            fail(f"stats (nonline, nvisitors) by port: {got}, expected {want} from both")
        await asyncio.sleep(0.1)
    print("PASS")


def main():
    server = env("MAZE_SERVER")
    if not shutil.which("redis-server"):
        fail("redis-server is not installed; run scripts/setup.sh test")
    rundir = tempfile.mkdtemp(prefix="world-test-")
    stack = Stack(server, rundir)
    ok = False
    try:
        asyncio.run(asyncio.wait_for(scenario(stack), 60))
        ok = True
    finally:
        # asyncio.run has already cancelled the bots' tasks and closed its loop, whichever way the scenario
        # ended: only the processes are left to stop.
        stack.stop()
        if not ok:
            stack.dump()
        shutil.rmtree(rundir, ignore_errors=True)


if __name__ == "__main__":
    main()
