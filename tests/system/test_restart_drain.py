"""A world's process stopped by SIGTERM or SIGINT hands its players back to the world: a Redis and two
processes on this test's own ports, a campaign whose first maze is all exit. Players of process A start with
Redis stopped (SIGSTOP), so the level each finishes at once is not stored yet; then A gets the signal. It
refuses new connections at once on IPv4 and IPv6 while its metrics still answer, waits for Redis (its players
closed with 1012 meanwhile once their leases run out), and once Redis goes on (SIGCONT) stores every level,
closes every WebSocket still open with 1012 and exits 0 with one line; each
player upgrades on B at once and is resumed at level 2. With Redis still away at the bound (--drain 1) the
process exits 1 after a line per level it could not store, saying how to store it by hand; a second signal
ends it at once."""
import asyncio
import os
import re
import signal
import socket
import tempfile
import time
import urllib.request

import websockets
from websockets.exceptions import ConnectionClosed, InvalidHandshake

import lib
from lib import PORT, env, fail

WORLD = "rs"
WAIT = 10  # a hang, not a speed check
NPLAYERS = 4


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def refused(port, family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family) as s:
        s.settimeout(1)
        try:
            s.connect((host, port))
            return False
        except ConnectionRefusedError:
            return True
        except OSError:
            return False


def until(what, cond, wait=WAIT):
    end = time.monotonic() + wait
    while not cond():
        if time.monotonic() > end:
            fail(f"timed out waiting for {what}")
        time.sleep(0.02)


class Stack(lib.World):
    """The world's Redis (lib.Redis, no files) and its server processes on this test's ports, with their logs
    in a scratch folder; stop() lets a stopped Redis go on first, so that everything can end."""

    def __init__(self, rundir, server):
        super().__init__(range(PORT, PORT + 10), rundir, WAIT)
        # Every port of the block in turn, whether or not a bind would succeed now: the servers and Redis reuse
        # an address whose old connections linger (TIME_WAIT after a run of this test a moment ago).
        self.free = iter(range(PORT, PORT + 10))
        self.server = server
        self.start_redis()

    def get(self, key):
        value = self.redis.call("GET", key)
        return value.decode() if value is not None else None

    def start_server(self, name, *extra):
        """A server process on the next free port: (port, process, log path) once it has joined the world."""
        port = self.port()
        log = self.log(f"server-{name}.log")
        proc = self.spawn([self.server, "--port", str(port), "--world", f"127.0.0.1:{self.redis.port}/{WORLD}",
                           *extra], log)
        until(f"server {name} in the world", lambda: "World: joined" in read(log) or proc.poll() is not None)
        if proc.poll() is not None:
            fail(f"server {name} ended with status {proc.returncode}: {read(log)[-500:]}")
        return port, proc, log

    def redis_signal(self, sig):
        self.redis.proc.send_signal(sig)

    def stop(self):
        self.redis_signal(signal.SIGCONT)
        super().stop()

    def check_clean(self):
        """No sanitizer report in any server's log (the ASan build reports at exit)."""
        for name in sorted(os.listdir(self.rundir)):
            if name.startswith("server-") and re.search(r"Sanitizer|runtime error", read(self.log(name))):
                fail(f"a sanitizer report in {name}: {read(self.log(name))[-3000:]}")


async def join(port, n):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"GET /?canijoinpls={n} HTTP/1.1\r\nHost: h\r\n\r\n".encode())
    reply = (await asyncio.wait_for(reader.read(), WAIT)).decode("latin1")
    writer.close()
    m = re.search(r"Hello, (\d+)$", reply)
    if not m:
        fail(f"join {n} on port {port} answered {reply!r}")
    return int(m.group(1))


def ws(port, pid):
    return websockets.connect(f"ws://127.0.0.1:{port}/?pid={pid}", open_timeout=WAIT, close_timeout=WAIT,
                              ping_interval=None, compression=None, max_size=None)


class Player:
    """A player of one process: joined and upgraded there, it starts when told and notes the "w" of the level
    it finishes and the close code its connection ends with."""

    def __init__(self, port, n):
        self.port, self.n = port, n
        self.pid = None
        self.sock = None
        self.won = asyncio.Event()
        self.closed = asyncio.get_running_loop().create_future()

    async def connect(self):
        self.pid = await join(self.port, self.n)
        self.sock = await ws(self.port, self.pid)
        asyncio.create_task(self.listen())

    async def listen(self):
        try:
            async for msg in self.sock:
                if msg == "w":
                    self.won.set()
        except ConnectionClosed:
            pass
        self.closed.set_result(self.sock.close_code)


async def level_on(port, pid):
    """Upgrades pid on the process at port, at the first try, and starts it: whether a view message follows."""
    try:
        async with ws(port, pid) as sock:
            await sock.send("s")
            while True:
                msg = await asyncio.wait_for(sock.recv(), WAIT)
                if isinstance(msg, str) and len(msg) > 49:
                    return True
    except (InvalidHandshake, ConnectionClosed, OSError, EOFError):
        return False


async def finish_levels_with_redis_stopped(world, port, n=NPLAYERS):
    players = [Player(port, 100 + i) for i in range(n)]
    for p in players:
        await p.connect()
    world.redis_signal(signal.SIGSTOP)
    for p in players:
        await p.sock.send("s")
    await asyncio.wait_for(asyncio.gather(*(p.won.wait() for p in players)), WAIT)
    return players


def in_world(log):
    """The process's link is up: every loss of Redis it logged has been followed by its return."""
    text = read(log)
    return text.count("World: lost Redis") == text.count(" is back; process ")


