"""Players live in the world: Redis (append-only, fsync always) and two server processes behind the nginx
front, on ports of this test's own (25000 to 25099). A join through the front is in Redis before its
"Hello", and a player a process knows takes the world's newer level. Players the world holds at level 2
upgrade through the front with pids no process knows yet: the process the front picks resumes them at
level 2. That process is killed with SIGKILL; every one of its players upgrades again with the same pid and
plays level 2 on the survivor within 3 s (its view windows are the level-2 maze's), and none joins as a new
player. Then with Redis away: a join gets 503 with Retry-After (and a log line), a local player's upgrade too
(no lease can be had, so another process might hold it), an unknown pid the same; with Redis back (from its
append-only file) joins work again and the players are still at their levels."""
import asyncio
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

import websockets
from websockets.exceptions import ConnectionClosed, InvalidHandshake, InvalidStatusCode

import lib
from lib import World, bindable, env, fail

PORTS = range(25000, 25100)
WORLD = "fo"
NBOTS = 8
WAIT = 10          # a hang, not a speed check
RESUME_WITHIN = 3  # seconds from the kill to a view message of level 2 on the survivor
TASKS = []


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


class Stack(World):
    def __init__(self, server, rundir):
        super().__init__(PORTS, rundir, WAIT)  # PORTS as it is now: the tests that import this one set their own
        self.server = server
        self.servers = {}  # port -> (proc, log)
        self.front = None

    def start_redis(self):
        """Starts the world's Redis, again on its port and from its append-only file after the first time.
        Synced at every write: one killed with SIGKILL comes back with all it acknowledged."""
        super().start_redis(appendonly=True, fsync="always")

    def level(self, pid):
        """The world's level of player pid, as Redis holds it (None when it holds none)."""
        return self.redis.call("GET", f"{WORLD}:player:{pid}")

    def start_server(self):
        port = self.port()
        log = self.log(f"server-{port}.log")
        proc = self.spawn([self.server, "--port", str(port), "--world", f"127.0.0.1:{self.redis.port}/{WORLD}"], log)
        end = time.monotonic() + WAIT
        while "World: joined" not in read(log):
            if proc.poll() is not None or time.monotonic() > end:
                fail(f"server on port {port} did not join the world")
            time.sleep(0.05)
        self.servers[port] = (proc, log)

    def start_front(self):
        render = os.path.join(env("MAZE_SOURCE_DIR"), "deploy/nginx/render.sh")
        conf = os.path.join(self.rundir, "nginx.conf")
        backends = ",".join(f"127.0.0.1:{p}" for p in self.servers)
        for _ in range(20):
            port = self.port()
            subprocess.run([render, "--backends", backends, "--trusted", "127.0.0.1", self.rundir, str(port)],
                           check=True, capture_output=True)
            proc = self.spawn(["nginx", "-p", self.rundir, "-c", conf, "-e", "stderr", "-g", "daemon off;"],
                              self.log(f"nginx-{port}.log"))
            end = time.monotonic() + WAIT
            while proc.poll() is None and bindable(port) and time.monotonic() < end:
                time.sleep(0.05)
            if proc.poll() is None and not bindable(port):
                self.front = port
                return
            if proc.poll() is None:
                proc.terminate()
                proc.wait()
        fail("nginx did not start on any port of the range")

    def check_clean(self):
        """After stop: no sanitizer report in any server's log (the ASan build reports at exit)."""
        for name in sorted(os.listdir(self.rundir)):
            if name.startswith("server-") and re.search(r"Sanitizer|runtime error", read(self.log(name))):
                print(read(self.log(name))[-3000:], file=sys.stderr)
                fail(f"a sanitizer report in {name}")


