#!/usr/bin/python3
"""A world over simulated hosts, and the faults a world must survive, measured from the players' side.

Every part runs on a host of its own, a network namespace on one bridge: the world's Redis master and two
replicas, three sentinels, the game processes (a1, a2, and a3 for the start raced by a FLUSHALL) and the
client. With Debian's vde-switch and vde-wirefilter installed each host's link delays its packets by
DELAY_MS ± JITTER_MS both ways (about 80 ms round trip between two hosts); nftables makes the partitions. The
client is this program itself, moved into the client's namespace: it joins players at a steady pace, plays
them through the levels of a campaign whose first six mazes are all exit (a level is two ticks once started)
and whose last has none (the players sit there and receive views), and it behaves as players do: a session
silent for a second is left for another process (the old socket stays open and is read: a tab nobody
closed), a closed one comes back, and a few players try a second tab on another process every half second.

Each row is one fault on a fresh stack, then the heal and a settling time; it reports:
- joins lost: pids that got their "Hello" and that the world's master does not hold in the end;
- levels lost: over every pid, the levels a process told it finished ("w") beyond what the master holds;
- two homes: milliseconds in which one pid received views from two processes (100 ms slots, summed over pids);
- joins back: from the fault until joins are answered again by every process alive (0: never refused);
- split: from the fault until no process drops the others' presence as of another campaign any more.

Rows: pause (a1 stopped PAUSE_S, past its lease), cut (a1 cut from Redis and the sentinels CUT_S, its players
still reach it), partition ({master, a1} cut from the rest PARTITION_S, then healed), kill (the master
SIGKILLed), flush (FLUSHALL and, at once, a third process started: tried again, a few times at most, until the
start's own campaign wins the race, as it may; what was stored before the FLUSHALL is not counted).
Everything started is stopped and waited for, and every namespace removed, whatever ends the run (Ctrl-C
too).

Usage: tests/system/chaos.py --server BUILD/maze-server [--rows "pause cut partition kill flush"]
       [--replicas "1 0"] [--min-replicas-to-write N [--min-replicas-max-lag S]] [--warm S] [--after S]
       [--no-delay] [--keep] [--json] [--seed N]"""
import argparse
import asyncio
import ctypes
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import websockets
from websockets.exceptions import ConnectionClosed, InvalidHandshake

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import RedisClient, RedisError  # noqa: E402

SUBNET = "10.240.7"  # only ever inside the namespaces made here: no route leads out of them
HOSTS = {"m": 11, "r1": 12, "r2": 13, "s1": 21, "s2": 22, "s3": 23, "a1": 31, "a2": 32, "a3": 33, "c": 50}
REDIS_PORT, SENTINEL_PORT, GAME_PORT, METRICS_PORT = 6379, 26379, 50200, 9100
MASTER = "chaos"
WORLD = "cw"
DELAY_MS, JITTER_MS = 20, 5
PAUSE_S, CUT_S, PARTITION_S = 5, 10, 20
WARM_S = 6        # load before the fault
AFTER_S = 10      # load after the heal
SETTLE_S = 8      # after the load stops: what processes kept in memory is written meanwhile
SILENT_S = 1.0    # a session that answers nothing this long is left for another process
JOIN_TIMEOUT_S = 3
JOINERS = 6       # joins in flight, over the processes in turn
NEW_PLAYERS_PER_S = 3
SIT_S = 8         # a player that reached the last maze stays this long, then leaves
PROBES = 6        # long-lived players that open a second tab on another process every half second
SLOT_S = 0.1      # two homes are counted in slots of this length
# Two sentinels that ask for votes at once split them, and a failover is tried again only after twice this
# (bench/failover.py runs the same).
FAILOVER_TIMEOUT_MS = 3000
PROMOTED_WITHIN_S = 30
FLUSH_TRIES = 5   # starts raced with a FLUSHALL until the start's campaign wins
CLONE_NEWNET = 0x40000000
LEVELS = 7