async def stored_then_handed_over(world, sig, b_port, b_log):
    """Redis comes back while the process waits: every level stored, every player closed with 1012, exit 0,
    and each resumed on B at level 2 at its first upgrade there."""
    metrics = world.port()
    port, proc, log = world.start_server(f"a-{sig.name}", "--metrics", f"127.0.0.1:{metrics}")
    players = await finish_levels_with_redis_stopped(world, port)
    proc.send_signal(sig)
    until("the game port refused on IPv4", lambda: refused(port))
    if socket.has_ipv6 and os.path.exists("/proc/net/if_inet6") and read("/proc/net/if_inet6").strip():
        until("the game port refused on IPv6", lambda: refused(port, socket.AF_INET6, "::1"))
    with urllib.request.urlopen(f"http://127.0.0.1:{metrics}/metrics", timeout=WAIT) as resp:
        if b"maze_" not in resp.read():
            fail("the metrics stopped answering while the process waited for Redis")
    if proc.poll() is not None:
        fail(f"the process ended with Redis away and levels unstored (status {proc.returncode})")
    # Their levels are not stored yet: the stop hands nobody back before they are. It looks every few
    # milliseconds, so a close of its own would come well within this; a lease that ran out with Redis
    # away (its line in the log) closes the players too, as it would without the stop.
    closed, _ = await asyncio.wait([p.closed for p in players], timeout=0.2)
    if closed and "no lease renewal answered in time" not in read(log):
        fail("a player was closed while its level was not stored yet, with Redis away and the bound far")
    world.redis_signal(signal.SIGCONT)
    codes = await asyncio.wait_for(asyncio.gather(*(p.closed for p in players)), WAIT)
    if codes != [1012] * NPLAYERS:
        fail(f"the players' connections closed with {codes}, not 1012 each")
    status = proc.wait(timeout=WAIT)
    line = (f"Got {sig.name}: {NPLAYERS} players handed back to the world, {NPLAYERS} level changes stored. "
            "Exiting.")
    if status != 0 or line not in read(log):
        fail(f"status {status}, log ends {read(log)[-400:]!r}; wanted 0 and {line!r}")
    # B lost Redis too while it was stopped: its answers come from the world once it is back.
    until("the other process back in the world", lambda: in_world(b_log))
    for p in players:
        if world.get(f"{WORLD}:player:{p.pid}") != "2":
            fail(f"player {p.pid} is not at level 2 in Redis")
        if not await level_on(b_port, p.pid):
            fail(f"player {p.pid}'s first upgrade on the other process was not taken")
    return [p.pid for p in players]


async def given_up(world, sig, n):
    """Redis stays away: at the bound the process logs each level it could not store, and exits 1; its line
    counts n players (one in the singular)."""
    port, proc, log = world.start_server(f"a-{sig.name}", "--drain", "1")
    players = await finish_levels_with_redis_stopped(world, port, n)
    proc.send_signal(sig)
    codes = await asyncio.wait_for(asyncio.gather(*(p.closed for p in players)), WAIT)
    status = proc.wait(timeout=WAIT)
    world.redis_signal(signal.SIGCONT)
    text = read(log)
    line = (f"Got {sig.name}: {n} {'player' if n == 1 else 'players'} handed back to the world, 0 level changes "
            f"stored, {n} could not be (above). Exiting.")
    if status != 1 or line not in text or codes != [1012] * n:
        fail(f"status {status}, codes {codes}, log ends {text[-600:]!r}; wanted 1, 1012 each and {line!r}")
    for p in players:
        want = f"World: could not store player {p.pid} at level 2; by hand: SET {WORLD}:player:{p.pid} 2\n"
        if want not in text:
            fail(f"no line for player {p.pid}'s level: {text[-600:]!r}")


async def second_signal(world):
    """A second signal while the process waits for Redis ends it at once."""
    port, proc, log = world.start_server("a-twice")
    await finish_levels_with_redis_stopped(world, port)
    proc.send_signal(signal.SIGTERM)
    until("the game port refused", lambda: refused(port))
    proc.send_signal(signal.SIGTERM)
    status = proc.wait(timeout=WAIT)
    world.redis_signal(signal.SIGCONT)
    if status != -signal.SIGTERM:
        fail(f"a second SIGTERM ended the process with status {status}, not by the signal")


async def scenario(world):
    world.redis.call("SET", f"{WORLD}:campaign", lib.campaign(exit_everywhere=(0,)))  # level 1 all exit
    b_port, _, b_log = world.start_server("b")
    for sig in (signal.SIGTERM, signal.SIGINT):
        pids = await stored_then_handed_over(world, sig, b_port, b_log)
        for pid in pids:
            if f"World: resumed player {pid} at level 2" not in read(b_log):
                fail(f"player {pid} was not resumed at level 2 on the other process")
    for sig, n in ((signal.SIGINT, NPLAYERS), (signal.SIGTERM, 1)):
        await given_up(world, sig, n)
    await second_signal(world)


def run(prefix, scenario):
    """Runs scenario(world) on a Stack of its own in a scratch folder named from prefix: the logs' ends on
    failure, every process stopped, then no sanitizer report in any server's log."""
    server = env("MAZE_SERVER")
    with tempfile.TemporaryDirectory(prefix=prefix) as rundir:
        world = Stack(rundir, server)
        try:
            asyncio.run(scenario(world))
        except BaseException:
            world.dump()
            raise
        finally:
            world.stop()
        world.check_clean()
    print("ok")


def main():
    run("maze-drain-", scenario)


if __name__ == "__main__":
    main()