async def http(port, request):
    """The whole reply to one request written raw, or '' when the connection closed without one."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(request.encode())
    try:
        reply = await asyncio.wait_for(reader.read(), WAIT)
    except ConnectionResetError:
        reply = b""
    writer.close()
    return reply.decode("latin1")


async def join(port, n, path="/"):
    reply = await http(port, f"GET {path}?canijoinpls={n} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    m = re.search(r"Hello, (\d+)$", reply)
    return int(m.group(1)) if m else None


def ws(port, target):
    return websockets.connect(f"ws://127.0.0.1:{port}{target}", open_timeout=WAIT, ping_interval=None,
                              compression=None, max_size=None)


async def upgrades(port, target):
    """Whether an upgrade is accepted and a view message follows. A 503 (the world cannot answer for the pid
    just now: Redis slow to give its lease) is tried again, as clients do, for a while."""
    end = time.monotonic() + WAIT
    while True:
        try:
            async with ws(port, target) as sock:
                await sock.send("s")
                msg = await asyncio.wait_for(sock.recv(), WAIT)
                return isinstance(msg, str) and len(msg) > 49
        except InvalidStatusCode as e:
            if e.status_code != 503 or time.monotonic() > end:
                return False
            await asyncio.sleep(0.2)
        except (InvalidHandshake, ConnectionClosed, OSError, EOFError):
            return False


async def unknown_elsewhere(hellos, ports, at_once):
    """The pids of hellos (pid -> the port of the two that answered its join) that do not upgrade on the other
    process, which never saw the join: only the world's Redis can tell it the pid. at_once upgrades at a time."""
    lost = []
    gate = asyncio.Semaphore(at_once)

    async def check(pid, port):
        other = ports[1 - ports.index(port)]
        async with gate:
            if not await upgrades(other, f"/?pid={pid}"):
                lost.append(pid)

    await asyncio.gather(*(check(pid, port) for pid, port in hellos.items()))
    return lost


class Bot:
    """A player the world holds, through the front: upgrades with its pid, plays, and on a lost connection
    upgrades again with the same pid (never joins), noting when it is back."""

    def __init__(self, front, pid):
        self.front, self.pid, self.n = front, pid, pid & 0xFFFF
        self.sessions = 0
        self.back_at = None
        self.lost_at = None
        self.windows = []  # the windows of the view messages since the session was lost

    async def run(self):
        while True:
            try:
                async with ws(self.front, f"/ws?pid={self.pid}&n={self.n}") as sock:
                    await sock.send("s")
                    self.sessions += 1
                    async for msg in sock:
                        if isinstance(msg, str) and len(msg) > 49 and self.lost_at is not None:
                            if self.back_at is None:
                                self.back_at = time.monotonic()
                            self.windows.append(msg[:49])
            except (InvalidHandshake, ConnectionClosed, OSError, EOFError):
                pass
            if self.lost_at is None and self.sessions > 0:
                self.lost_at = time.monotonic()
            await asyncio.sleep(0.1)


async def until(what, cond, wait=WAIT):
    await lib.until(what, cond, wait, TASKS)


def windows_of(campaign):
    """By level, every 7x7 window a view message can show in its maze: the cells as characters (byte + 32), a
    space beyond the maze, rows upwards from the bottom one."""
    out = []
    p = 2
    for _ in range(campaign[1]):
        w = int.from_bytes(campaign[p + 4:p + 6], "big")
        cells = campaign[p + 6:p + 6 + w * w]
        p += 6 + w * w
        cell = lambda x, y: chr(cells[y * w + x] + 32) if 0 <= x < w and 0 <= y < w else " "  # noqa: E731
        out.append({"".join(cell(px + i, py + j) for j in range(-3, 4) for i in range(-3, 4))
                    for px in range(w) for py in range(w)})
    return out


def resumed(log, pid, level):
    return f"World: resumed player {pid} at level {level}" in read(log)


