#!/usr/bin/env python3
"""The world's cost: BOTS maze-bot load bots crowded in level 1, on one server process alone (no --world;
the "0" of --servers), on one process of a world and on several sharing it through one redis-server, started
here on free ports from --port-base (default 23200). CPU ratios are to the first row's.
Per row, over the measured window: each process's CPU and Redis's (from /proc, % of one core), the bus's
bytes per second in and out of Redis (its INFO), the bots' gap p99 (the worst of the maze-bot instances, one
per process) and their messages per second in all, and the delay of a remote record: a probe player on the first process turns every 0.3 s, and
an observer on the second notes when the turn shows in its view message; the delay is that time less the
time the turn showed in the probe's own message (a local record), p50 and p99.

Usage: bench/world.py --server BUILD/maze-server --bot BUILD/maze-bot [--bots 1000] [--seconds 15]
       [--servers "0 1 2 4"] [--port-base 23200]"""
import argparse
import asyncio
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time

import websockets

from common import wait_for
from lib import Redis, bindable, get  # the tests' Redis, started and asked the same way

TCK = os.sysconf("SC_CLK_TCK")


def cputicks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


class Probe:
    """The probe on one process, an observer on another; the delays of the probe's turns between them."""

    def __init__(self, port_p, port_o):
        self.port_p, self.port_o = port_p, port_o
        self.turns = {}       # velocity -> times it first showed in the probe's own message, in order
        self.seen = []        # (time, velocity) as the observer saw the probe
        self.pid = None
        self.visible = False
        self.stop = False

    async def join(self, port, n):
        reply = await asyncio.get_running_loop().run_in_executor(None, get, port, f"/?canijoinpls={n}")
        return int(re.search(r"Hello, (\d+)", reply).group(1))

    def connect(self, port, pid):
        return websockets.connect(f"ws://127.0.0.1:{port}/?pid={pid}", ping_interval=None, compression=None,
                                  max_size=None, open_timeout=30)

    async def player(self):
        self.pid = await self.join(self.port_p, 65001)
        async with self.connect(self.port_p, self.pid) as ws:
            await ws.send("s")
            last = None

            async def turns():
                key = "r"
                while not self.stop:
                    await ws.send(key)
                    key = "l" if key == "r" else "r"
                    await asyncio.sleep(0.3)

            turner = asyncio.create_task(turns())
            async for msg in ws:
                if self.stop:
                    break
                own = msg[49:].split(";")[0].split(",")
                if len(own) == 7 and own[2] != last:
                    last = own[2]
                    self.turns.setdefault(last, []).append(time.monotonic())
            turner.cancel()

    async def observer(self):
        while self.pid is None:
            await asyncio.sleep(0.1)
        low = self.pid & 0xFFFF
        pid = await self.join(self.port_o, 65002)
        while not self.stop:
            # Every connection spawns anew: connect again until the probe is within reach.
            async with self.connect(self.port_o, pid) as ws:
                await ws.send("s")
                misses = 0
                async for msg in ws:
                    if self.stop:
                        return
                    rec = [r.split(",") for r in msg[49:].split(";")[1:-1]]
                    mine = [r for r in rec if (int(r[4]) << 8 | int(r[5])) == low]
                    if mine:
                        misses = 0
                        self.visible = True
                        self.seen.append((time.monotonic(), mine[0][2]))
                    else:
                        misses += 1
                        if misses > 10:
                            break

    def delays(self):
        out = []
        last = None
        for at, vel in self.seen:
            if vel != last and last is not None:
                local = [t for t in self.turns.get(vel, []) if t <= at + 0.05]
                if local and at - local[-1] < 1.0:
                    out.append(at - local[-1])
            last = vel
        return sorted(out)