def say(*a):
    print(*a, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- the campaign

def campaign():
    """Seven rooms of the server's sizes. Every cell of room i holds the level number i + 1 in its passage bits
    (the client reads the level off its own cell; nobody moves, so the walls need not agree), rooms 1 to 6
    are exit everywhere (a started player finishes within two ticks), room 7 has no exit."""
    out = bytearray([1, len(lib.SIZES)])
    for i, w in enumerate(lib.SIZES):
        out += (i + 1).to_bytes(4, "big") + w.to_bytes(2, "big")
        cell = (i + 1) | (lib.EXIT if i < LEVELS - 1 else 0)
        out += bytes([cell]) * (w * w)
    return bytes(out)


def level_of(view):
    """The level the window shows, or None for a maze not of this campaign (a process's own, drawn at its
    start): there every cell differs."""
    inside = {c for c in view[:49] if c != " "}
    if len(inside) != 1:
        return None
    return (ord(view[24]) - 32) & 15


# ---------------------------------------------------------------- hosts and links

def sh(*cmd, check=True):
    run = subprocess.run(cmd, capture_output=True, text=True)
    if check and run.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {run.stderr.strip() or run.stdout.strip()}")
    return run.stdout


def netns_list():
    return [line.split()[0] for line in sh("ip", "netns", "list").splitlines() if line.strip()]


def sweep_stale(prefix):
    """Namespaces an earlier run of this harness left behind when it was killed outright (its pid is gone)."""
    for ns in netns_list():
        m = re.match(rf"{prefix}(\d+)-", ns)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            sh("ip", "netns", "del", ns, check=False)


def setns(fd):
    """Moves this process (its one thread: before any other starts) into the network namespace of fd."""
    if ctypes.CDLL(None, use_errno=True).setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


def enter(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        setns(fd)
    finally:
        os.close(fd)


class Net:
    """The hosts: one namespace each plus a hub holding the bridge. With delay, a host's link runs through a
    bridge of its own, a tap, vde_switch, wirefilter and a second tap on the hub's bridge."""

    def __init__(self, tag, rundir, delay):
        self.tag, self.rundir, self.delay = tag, rundir, delay
        self.hub = f"{tag}-hub"
        self.made = []
        self.procs = []   # vde_switch and wirefilter
        self.cuts = []    # hosts with a partition table

    def ns(self, host):
        return f"{self.tag}-{host}"

    def ip(self, host):
        return f"{SUBNET}.{HOSTS[host]}"

    def hx(self, *cmd):
        return sh("ip", "netns", "exec", self.hub, *cmd)

    def up(self):
        for ns in [self.hub] + [self.ns(h) for h in HOSTS]:
            sh("ip", "netns", "add", ns)
            self.made.append(ns)
            sh("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        self.hx("ip", "link", "add", "br0", "type", "bridge")
        self.hx("ip", "link", "set", "br0", "up")
        for i, host in enumerate(HOSTS):
            sh("ip", "link", "add", f"v{i}", "netns", self.hub, "type", "veth", "peer", "name", "eth0",
               "netns", self.ns(host))
            sh("ip", "netns", "exec", self.ns(host), "ip", "addr", "add", f"{self.ip(host)}/24", "dev", "eth0")
            sh("ip", "netns", "exec", self.ns(host), "ip", "link", "set", "eth0", "up")
            if self.delay:
                self.hx("ip", "link", "add", f"b{i}", "type", "bridge")
                self.hx("ip", "tuntap", "add", "dev", f"ta{i}", "mode", "tap")
                self.hx("ip", "tuntap", "add", "dev", f"tb{i}", "mode", "tap")
                for dev, br in ((f"v{i}", f"b{i}"), (f"ta{i}", f"b{i}"), (f"tb{i}", "br0")):
                    self.hx("ip", "link", "set", dev, "master", br)
                for dev in (f"b{i}", f"ta{i}", f"tb{i}"):
                    self.hx("ip", "link", "set", dev, "up")
                sock = os.path.join(self.rundir, f"vde-{host}")
                self.spawn_hub(["vde_switch", "--hub", "--tap", f"ta{i}", "--sock", sock], f"vde-{host}")
                deadline = time.monotonic() + 5
                while not os.path.exists(os.path.join(sock, "ctl")):
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"vde_switch for {host} did not make its socket")
                    time.sleep(0.02)
                self.spawn_hub(["wirefilter", "-v", f"{sock}:tap://tb{i}", "-d", f"{DELAY_MS}+{JITTER_MS}"],
                               f"wirefilter-{host}")
            else:
                self.hx("ip", "link", "set", f"v{i}", "master", "br0")
            self.hx("ip", "link", "set", f"v{i}", "up")
        # Static neighbours: no ARP round trips through the delayed links, none lost in a partition.
        macs = {h: re.search(r"link/ether (\S+)", sh("ip", "netns", "exec", self.ns(h), "ip", "link", "show",
                                                      "eth0")).group(1) for h in HOSTS}
        for h in HOSTS:
            for o in HOSTS:
                if o != h:
                    sh("ip", "netns", "exec", self.ns(h), "ip", "neigh", "replace", self.ip(o), "lladdr", macs[o],
                       "dev", "eth0", "nud", "permanent")

    def spawn_hub(self, cmd, name):
        # stdin stays open and unread: both tools end when their console reaches its end.
        with open(os.path.join(self.rundir, name + ".log"), "w") as out:
            self.procs.append(subprocess.Popen(["ip", "netns", "exec", self.hub, *cmd], stdin=subprocess.PIPE,
                                               stdout=out, stderr=subprocess.STDOUT))

    def rtt_ms(self, a, b):
        if not shutil.which("ping"):
            return None
        out = sh("ip", "netns", "exec", self.ns(a), "ping", "-c", "5", "-i", "0.2", "-q", self.ip(b), check=False)
        m = re.search(r"= [\d.]+/([\d.]+)/", out)
        return float(m.group(1)) if m else None

    def cut(self, side, other):
        """Drops every packet between the hosts of side and those of other (the tables sit on side's hosts)."""
        addrs = ", ".join(self.ip(h) for h in other)
        for h in side:
            rules = (f"table inet chaos {{"
                     f" chain i {{ type filter hook input priority 0; ip saddr {{ {addrs} }} drop; }};"
                     f" chain o {{ type filter hook output priority 0; ip daddr {{ {addrs} }} drop; }}; }}")
            sh("ip", "netns", "exec", self.ns(h), "nft", rules)
            self.cuts.append(h)

    def heal(self):
        for h in self.cuts:
            sh("ip", "netns", "exec", self.ns(h), "nft", "delete", "table", "inet", "chaos", check=False)
        self.cuts = []

    def down(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs:
            lib.stop(proc)
        for ns in reversed(self.made):
            sh("ip", "netns", "del", ns, check=False)
        self.made = []


# ---------------------------------------------------------------- the world's parts

class Stack:
    """Redis master, two replicas, three sentinels and the game processes, each on its host."""

    def __init__(self, net, server, replicas, rundir, min_replicas=(0, 0)):
        self.net, self.server, self.replicas, self.rundir = net, server, replicas, rundir
        self.min_replicas = min_replicas  # the masters' min-replicas-to-write and min-replicas-max-lag
        self.procs = {}
        self.starts = {}  # host -> its log's "World: joined" lines before its latest start

    def spawn(self, host, name, cmd):
        with open(os.path.join(self.rundir, name + ".log"), "a") as out:
            proc = subprocess.Popen(["ip", "netns", "exec", self.net.ns(host), *cmd], stdout=out,
                                    stderr=subprocess.STDOUT)
        self.procs[name] = proc
        return proc

    def redis(self, host, role_args=()):
        home = os.path.join(self.rundir, host)
        os.makedirs(home, exist_ok=True)
        ip = self.net.ip(host)
        # Every Redis the same way: after a failover any of them is the master.
        guard = ["--min-replicas-to-write", str(self.min_replicas[0]), "--min-replicas-max-lag",
                 str(self.min_replicas[1])] if self.min_replicas[0] else []
        self.spawn(host, host, ["redis-server", "--port", str(REDIS_PORT), "--bind", ip, "--protected-mode", "no",
                                "--save", "", "--appendonly", "yes", "--appendfsync", "always", "--dir", home,
                                *guard, *role_args])

    def call(self, host, *args, port=REDIS_PORT):
        with RedisClient(port, host=self.net.ip(host), within=2) as c:
            return c.call(*args)

    def wait(self, what, cond, within=20):
        end = time.monotonic() + within
        while True:
            try:
                if cond():
                    return
            except (OSError, RedisError):
                pass
            if time.monotonic() > end:
                raise RuntimeError(f"timed out waiting for {what}")
            time.sleep(0.05)

    def up(self):
        self.redis("m")
        self.wait("the master", lambda: self.call("m", "PING") == "PONG")
        for r in ("r1", "r2"):
            self.redis(r, ["--replicaof", self.net.ip("m"), str(REDIS_PORT)])
        for r in ("r1", "r2"):
            self.wait(f"replica {r} in sync", lambda: b"master_link_status:up" in self.call(r, "INFO", "replication"))
        for s in ("s1", "s2", "s3"):
            conf = os.path.join(self.rundir, f"{s}.conf")
            lib.write_sentinel(conf, SENTINEL_PORT, self.net.ip(s), self.rundir, MASTER, self.net.ip("m"), REDIS_PORT,
                               FAILOVER_TIMEOUT_MS, ["protected-mode no"])
            self.spawn(s, s, ["redis-sentinel", conf])
        for s in ("s1", "s2", "s3"):
            self.wait(f"sentinel {s} knowing both replicas and the other sentinels", lambda: (
                len(self.call(s, "SENTINEL", "REPLICAS", MASTER, port=SENTINEL_PORT)) == 2 and
                len(self.call(s, "SENTINEL", "SENTINELS", MASTER, port=SENTINEL_PORT)) == 2))
        self.call("m", "SET", f"{WORLD}:campaign", campaign())
        for a in ("a1", "a2"):
            self.start_server(a)
        for a in ("a1", "a2"):
            self.wait_joined(a)

    def start_server(self, host):
        self.starts[host] = self.log(host).count("World: joined") if host in self.procs else 0
        url = "sentinel://" + ",".join(f"{self.net.ip(s)}:{SENTINEL_PORT}" for s in ("s1", "s2", "s3"))
        self.spawn(host, host, [self.server, "--port", str(GAME_PORT), "--metrics",
                                f"{self.net.ip(host)}:{METRICS_PORT}", "--world", f"{url}/{MASTER}/{WORLD}",
                                "--world-replicas", str(self.replicas)])

    def log(self, name):
        with open(os.path.join(self.rundir, name + ".log"), errors="replace") as f:
            return f.read()

    def wait_joined(self, host, within=20):
        def joined():
            if self.procs[host].poll() is not None:
                raise RuntimeError(f"the server on {host} ended with status {self.procs[host].returncode}:\n"
                                   + self.log(host)[-2000:])
            return self.log(host).count("World: joined") > self.starts[host]
        self.wait(f"the server on {host} to join the world", joined, within)

    def master(self):
        """The host the sentinels name as master (asked of each in turn), or None."""
        by_ip = {self.net.ip(h): h for h in HOSTS}
        for s in ("s1", "s2", "s3"):
            try:
                addr = self.call(s, "SENTINEL", "GET-MASTER-ADDR-BY-NAME", MASTER, port=SENTINEL_PORT)
            except (OSError, RedisError):
                continue
            if addr:
                return by_ip.get(addr[0].decode())
        return None

    def down(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.send_signal(signal.SIGCONT)
                proc.terminate()
        for proc in self.procs.values():
            lib.stop(proc)


# ---------------------------------------------------------------- the players

class Tally:
    def __init__(self):
        self.hellos = {}          # pid -> time of its Hello
        self.failed = []          # (time the join was sent, process) of joins with no Hello
        self.reached = {}         # pid -> highest level a process told it finished to, since counting began
        self.views = {}           # pid -> {slot: set of processes}
        self.levelups = 0         # "w" messages, since counting began
        self.short = {}           # pid -> (level it was told of, level the master holds), where those differ
        self.count_from = 0.0     # joins and levels before this do not count (a FLUSHALL drops them by design)


class Player:
    def __init__(self, load, pid, home, probe=False):
        self.load, self.pid, self.home, self.probe = load, pid, home, probe
        self.sessions = {}        # process -> task of an open session
        self.trying = set()       # processes a second tab is being opened on
        self.active = None        # the process the player plays on
        self.level = 1
        self.sat = None           # when it reached the last maze
        self.done = False

    async def session(self, proc, first):
        """One WebSocket on proc until it closes. Each plays (starts every level); the active one also decides
        when the process has gone silent and when the player leaves. Returns True when the upgrade went
        through."""
        load = self.load
        try:
            sock = await websockets.connect(f"ws://{load.net.ip(proc)}:{GAME_PORT}/?pid={self.pid}",
                                            open_timeout=2, ping_interval=None, close_timeout=0.5,
                                            compression=None, max_size=None)
        except (InvalidHandshake, ConnectionClosed, OSError, EOFError, asyncio.TimeoutError):
            return False
        self.sessions[proc] = asyncio.current_task()
        if first is not None:
            first.set_result(True)
        tally = load.tally
        level = None    # as this process shows it
        started = None  # when the last start command went out, answered by nothing yet
        last = None     # the last view, while the player is out in its maze
        try:
            async def start():
                nonlocal started, last
                started, last = time.monotonic(), None
                await sock.send("s")
            await start()
            while True:
                try:
                    msg = await asyncio.wait_for(sock.recv(), 0.25)
                except asyncio.TimeoutError:
                    msg = None
                now = time.monotonic()
                if msg == "w":
                    tally.levelups += now >= tally.count_from
                    if level is not None and now >= tally.count_from:
                        tally.reached[self.pid] = max(tally.reached.get(self.pid, 0), level + 1)
                    level = None if level is None else level + 1
                elif msg is not None and len(msg) > 49:
                    level = level_of(msg)
                    load.saw(self.pid, proc, now)
                if msg == "w":
                    # Every tab plays on: the next level after a pause, as a player would.
                    started = None
                    await asyncio.sleep(random.uniform(0.3, 1.2))
                    await start()
                if self.active != proc:
                    continue
                if msg == "w":
                    self.level = level or self.level
                elif msg is not None and len(msg) > 49:
                    started, last = None, now
                    self.level = level
                    if level == LEVELS and self.sat is None:
                        self.sat = now
                elif msg is None:
                    quiet = (started is not None and now - started > SILENT_S) or \
                        (last is not None and now - last > SILENT_S)
                    if quiet:
                        self.active = None  # played elsewhere from now on; this socket stays open and is read
                    elif not self.probe and (not load.running or (self.sat is not None and now - self.sat > SIT_S)):
                        self.done = True
                        await sock.close()
                        return True
        except (ConnectionClosed, OSError, EOFError):
            pass
        finally:
            self.sessions.pop(proc, None)
            if self.active == proc:
                self.active = None
        return True

    async def tab(self, proc):
        self.trying.add(proc)
        try:
            await self.session(proc, None)
        finally:
            self.trying.discard(proc)

    async def run(self):
        """Plays on home; whenever no session is active, tries the processes in turn (home first), every
        0.2 s; a probe also tries every other process every half second while it plays."""
        load = self.load
        order = [self.home] + [p for p in load.procs if p != self.home]
        last_probe = 0.0
        while not self.done and time.monotonic() < load.deadline:
            if self.active is None:
                for proc in order:
                    if proc in self.sessions or not load.alive(proc):
                        continue
                    self.active = proc
                    first = asyncio.get_running_loop().create_future()
                    task = asyncio.create_task(self.session(proc, first))
                    done, _ = await asyncio.wait([task, first], return_when=asyncio.FIRST_COMPLETED)
                    if first.done():
                        break
                    self.active = None
                else:
                    await asyncio.sleep(0.2)
                    continue
            if self.probe and time.monotonic() - last_probe > 0.5 and load.running:
                last_probe = time.monotonic()
                for proc in load.procs:
                    if proc not in self.sessions and proc not in self.trying and load.alive(proc):
                        asyncio.create_task(self.tab(proc))
            await asyncio.sleep(0.05)
        for task in list(self.sessions.values()):
            task.cancel()


class Load:
    """The client host: joins in flight over the processes, new players at a steady pace, probes."""

    def __init__(self, net, procs):
        self.net = net
        self.procs = list(procs)   # every process a player may reach (one not started yet is skipped)
        self.down = set()          # processes known not to be running now
        self.tally = Tally()
        self.running = True
        self.deadline = time.monotonic() + 600
        self.players = []
        self.n = 0
        self.flush_tries = 0

    def alive(self, proc):
        return proc not in self.down

    def saw(self, pid, proc, now):
        if now < self.tally.count_from:
            return
        self.tally.views.setdefault(pid, {}).setdefault(int(now / SLOT_S), set()).add(proc)

    async def join(self, proc):
        self.n += 1
        n = 1 + self.n % 60000
        sent = time.monotonic()
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(self.net.ip(proc), GAME_PORT), 1)
            try:
                writer.write(f"GET /?canijoinpls={n} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n".encode())
                reply = await asyncio.wait_for(reader.read(), JOIN_TIMEOUT_S)
            finally:
                writer.close()
        except (OSError, asyncio.TimeoutError):
            reply = b""
        m = re.search(rb"Hello, (\d+)$", reply)
        if not m:
            self.tally.failed.append((sent, proc))
            return None
        pid = int(m.group(1))
        if sent >= self.tally.count_from:
            self.tally.hellos[pid] = time.monotonic()
        return pid

    async def joiner(self, k):
        i = k
        while self.running:
            live = [p for p in self.procs if self.alive(p)]
            i += 1
            if not live:
                await asyncio.sleep(0.1)
                continue
            if await self.join(live[i % len(live)]) is None:
                await asyncio.sleep(0.1)
            await asyncio.sleep(random.uniform(0.05, 0.15))

    async def spawner(self):
        i = 0
        for k in range(PROBES):
            await self.add(self.procs[k % 2], probe=True)
        while self.running:
            i += 1
            live = [p for p in self.procs if self.alive(p)]
            if live:
                await self.add(live[i % len(live)])
            await asyncio.sleep(1 / NEW_PLAYERS_PER_S)

    async def add(self, proc, probe=False):
        pid = await self.join(proc)
        if pid is not None:
            p = Player(self, pid, proc, probe)
            self.players.append(p)
            p.task = asyncio.create_task(p.run())

    async def stop(self):
        self.running = False
        self.deadline = time.monotonic() + 3
        await asyncio.gather(*(p.task for p in self.players), return_exceptions=True)
        for task in asyncio.all_tasks():
            if task is not asyncio.current_task():
                task.cancel()


# ---------------------------------------------------------------- one row

async def metric(net, host, name):
    """One sample of a process's /metrics, or None when it does not answer within a second."""
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(net.ip(host), METRICS_PORT), 1)
        try:
            writer.write(b"GET /metrics HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
            data = await asyncio.wait_for(reader.read(), 1)
        finally:
            writer.close()
    except (OSError, asyncio.TimeoutError):
        return None
    m = re.search(rb"^" + re.escape(name.encode()) + rb" (\d+)$", data, re.M)
    return int(m.group(1)) if m else None


async def split_watch(net, load, since):
    """Notes, every half second, whether a process drops the others' presence (of another campaign: the
    world split); since[0] is the moment counting begins, and the last drop seen after it is returned."""
    last, seen = {}, 0.0
    while load.running:
        for host in load.procs:
            if not load.alive(host):
                continue
            n = await metric(net, host, "maze_world_messages_dropped_total")
            if n is not None:
                if host in last and n > last[host] and since[0] is not None:
                    seen = max(seen, time.monotonic() - since[0])
                last[host] = n
        await asyncio.sleep(0.5)
    return seen


async def fault(row, st, load):
    """Applies the row's fault and heals it; returns the moment it began."""
    net = st.net
    loop = asyncio.get_running_loop()
    t0 = time.monotonic()
    if row == "pause":
        st.procs["a1"].send_signal(signal.SIGSTOP)
        await asyncio.sleep(PAUSE_S)
        st.procs["a1"].send_signal(signal.SIGCONT)
    elif row == "cut":
        net.cut(["a1"], ["m", "r1", "r2", "s1", "s2", "s3"])
        await asyncio.sleep(CUT_S)
        net.heal()
    elif row == "partition":
        net.cut(["m", "a1"], ["r1", "r2", "s1", "s2", "s3", "a2", "a3"])
        await asyncio.sleep(PARTITION_S)
        net.heal()
    elif row == "kill":
        st.procs["m"].kill()
        await loop.run_in_executor(None, st.procs["m"].wait)
        # Counted from the promotion on: a vote the sentinels split is tried again seconds later.
        end = time.monotonic() + PROMOTED_WITHIN_S
        while await loop.run_in_executor(None, st.master) in ("m", None) and time.monotonic() < end:
            await asyncio.sleep(0.1)
    elif row == "flush":
        # The race is the start's to win: it stores its own campaign after the FLUSHALL and before the
        # others' once-a-second check stores theirs again. When they were first, the start is undone and
        # the race run again, a few times at most.
        for attempt in range(1, FLUSH_TRIES + 1):
            t = load.tally  # what was stored before the FLUSHALL is lost with it by design: counted from here
            t0 = t.count_from = time.monotonic()
            t.hellos.clear()
            t.reached.clear()
            t.views.clear()
            t.levelups = 0
            st.call("m", "FLUSHALL")
            st.start_server("a3")
            load.down.discard("a3")
            await loop.run_in_executor(None, st.wait_joined, "a3")
            load.flush_tries = attempt
            if st.call("m", "GET", f"{WORLD}:campaign") != campaign() or attempt == FLUSH_TRIES:
                break
            load.down.add("a3")
            await loop.run_in_executor(None, lib.stop, st.procs["a3"])
            await asyncio.sleep(1)
    return t0


def joins_back(tally, t0, procs_alive):
    """From t0 until every live process answers joins again: the last failed join after t0, per process; 0
    when none failed."""
    last = 0.0
    for sent, proc in tally.failed:
        if sent >= t0 and proc in procs_alive:
            last = max(last, sent - t0)
    return last


async def drive(row, st, load, warm, after):
    tasks = [asyncio.create_task(load.joiner(k)) for k in range(JOINERS)]
    tasks.append(asyncio.create_task(load.spawner()))
    since = [None]
    watch = asyncio.create_task(split_watch(st.net, load, since))
    await asyncio.sleep(warm)
    since[0] = time.monotonic()
    t0 = await fault(row, st, load)
    await asyncio.sleep(after)
    load.running = False
    split = await watch
    await load.stop()
    return t0, max(0.0, split - (t0 - since[0]))  # from the fault's last try (a FLUSHALL may be tried again)


def one(args, row, replicas, tag, base):
    rundir = tempfile.mkdtemp(prefix=f"maze-chaos-{row}-", dir=base)
    net = Net(tag, rundir, not args.no_delay)
    st = None
    home_fd = os.open("/proc/self/ns/net", os.O_RDONLY)  # where it comes back to before the hosts go
    res = None
    try:
        net.up()
        enter(f"/run/netns/{net.ns('c')}")  # this process is the client host
        st = Stack(net, args.server, replicas, rundir, (args.min_replicas_to_write, args.min_replicas_max_lag))
        st.up()
        rtt = net.rtt_ms("a1", "m")
        procs = ["a1", "a2"] + (["a3"] if row == "flush" else [])
        load = Load(net, procs)
        if row == "flush":
            load.down.add("a3")
        t0, split = asyncio.run(drive(row, st, load, args.warm, args.after))
        # What a process kept in memory (levels it could not store) is written once it can: a settling time,
        # then the master is read until it holds every level the players were told, or the time is up.
        master = st.master() or "m"
        end = time.monotonic() + SETTLE_S
        tally = load.tally
        while True:
            lost_joins, lost_levels = world_losses(st, master, tally)
            if (lost_joins == 0 and lost_levels == 0) or time.monotonic() > end:
                break
            time.sleep(0.5)
            master = st.master() or master
        two = sum(SLOT_S * 1000 for slots in tally.views.values() for procs in slots.values() if len(procs) > 1)
        pids2 = sum(1 for slots in tally.views.values() if any(len(p) > 1 for p in slots.values()))
        res = {"row": row, "replicas": replicas, "rtt_ms": rtt, "joins": len(tally.hellos),
               "joins_lost": lost_joins, "levels": tally.levelups, "levels_lost": lost_levels,
               "two_homes_ms": round(two), "two_home_pids": pids2,
               "joins_back_s": round(joins_back(tally, t0, procs), 2), "split_s": round(split, 1),
               "flush_tries": load.flush_tries,
               "short": {str(p): v for p, v in list(tally.short.items())[:10]},  # pid: (told, stored)
               "master_after": master}
    except BaseException:
        for name in sorted(os.listdir(rundir)):
            if name.endswith(".log") and not name.startswith(("vde-", "wirefilter-")):
                with open(os.path.join(rundir, name), errors="replace") as f:
                    lines = [l for l in f.read().splitlines() if not l.startswith(("Levelup", "Disconnecting"))]
                say(f"--- {row}: {name} (last 15 lines)\n" + "\n".join(lines[-15:]))
        raise
    else:
        return res
    finally:
        if st is not None:
            st.down()
            if res is not None:
                res["sanitizer"] = [name for name in ("a1", "a2", "a3") if name in st.procs and
                                    re.search(r"Sanitizer|runtime error", st.log(name))]
        setns(home_fd)
        os.close(home_fd)
        net.down()
        if args.keep:
            say(f"chaos: logs of {row} kept in {rundir}")
        else:
            shutil.rmtree(rundir, ignore_errors=True)


def world_losses(st, master, tally):
    """Acknowledged joins the master does not hold, and levels players were told of beyond what it holds."""
    pids = sorted(set(tally.hellos) | set(tally.reached))
    stored = {}
    try:
        with RedisClient(REDIS_PORT, host=st.net.ip(master), within=2) as c:
            for i in range(0, len(pids), 500):
                chunk = pids[i:i + 500]
                for pid, value in zip(chunk, c.call("MGET", *(f"{WORLD}:player:{p}" for p in chunk))):
                    m = re.match(rb"\d+", value or b"")
                    stored[pid] = int(m.group(0)) if m else None
    except (OSError, RedisError):
        return len(tally.hellos), sum(max(0, v - 1) for v in tally.reached.values())
    joins = sum(1 for pid in tally.hellos if stored.get(pid) is None)
    levels = sum(max(0, lvl - (stored.get(pid) or 1)) for pid, lvl in tally.reached.items())
    tally.short = {pid: (lvl, stored.get(pid)) for pid, lvl in tally.reached.items() if lvl > (stored.get(pid) or 1)}
    return joins, levels


def check_tools(delay, rows):
    need = ["ip", "redis-server", "redis-sentinel"]
    if delay:
        need += ["vde_switch", "wirefilter"]
    if {"cut", "partition"} & set(rows):
        need.append("nft")
    missing = [t for t in need if not shutil.which(t)]
    if missing:
        raise SystemExit(f"chaos: {', '.join(missing)} missing; run scripts/setup.sh chaos")
    if os.geteuid() != 0:
        raise SystemExit("chaos: the hosts are network namespaces, which only root may make")


ROWS = ["pause", "cut", "partition", "kill", "flush"]


def header():
    return (f"{'row':<10} {'replicas':>8} {'joins':>6} {'lost':>5} {'levels':>7} {'lost':>5} "
            f"{'two homes':>10} {'pids':>5} {'joins back':>11} {'split':>7}")


def line(r):
    return (f"{r['row']:<10} {r['replicas']:>8} {r['joins']:6d} {r['joins_lost']:5d} {r['levels']:7d} "
            f"{r['levels_lost']:5d} {r['two_homes_ms']:7d} ms {r['two_home_pids']:5d} {r['joins_back_s']:9.2f} s "
            f"{r['split_s']:5.1f} s")


def main(argv=None):
    ap = argparse.ArgumentParser(description="the world's faults over simulated hosts")
    ap.add_argument("--server", required=True)
    ap.add_argument("--rows", default=" ".join(ROWS))
    ap.add_argument("--replicas", default="1 0")
    ap.add_argument("--no-delay", action="store_true")
    ap.add_argument("--warm", type=float, default=WARM_S, help="seconds of load before the fault")
    ap.add_argument("--after", type=float, default=AFTER_S, help="seconds of load after the heal")
    ap.add_argument("--min-replicas-to-write", type=int, default=0,
                    help="every Redis refuses writes with fewer replicas than this answering it (default 0: off)")
    ap.add_argument("--min-replicas-max-lag", type=int, default=10, help="...within this many seconds")
    ap.add_argument("--keep", action="store_true", help="keep every row's logs")
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args(argv)
    rows = args.rows.split()
    bad = [r for r in rows if r not in ROWS]
    if bad or not rows:
        ap.error(f"--rows takes some of {' '.join(ROWS)}, not {' '.join(bad) or 'nothing'}")
    try:
        replicas = [int(r) for r in args.replicas.split()]
    except ValueError:
        ap.error(f"--replicas takes numbers, not {args.replicas!r}")
    if not os.access(args.server, os.X_OK):
        ap.error(f"{args.server} is not an executable")
    if args.no_delay is False and not (shutil.which("vde_switch") and shutil.which("wirefilter")):
        say("chaos: vde_switch or wirefilter missing: links without delay (scripts/setup.sh chaos installs them)")
        args.no_delay = True
    check_tools(not args.no_delay, rows)
    random.seed(args.seed)
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    prefix = "mzch"
    sweep_stale(prefix)
    tag = f"{prefix}{os.getpid()}"
    base = tempfile.mkdtemp(prefix="maze-chaos-")
    results = []
    links = f"delayed {DELAY_MS} ± {JITTER_MS} ms" if not args.no_delay else "undelayed"
    guard = (f"; min-replicas-to-write {args.min_replicas_to_write}, max-lag {args.min_replicas_max_lag} s"
             if args.min_replicas_to_write else "")
    print(f"hosts on a bridge, each link {links}; a Redis master, two replicas, three sentinels (down-after 1000 ms)"
          f"{guard}; two processes", flush=True)
    print(header(), flush=True)
    try:
        for replicas_n in replicas:
            for row in rows:
                res = one(args, row, replicas_n, tag, base)
                results.append(res)
                print(line(res) + f"   (rtt {res['rtt_ms']} ms)", flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(base, ignore_errors=True)
    if args.json:
        print(json.dumps(results))
    return results


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        say("chaos: stopped")
        sys.exit(130)
