#!/usr/bin/env python3
"""The world through a failover: a master and two replicas of the world's Redis (append-only, fsync always),
three sentinels (down-after-milliseconds 1000), and two server processes with --world sentinel://...; BOTS
bots of maze-bot load --rejoin (half on each process) and a join flood (JOINS_IN_FLIGHT requests at a time,
over both) run while the master is killed with SIGKILL, KILL_AT seconds in, and PLAYERS bots of maze-bot
play --rejoin solve levels meanwhile: the campaign is one of open rooms (no walls inside, the exit in the
middle), stored before the processes start, so that a level takes seconds. Per --world-replicas value
(--replicas, default "0 1"), one run; it prints:

- joins back: from the kill to the first "Hello" of a join sent after it (the world answering joins again);
- promoted: from the kill to the sentinels naming the replica;
- presence back: from the promotion to both processes' metrics showing the link up and the other's players;
- acknowledged joins lost: pids that got a Hello and that the promoted master does not hold;
- level changes lost: the levels the bots finished (maze-bot's counts) less those the world holds (the sum
  over its players of their level less one) once the processes have written what they kept;
- joins/s of the flood before the kill (the same layout, so a ratio between the runs), and the bots' longest
  gap between view messages, in ms.

Two replicas: with --world-replicas 1 and a single replica, the promoted master has none left and every join
is refused until the old master is back as a replica (some ten seconds after it restarts: the sentinels wait
before they reconfigure it). Ports: free ones from --port-base (default 23400) on.

Usage: bench/failover.py --server BUILD/maze-server --bot BUILD/maze-bot [--bots 300] [--seconds 12]
       [--kill-at 4] [--replicas "0 1"] [--port-base 23400]"""
import argparse
import asyncio
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

from common import wait_for
from lib import bindable, campaign, get, write_sentinel

MASTER = "bench-master"
WORLD = "fb"
JOINS_IN_FLIGHT = 24
PLAYERS = 10  # maze-bot play bots per process
LEVELS = 4    # each plays this many levels, some of them through the failover


def cli(port, *args):
    try:
        return subprocess.run(["redis-cli", "-p", str(port), *args], capture_output=True, timeout=5,
                              text=True).stdout.strip()
    except subprocess.TimeoutExpired:
        return ""