def pct(values, q):
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def row(args, nservers, rundir, ports):
    procs = []

    def spawn(cmd, log):
        with open(os.path.join(rundir, log), "w") as out:
            p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        procs.append(p)
        return p

    alone = nservers == 0
    nservers = max(nservers, 1)
    redis = None
    try:
        if not alone:
            redis = Redis(next(ports), rundir).start(60)  # in memory only
        servers = []
        for i in range(nservers):
            # Processes tick in phases of their own: started one after the other at once, they would tick nearly
            # together, and the delay of a remote record would be that one phase difference.
            time.sleep(random.uniform(0, 0.1))
            port = next(ports)
            world = [] if alone else ["--world", f"127.0.0.1:{redis.port}/bench"]
            servers.append((port, spawn([args.server, "--port", str(port), *world], f"server-{port}.log")))
            if alone:
                wait_for("the server", lambda: "Hello" in get(port, "/?canijoinpls=9"), 60, 0.1)
            else:
                wait_for("a server", lambda: "World: joined" in open(os.path.join(rundir, f"server-{port}.log")).read(),
                         60, 0.1)
        bots = []
        for i, (port, _) in enumerate(servers):
            n = args.bots // nservers + (1 if i < args.bots % nservers else 0)
            out = open(os.path.join(rundir, f"bot-{port}.json"), "w")
            bots.append(subprocess.Popen([args.bot, "load", "--port", str(port), "--bots", str(n), "--seconds",
                                          str(args.seconds), "--ramp", "2", "--json"], stdout=out,
                                         stderr=subprocess.DEVNULL))
        probe = Probe(servers[0][0], servers[-1][0]) if nservers > 1 else None

        def visitors():
            m = re.search(r'"nvisitors":(\d+)', get(servers[0][0], "/stats"))
            return int(m.group(1)) if m else 0

        async def window():
            tasks = [asyncio.create_task(probe.player()), asyncio.create_task(probe.observer())] if probe else []
            loop = asyncio.get_running_loop()
            end = time.monotonic() + 60
            while await loop.run_in_executor(None, visitors) < args.bots + (2 if probe else 0):
                if time.monotonic() > end:
                    print("bench-world: not all bots connected; figures cover those that did", file=sys.stderr)
                    break
                await asyncio.sleep(0.2)
            await asyncio.sleep(1)  # maze-bot's window starts a second after the last upgrade
            pids = [p.pid for _, p in servers] + ([redis.proc.pid] if redis else [])
            c0, t0 = [cputicks(p) for p in pids], time.monotonic()
            b0 = info(redis) if redis else {}
            await asyncio.sleep(args.seconds - 2)
            c1, t1 = [cputicks(p) for p in pids], time.monotonic()
            b1 = info(redis) if redis else {}
            if probe:
                probe.stop = True
            for t in tasks:
                t.cancel()
            cpu = [100 * (b - a) / TCK / (t1 - t0) for a, b in zip(c0, c1)]
            bus = [(b1[k] - b0[k]) / (t1 - t0) / 1e3 if redis else float("nan")
                   for k in ("total_net_input_bytes", "total_net_output_bytes")]
            if not redis:
                cpu.append(float("nan"))
            return cpu, bus

        cpu, bus = asyncio.run(window())
        for b in bots:
            b.wait(timeout=args.seconds + 120)
        reports = [json.load(open(os.path.join(rundir, f"bot-{port}.json"))) for port, _ in servers]
        p99 = max(r["gap_ms"]["p99"] for r in reports)
        mps = sum(r["messages_per_s"] for r in reports)
        delays = probe.delays() if probe else []
        return {"servers": "1 alone" if alone else nservers, "cpu": cpu[:-1], "redis_cpu": cpu[-1], "bus_in_kbs": bus[0],
                "bus_out_kbs": bus[1], "gap_p99_ms": p99, "msgs_per_s": mps, "delay_n": len(delays),
                "delay_p50_ms": 1000 * pct(delays, 0.5), "delay_p99_ms": 1000 * pct(delays, 0.99)}
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            p.wait()
        if redis:
            redis.stop()


def info(redis):
    return {k: int(v) for k, v in redis.info("stats").items() if re.fullmatch(r"total_net_\w+_bytes", k)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--bot", required=True)
    ap.add_argument("--bots", type=int, default=1000)
    ap.add_argument("--seconds", type=int, default=15)
    ap.add_argument("--servers", default="0 1 2 4")
    ap.add_argument("--port-base", type=int, default=23200)
    args = ap.parse_args()
    if args.seconds < 5:
        ap.error("--seconds must be at least 5")
    counts = [int(s) for s in args.servers.split()]
    rundir = tempfile.mkdtemp(prefix="bench-world-")
    ports = (p for p in range(args.port_base, args.port_base + 100) if bindable(p))
    print(f"{args.bots} bots in level 1 of one world, {args.seconds} s each (CPU in % of one core)")
    print(f"{'processes':>9} {'CPU per process':>28} {'Redis CPU':>9} {'bus in KB/s':>11} {'bus out KB/s':>12} "
          f"{'msgs/s':>7} {'gap p99':>8} {'remote delay p50/p99 (n)':>26}")
    base = None
    for n in counts:
        r = row(args, n, rundir, ports)
        base = base or max(max(r["cpu"]), 0.1)
        cpus = " ".join(f"{c:.1f}" for c in r["cpu"]) + f" ({max(r['cpu']) / base:.2f}x)"
        delay = (f"{r['delay_p50_ms']:.0f}/{r['delay_p99_ms']:.0f} ms ({r['delay_n']})" if r["delay_n"] else "-")
        fig = lambda v, f: "-" if v != v else format(v, f)  # nan: no Redis in the row
        print(f"{r['servers']:>9} {cpus:>28} {fig(r['redis_cpu'], '.1f'):>9} {fig(r['bus_in_kbs'], '.0f'):>11} "
              f"{fig(r['bus_out_kbs'], '.0f'):>12} {r['msgs_per_s']:>7.0f} {r['gap_p99_ms']:>6.0f}ms {delay:>26}", flush=True)


if __name__ == "__main__":
    main()