async def scenario(st):
    # A join through the front stores its player in the world at level 1 before the "Hello".
    pid = await join(st.front, 4242, "/join")
    if pid is None:
        fail("a join through the front got no Hello")
    if st.level(pid) != b"1":
        fail(f"the joined player {pid} is not at level 1 in Redis")

    # The process that made it knows it at level 1; the world's record is the newer (it played on in another
    # process meanwhile): the upgrade takes the world's level.
    st.redis.call("SET", f"{WORLD}:player:{pid}", "3")
    if not await upgrades(st.front, f"/ws?pid={pid}&n=4242"):
        fail(f"the joined player {pid} could not upgrade")
    if not any(f"World: player {pid} comes back at level 3, not 1" in read(log) for _, log in st.servers.values()):
        fail(f"player {pid} did not take the world's level 3")
    st.redis.call("SET", f"{WORLD}:player:{pid}", "1")

    # Players at level 2, written into the world directly: no process knows their pids.
    pids = [(0x5A00 + i) << 16 | (100 + i) for i in range(NBOTS)]
    for p in pids:
        st.redis.call("SET", f"{WORLD}:player:{p}", "2")
    bots = [Bot(st.front, p) for p in pids]
    TASKS.extend(asyncio.create_task(b.run()) for b in bots)
    holder = {}
    await until("every bot resumed at level 2 by some process",
                lambda: all(b.sessions for b in bots) and
                all(any(resumed(log, b.pid, 2) for _, log in st.servers.values()) for b in bots))
    for b in bots:
        holder[b.pid] = next(port for port, (_, log) in st.servers.items() if resumed(log, b.pid, 2))
    victim = max(set(holder.values()), key=lambda port: list(holder.values()).count(port))
    survivor = next(p for p in st.servers if p != victim)
    moved = [b for b in bots if holder[b.pid] == victim]
    slog = st.servers[survivor][1]
    joins_before = read(slog).count("player added")

    proc = st.servers[victim][0]
    killed = time.monotonic()
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=WAIT)
    await until("the killed process's players back on the survivor",
                lambda: all(b.back_at is not None for b in moved), wait=WAIT)
    for b in moved:
        if b.back_at - killed > RESUME_WITHIN:
            fail(f"player {b.pid} played again {b.back_at - killed:.2f} s after the kill (at most {RESUME_WITHIN})")
        if not resumed(slog, b.pid, 2):
            fail(f"player {b.pid} was not resumed at level 2 on the survivor")
    levels = windows_of(st.redis.call("GET", f"{WORLD}:campaign"))
    for b in moved:
        if not b.windows or not all(w in levels[1] and w not in levels[0] for w in b.windows):
            fail(f"player {b.pid}'s view windows on the survivor are not the level-2 maze's: {b.windows[:3]}")
    if read(slog).count("player added") != joins_before:
        fail("a bot was counted as a new player on the survivor")
    print(f"{len(moved)} players resumed at level 2 on the survivor within "
          f"{max(b.back_at for b in moved) - killed:.2f} s of the kill")

    # Redis away.
    st.redis.stop(kill=True)
    await until("the survivor noticing", lambda: "World: lost Redis" in read(slog))
    reply = await http(survivor, "GET /?canijoinpls=777 HTTP/1.1\r\nHost: h\r\n\r\n")
    if not reply.startswith("HTTP/1.1 503 Service Unavailable\r\n") or "\r\nRetry-After: 1\r\n" not in reply:
        fail(f"a join with Redis away was not answered 503 with Retry-After: {reply!r}")
    await until("the refused join's log line", lambda: re.search(r"Could not store new player \d+ \(.*\): join refused",
                                                                  read(slog)))
    # A player of the survivor's own, not connected (its bot stops first), and a pid nobody knows: both
    # refused with 503, as no lease can be had without Redis.
    local = moved[0]
    for t in TASKS:
        t.cancel()
    await asyncio.gather(*TASKS, return_exceptions=True)
    TASKS.clear()
    for asked in (local.pid, (0x7777 << 16) | 4321):
        reply = await http(survivor, f"GET /?pid={asked} HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\n\r\n")
        if not reply.startswith("HTTP/1.1 503 Service Unavailable\r\n"):
            fail(f"the upgrade of pid {asked} with Redis away was not answered 503: {reply!r}")

    # Redis back, from its append-only file.
    st.start_redis()
    await until("the survivor back in the world", lambda: "is back; process" in read(slog))
    newpid = None
    end = time.monotonic() + WAIT
    while newpid is None and time.monotonic() < end:
        newpid = await join(survivor, 778)
    if newpid is None:
        fail("joins did not work again with Redis back")
    for b in moved:
        if st.level(b.pid) != b"2":
            fail(f"player {b.pid} is not at level 2 in the restarted Redis")
    if st.level(pid) != b"1":
        fail(f"the joined player {pid} did not survive Redis's restart: {st.level(pid)!r}")


def run(prefix, scenario, front=True, campaign=None):
    """A world in a scratch folder of its own (its name starts with prefix): Redis, holding campaign when one is
    given before any process starts, two server processes and, with front, nginx before them. Then
    scenario(st), run to its end when it is a coroutine; when it fails, the end of every log. Once the stack
    is stopped, no server's log may hold a sanitizer report."""
    server = env("MAZE_SERVER")
    with tempfile.TemporaryDirectory(prefix=prefix) as rundir:
        st = Stack(server, rundir)
        try:
            st.start_redis()
            if campaign is not None:
                st.redis.call("SET", f"{WORLD}:campaign", campaign)
            st.start_server()
            st.start_server()
            if front:
                st.start_front()
            done = scenario(st)
            if asyncio.iscoroutine(done):
                asyncio.run(done)
        except BaseException:
            st.dump()
            raise
        finally:
            st.stop()
        st.check_clean()
    print("ok")


def main():
    run("maze-failover-", scenario)


if __name__ == "__main__":
    main()