def store(port, key, value):
    """SET over RESP: redis-cli would mangle the binary value."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        k = key.encode()
        s.sendall(b"*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n" % (len(k), k, len(value), value))
        if not s.recv(64).startswith(b"+OK"):
            sys.exit("bench-failover: could not store the campaign")


class Run:
    def __init__(self, args, replicas, rundir):
        self.args, self.replicas, self.rundir = args, replicas, rundir
        free = (p for p in range(args.port_base, args.port_base + 100) if bindable(p))
        self.master, self.replica_ports = next(free), [next(free), next(free)]
        self.sentinels = [next(free) for _ in range(3)]
        self.servers = [next(free), next(free)]
        self.metrics = [next(free), next(free)]
        self.procs = {}

    def spawn(self, name, cmd, **kw):
        out = open(os.path.join(self.rundir, f"{name}.log"), "w")
        self.procs[name] = subprocess.Popen(cmd, stdout=kw.pop("stdout", out), stderr=out, **kw)
        return self.procs[name]

    def redis(self, name, port, *extra):
        home = os.path.join(self.rundir, name)
        os.makedirs(home, exist_ok=True)
        self.spawn(name, ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly",
                          "yes", "--appendfsync", "always", "--dir", home, *extra])
        wait_for(f"{name} on port {port}", lambda: cli(port, "ping") == "PONG")

    def start(self):
        self.redis("master", self.master)
        for i, port in enumerate(self.replica_ports):
            self.redis(f"replica-{i}", port, "--replicaof", "127.0.0.1", str(self.master))
            wait_for("a replica in sync", lambda: "master_link_status:up" in cli(port, "info", "replication"))
        for i, port in enumerate(self.sentinels):
            conf = os.path.join(self.rundir, f"sentinel-{i}.conf")
            write_sentinel(conf, port, "127.0.0.1", self.rundir, MASTER, "127.0.0.1", self.master, 3000)
            self.spawn(f"sentinel-{i}", ["redis-sentinel", conf])
        for port in self.sentinels:
            wait_for(f"sentinel {port} knowing the replicas and the others",
                     lambda: all(str(r) in cli(port, "sentinel", "replicas", MASTER) for r in self.replica_ports)
                     and len(re.findall(r"^name$", cli(port, "sentinel", "sentinels", MASTER), re.M)) == 2)
        store(self.master, f"{WORLD}:campaign", campaign())
        url = "sentinel://" + ",".join(f"127.0.0.1:{p}" for p in self.sentinels) + f"/{MASTER}/{WORLD}"
        for port, mport in zip(self.servers, self.metrics):
            self.spawn(f"server-{port}", [self.args.server, "--port", str(port), "--metrics", str(mport), "--world",
                                          url, "--world-replicas", str(self.replicas)])
            log = os.path.join(self.rundir, f"server-{port}.log")
            wait_for(f"server {port} in the world", lambda: "World: joined" in open(log).read())

    def named(self):
        out = cli(self.sentinels[0], "sentinel", "get-master-addr-by-name", MASTER).split()
        return int(out[1]) if len(out) == 2 else None

    def stop(self):
        for proc in self.procs.values():
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs.values():
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


async def join(port, n):
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 5)
        writer.write(f"GET /?canijoinpls={n} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n".encode())
        reply = await asyncio.wait_for(reader.read(), 10)
        writer.close()
    except (OSError, asyncio.TimeoutError):
        return None
    m = re.search(rb"Hello, (\d+)$", reply)
    return int(m.group(1)) if m else None


def presence_whole(run):
    for mport in run.metrics:
        text = get(mport, "/metrics")
        up = re.search(r"^maze_world_link_up (\d+)", text, re.M)
        remote = re.search(r"^maze_world_remote_players (\d+)", text, re.M)
        if not up or up.group(1) != "1" or not remote or int(remote.group(1)) < run.args.bots // 2 * 0.9:
            return False
    return True


async def flood_through_failover(run):
    args = run.args
    t0 = time.monotonic()
    hellos = {}       # pid -> time of its Hello
    sent_after = []   # (time sent, time answered) of joins sent after the kill
    killed = promoted = whole = None
    end = t0 + args.seconds
    count = 0

    async def worker(k):
        nonlocal count
        while time.monotonic() < end:
            count += 1
            port = run.servers[count % 2]
            sent = time.monotonic()
            pid = await join(port, 1 + (count * 7 + k) % 60000)
            if pid is None:
                await asyncio.sleep(0.01)
                continue
            hellos[pid] = time.monotonic()
            if killed is not None and sent > killed:
                sent_after.append((sent, hellos[pid]))

    async def killer():
        nonlocal killed, promoted, whole
        await asyncio.sleep(args.kill_at)
        run.procs["master"].kill()
        killed = time.monotonic()
        await asyncio.to_thread(run.procs["master"].wait)
        limit = killed + 30  # a run that never comes back prints "-" rather than hanging
        while await asyncio.to_thread(run.named) == run.master:
            if time.monotonic() > limit:
                return
            await asyncio.sleep(0.02)
        promoted = time.monotonic()
        while not await asyncio.to_thread(presence_whole, run):
            if time.monotonic() > limit:
                return
            await asyncio.sleep(0.05)
        whole = time.monotonic()

    await asyncio.gather(killer(), *(worker(k) for k in range(JOINS_IN_FLIGHT)))
    before = [t for t in hellos.values() if t < killed]
    rate = len(before) / (killed - t0 - 1) if killed - t0 > 1 else 0  # the first second is the bots' ramp
    back = min((answered for _, answered in sent_after), default=None)
    return {
        "hellos": hellos, "rate": rate,
        "joins_back_s": None if back is None else back - killed,
        "promoted_s": None if promoted is None else promoted - killed,
        "presence_back_s": None if whole is None or promoted is None else whole - promoted,
    }


def world_levels(port):
    """The sum over the world's players of their level less one, and the pids it holds."""
    keys = cli(port, "--scan", "--pattern", f"{WORLD}:player:*").split()
    pids, levels = set(), 0
    for i in range(0, len(keys), 500):
        chunk = keys[i:i + 500]
        values = cli(port, "mget", *chunk).split("\n")
        for key, value in zip(chunk, values):
            pids.add(int(key.rsplit(":", 1)[1]))
            levels += int(value) - 1 if value.isdigit() else 0
    return levels, pids


def one(args, replicas):
    with tempfile.TemporaryDirectory(prefix="maze-bench-failover-") as rundir:
        run = Run(args, replicas, rundir)
        try:
            run.start()
            bots = []
            for port in run.servers:
                bots.append(run.spawn(f"bots-{port}", [args.bot, "load", "--port", str(port), "--rejoin", "--bots",
                                                        str(args.bots // 2), "--seconds", str(args.seconds + 4),
                                                        "--ramp", "1", "--json"], stdout=subprocess.PIPE, text=True))
            players = []
            for port in run.servers:
                players.append(run.spawn(f"players-{port}", [args.bot, "play", "--port", str(port), "--rejoin",
                                                              "--bots", str(PLAYERS), "--levels", str(LEVELS),
                                                              "--timeout", "60", "--json"],
                                         stdout=subprocess.PIPE, text=True))
            time.sleep(1.5)  # the bots' ramp, before the flood starts counting
            res = asyncio.run(flood_through_failover(run))
            reports = [json.loads(b.communicate(timeout=120)[0].strip().splitlines()[-1]) for b in bots]
            played = [json.loads(p.communicate(timeout=300)[0].strip().splitlines()[-1]) for p in players]
            # What the processes kept while the world could not take it is written once it can: a moment.
            new = run.named()
            levelups = sum(r.get("levelups", 0) for r in reports) + \
                sum(level["finished"] for p in played for level in p["per_level"])
            stored, pids = world_levels(new)
            for _ in range(40):
                if stored >= levelups:
                    break
                time.sleep(0.1)
                stored, pids = world_levels(new)
            res["joins_lost"] = sum(1 for pid in res["hellos"] if pid not in pids)
            res["levels_lost"] = max(0, levelups - stored)
            res["levelups"] = levelups
            res["gap_max_ms"] = max(r["gap_ms"]["max"] for r in reports)
            res["rejoins"] = sum(r.get("rejoins", 0) for r in reports)
            return res
        finally:
            run.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--bot", required=True)
    ap.add_argument("--bots", type=int, default=300)
    ap.add_argument("--seconds", type=float, default=12)
    ap.add_argument("--kill-at", type=float, default=4)
    ap.add_argument("--replicas", default="0 1")
    ap.add_argument("--port-base", type=int, default=23400)
    args = ap.parse_args()
    print(f"{args.bots} bots of maze-bot load --rejoin and {JOINS_IN_FLIGHT} joins in flight over two processes; "
          f"master SIGKILLed {args.kill_at} s in; sentinels down-after-milliseconds 1000")
    print(f"{'replicas':>8} {'joins/s':>8} {'promoted':>9} {'joins back':>11} {'presence':>9} {'joins':>6} "
          f"{'lost':>5} {'levels':>7} {'lost':>5} {'gap max':>8}")
    for r in args.replicas.split():
        res = one(args, int(r))
        fmt = lambda v: "-" if v is None else f"{v:.2f} s"  # noqa: E731
        print(f"{r:>8} {res['rate']:8.0f} {fmt(res['promoted_s']):>9} {fmt(res['joins_back_s']):>11} "
              f"{fmt(res['presence_back_s']):>9} {len(res['hellos']):6d} {res['joins_lost']:5d} "
              f"{res['levelups']:7d} {res['levels_lost']:5d} {res['gap_max_ms']:6.0f} ms", flush=True)


if __name__ == "__main__":
    main()
