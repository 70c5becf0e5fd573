#!/usr/bin/env python3
"""Capacity: the largest number of maze-bot load --light bots that the release server serves with the bots'
gap p99 within the goal (150 ms), found by doubling and then bisecting, each try on fresh processes. Two
layouts: crowded (every bot in level 1, as joined) and spread (the bots' players stored beforehand at levels
1 to 7 in turn, as players who got there are: in the process's --data file, or in the world's Redis), each on
one process alone and on any number of processes in one world (one redis-server). The bots run in processes
of their own, each at most --bots-per-process strong and each loading one server, so that they never set the
limit. While the bots run, every server's, Redis's and bot process's CPU (% of one core) and resident memory
are sampled; at the largest served number they are printed, with memory per player, and at the first number
not served, what limited it. A try is served when the gap p99 is within the goal, no session was lost and at
most --refused-share of the joins were refused; refused joins are counted apart from late messages.

Then the overload (a crowd that stops reading beside a few players that keep reading: the server's memory
and whether those keep their connections) and the deadline run (one process under a spread world larger than
it can tick in 100 ms: views a second per player against 1000 / the tick's mean time).

Usage: bench/capacity.py --server BUILD/maze-server --bot BUILD/maze-bot [--seconds 6] [--goal-ms 150]
       [--layouts "crowded spread"] [--processes "1 2 4 cores"] [--start 1000] [--max 0] [--steps 4]
       [--port-base 50300] [--bots-per-process 5000] [--overload 8000] [--stall 8] [--deadline 15000]"""
import argparse
import json
import math
import os
import random
import re
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from common import wait_for
from lib import bindable, get, listening, stop

TCK = os.sysconf("SC_CLK_TCK")
LEVELS = 7
CORES = os.cpu_count() or 1
SAMPLE_S = 0.25
# What the bot's JSON report names a failure before the bot had its session, and after.
REFUSALS = ("unreachable", "join_refused", "upgrade_refused", "handshake_timeout")


def cputicks(pid):
    """utime + stime, or None for a process that has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[11]) + int(fields[12])


def rssmib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def metrics(port):
    """The metrics port's samples, name to value, or {} when it does not answer."""
    out = {}
    for m in re.finditer(r"^([a-z_]+) ([0-9.e+-]+)$", get(port, "/metrics"), re.M):
        out[m.group(1)] = float(m.group(2))
    return out


class Sampler:
    """CPU and resident memory of named processes, sampled every SAMPLE_S seconds while the bots run."""

    def __init__(self, pids):
        self.pids = pids  # name -> pid
        self.samples = []  # (t, {name: ticks}, {name: rss})

    def take(self):
        self.samples.append((time.monotonic(), {n: cputicks(p) for n, p in self.pids.items()},
                             {n: rssmib(p) for n, p in self.pids.items()}))

    def cpu(self, name, t0):
        """% of one core between the first sample at or after t0 and the last sample."""
        span = [s for s in self.samples if s[0] >= t0 and s[1][name] is not None]
        if len(span) < 2:
            return float("nan")
        (ta, ca, _), (tb, cb, _) = span[0], span[-1]
        return 100 * (cb[name] - ca[name]) / TCK / (tb - ta)

    def rss(self, name, t0):
        """Peak resident MiB from t0 on."""
        return max((s[2][name] for s in self.samples if s[0] >= t0), default=0.0)


class Run:
    """One try: fresh servers (and Redis), the bots, their figures."""

    def __init__(self, args, scratch):
        self.args, self.scratch = args, scratch
        self.procs = []

    def port(self):
        p = self.args.port_base
        while not bindable(p) or p in self.taken:
            p += 1
        self.taken.add(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            stop(p)
        self.procs = []

    def server(self, port, extra, log):
        p = subprocess.Popen([self.args.server, "--port", str(port)] + extra, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(p)
        wait_for(f"maze-server on {port}", lambda: listening(port) or p.poll() is not None)
        if p.poll() is not None:
            sys.exit(f"bench-capacity: maze-server on port {port} ended at start; see {log.name}")
        return p

    def botprocs(self, nproc, bots, cap=0):
        """How many bot processes, and how many bots each, bot process j loading server j % nproc."""
        k = max(nproc, math.ceil(bots / (cap or self.args.bots_per_process)))
        k += (-k) % nproc  # as many for every server
        return [bots // k + (1 if j < bots % k else 0) for j in range(k)]

    def go(self, layout, nproc, bots, tickstats=False, botcap=0):
        self.taken = set()
        pids = [0] * bots
        if layout == "spread":
            pids = random.sample(range(1, 1 << 32), bots)
        ports = [self.port() for _ in range(nproc)]
        mport = self.port() if tickstats else None
        log = open(os.path.join(self.scratch, "server.log"), "w")
        redis = None
        try:
            if nproc == 1:
                extra = ["--metrics", f"127.0.0.1:{mport}"] if tickstats else []
                if layout == "spread":
                    db = os.path.join(self.scratch, "spread.db")
                    for f in (db, db + "-wal", db + "-shm"):
                        if os.path.exists(f):
                            os.remove(f)
                    # The server makes the file and its campaign; the players are then stored as it stores them.
                    first = self.server(ports[0], ["--data", db], log)
                    first.terminate()
                    first.wait()
                    self.procs.remove(first)
                    with sqlite3.connect(db) as con:
                        con.executemany("INSERT INTO levels (pid, xp) VALUES (?, ?)",
                                        [(pid, i % LEVELS) for i, pid in enumerate(pids)])
                    extra += ["--data", db]
                servers = [self.server(ports[0], extra, log)]
            else:
                rport = self.port()
                rdir = os.path.join(self.scratch, "redis")
                os.makedirs(rdir, exist_ok=True)
                redis = subprocess.Popen(["redis-server", "--port", str(rport), "--bind", "127.0.0.1", "--dir", rdir,
                                          "--save", "", "--appendonly", "no", "--maxclients", "10000"],
                                         stdout=subprocess.DEVNULL)
                self.procs.append(redis)
                wait_for("redis-server", lambda: listening(rport))
                if layout == "spread":
                    # The world's record of each player: its level plus one, under WORLD:player:PID.
                    cmds = "".join(f"SET capacity:player:{pid} {i % LEVELS + 1}\r\n" for i, pid in enumerate(pids))
                    subprocess.run(["redis-cli", "-p", str(rport), "--pipe"], input=cmds.encode(),
                                   stdout=subprocess.DEVNULL, check=True)
                world = ["--world", f"127.0.0.1:{rport}/capacity"]
                servers = [self.server(p, world, log) for p in ports]
                wait_for("the world's link", lambda: open(log.name).read().count("World: joined") >= nproc)
            shares = self.botprocs(nproc, bots, botcap)
            botprocs, at = [], 0
            perserver = [0] * nproc
            for j, share in enumerate(shares):
                port = ports[j % nproc]
                perserver[j % nproc] += share
                cmd = [self.args.bot, "load", "--light", "--port", str(port), "--bots", str(share),
                       "--seconds", str(self.args.seconds), "--ramp", str(self.args.ramp), "--json"]
                if layout == "spread":
                    pf = os.path.join(self.scratch, f"pids{j}")
                    with open(pf, "w") as f:
                        f.write("".join(f"{pid}\n" for pid in pids[at:at + share]))
                    cmd += ["--pids", pf]
                at += share
                out = open(os.path.join(self.scratch, f"bot{j}.json"), "w+")
                botprocs.append((subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL), out))
            names = {f"server{i}": p.pid for i, p in enumerate(servers)}
            names.update({f"bot{j}": b.pid for j, (b, _) in enumerate(botprocs)})
            if redis is not None:
                names["redis"] = redis.pid
            sampler = Sampler(names)
            # A world's stats count the world's upgrades. The bots are in when every one is, or when all but
            # the refusals a served try may have are and no more come (the bots' window has opened then).
            want = perserver if nproc == 1 else [bots] * nproc
            self.settled(ports, want, [b for b, _ in botprocs], limit=120 + bots / 1000)
            # The bots' window opens a second after all are in and closes --seconds later, when they report and
            # end: the figures are those of the samples in between, taken while every bot process still runs.
            t0 = time.monotonic() + 1
            m0 = metrics(mport) if tickstats else {}
            m1, asked = {}, t0
            while all(b.poll() is None for b, _ in botprocs):
                sampler.take()
                if tickstats and time.monotonic() >= asked + 1:  # the last answer before the bots end counts
                    m1 = metrics(mport) or m1
                    asked = time.monotonic()
                time.sleep(SAMPLE_S)
            sampler.samples = sampler.samples[:-1] or sampler.samples  # the last may have seen a bot end
            load = os.getloadavg()[0]
            reports = []
            for b, out in botprocs:
                b.wait()
                out.seek(0)
                try:
                    reports.append(json.load(out))
                except ValueError:
                    reports.append({"failed": bots, "gap_ms": {"p99": float("inf")}, "messages_per_s": 0,
                                    "failures": {"closed": {"bots": 0}}})
            refused = sum(r.get("failures", {}).get(k, {}).get("bots", 0) for r in reports for k in REFUSALS)
            r = {
                "p99": max(r["gap_ms"]["p99"] for r in reports),
                "failed": sum(r["failed"] for r in reports),
                "refused": refused,
                "lost": sum(r["failed"] for r in reports) - refused,
                "mps": sum(r["messages_per_s"] for r in reports),
                "server_cpu": [sampler.cpu(f"server{i}", t0) for i in range(nproc)],
                "bot_cpu": [sampler.cpu(f"bot{j}", t0) for j in range(len(botprocs))],
                "rss": [sampler.rss(f"server{i}", t0) for i in range(nproc)],
                "redis_cpu": sampler.cpu("redis", t0) if redis is not None else None,
                "botprocs": len(botprocs), "load": load,
            }
            if tickstats and m0 and m1:
                n = m1.get("maze_tick_duration_seconds_count", 0) - m0.get("maze_tick_duration_seconds_count", 0)
                s = m1.get("maze_tick_duration_seconds_sum", 0) - m0.get("maze_tick_duration_seconds_sum", 0)
                r["tick_ms"] = 1000 * s / n if n > 0 else float("nan")
            return r
        finally:
            self.stop()
            log.close()

    def overload(self, bots, probes):
        """bots light bots crowded in level 1 whose process stops reading for --stall seconds (SIGSTOP, then
        SIGCONT): a crowd of slow consumers, all far behind at once. Beside them probes light bots in a process of
        their own keep reading. The server's peak resident memory, its drops, the probes' gaps and losses, and
        the server's memory a few seconds after the crowd has left."""
        self.taken = set()
        port = self.port()
        logname = os.path.join(self.scratch, "overload.log")
        log = open(logname, "w")
        try:
            server = self.server(port, [], log)
            shares = self.botprocs(1, bots)
            crowd = []
            for share in shares:
                crowd.append(subprocess.Popen([self.args.bot, "load", "--light", "--port", str(port), "--bots",
                                               str(share), "--seconds", str(self.args.seconds + self.args.stall + 5),
                                               "--ramp", str(self.args.ramp), "--json"],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            self.procs += crowd
            peak = 0.0
            end = time.monotonic() + 120 + bots / 1000
            while (not self.upgraded(port, bots) and all(c.poll() is None for c in crowd)
                   and time.monotonic() < end):
                peak = max(peak, rssmib(server.pid))
                time.sleep(0.2)
            out = open(os.path.join(self.scratch, "probe.json"), "w+")
            window = self.args.stall + 6
            probe = subprocess.Popen([self.args.bot, "load", "--light", "--port", str(port), "--bots", str(probes),
                                      "--seconds", str(window), "--ramp", "0", "--json"],
                                     stdout=out, stderr=subprocess.DEVNULL)
            self.procs.append(probe)
            stall = (time.monotonic() + 2, time.monotonic() + 2 + self.args.stall)
            stopped = False
            while probe.poll() is None:
                t = time.monotonic()
                if not stopped and stall[0] <= t < stall[1]:
                    for c in crowd:
                        c.send_signal(signal.SIGSTOP)
                    stopped = True
                elif stopped and t >= stall[1]:
                    for c in crowd:
                        c.send_signal(signal.SIGCONT)
                    stopped = False
                peak = max(peak, rssmib(server.pid))
                time.sleep(0.1)
            if stopped:
                for c in crowd:
                    c.send_signal(signal.SIGCONT)
            out.seek(0)
            try:
                r = json.load(out)
            except ValueError:
                r = {"failed": probes, "gap_ms": {"p99": float("inf"), "max": float("inf")}}
            for c in crowd:
                stop(c)
            time.sleep(2)
            after = rssmib(server.pid)
            self.stop()
            log.close()
            with open(logname, errors="replace") as f:
                text = f.read()
            drops = {"soft": text.count("Client is not keeping up, "), "budget": text.count("Clients' output over budget, "),
                     "cap": text.count("Client is not reading, ")}
            return {"rss": peak, "after": after, "p99": r["gap_ms"]["p99"], "max": r["gap_ms"]["max"],
                    "failed": r["failed"], "drops": drops}
        finally:
            self.stop()
            log.close()

    def settled(self, ports, want, bots, limit):
        end = time.monotonic() + limit
        last, still = None, time.monotonic()
        while time.monotonic() < end and all(b.poll() is None for b in bots):
            have = [self.visitors(p) for p in ports]
            if all(h >= n for h, n in zip(have, want)):
                return
            if have != last:
                last, still = have, time.monotonic()
            elif (time.monotonic() - still > 1.5 and
                  all(h >= n - math.floor(n * self.args.refused_share) for h, n in zip(have, want))):
                return
            time.sleep(0.25)
        if time.monotonic() >= end:
            sys.exit("bench-capacity: timed out waiting for the bots")

    @staticmethod
    def visitors(port):
        """The upgrades a server has counted (0 when it does not answer)."""
        try:
            return json.loads(get(port, "/stats").split("\r\n\r\n", 1)[1])["nvisitors"]
        except (ValueError, KeyError, IndexError):
            return 0

    @classmethod
    def upgraded(cls, port, n):
        return cls.visitors(port) >= n


def verdict(r, bots, args):
    if r["p99"] > args.goal_ms:
        return "late"
    if r["lost"] > 0:
        return "lost"
    if r["refused"] > math.floor(bots * args.refused_share):
        return "refused"
    if any(c != c for c in r["bot_cpu"]):
        return "no figures"
    return "served"


def limit(r, v):
    """What held a try back, from its figures."""
    def real(xs):
        return [x for x in xs if x == x]
    redis = r["redis_cpu"] if r["redis_cpu"] is not None and r["redis_cpu"] == r["redis_cpu"] else 0
    top = max(real(r["server_cpu"]), default=0)
    if top >= 90:
        return f"a server's thread ({top:.0f} % of a core)"
    if max(real(r["bot_cpu"]), default=0) >= 90:
        return "the bots"
    if redis >= 90:
        return "Redis"
    if v == "refused":
        return f"joins refused ({r['refused']})"
    if v == "lost":
        return f"sessions lost ({r['lost']})"
    used = (sum(real(r["server_cpu"])) + sum(real(r["bot_cpu"])) + redis) / 100
    if used >= 0.85 * CORES or r["load"] >= CORES:
        return f"the machine's cores ({used:.1f} of {CORES} used, load {r['load']:.1f})"
    return f"gaps with cores to spare ({used:.1f} of {CORES} used, load {r['load']:.1f})"


def spans(xs):
    """max/median of a list of per-process figures (the one figure for one process)."""
    xs = [x for x in xs if x == x]
    if not xs:
        return "-"
    if len(xs) == 1:
        return f"{xs[0]:.0f}"
    return f"{max(xs):.0f}/{statistics.median(xs):.0f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--bot", required=True)
    ap.add_argument("--seconds", type=float, default=6)
    ap.add_argument("--ramp", type=float, default=3)
    ap.add_argument("--goal-ms", type=float, default=150)
    ap.add_argument("--layouts", default="crowded spread")
    ap.add_argument("--processes", default="1 2 4 cores",
                    help="server process counts to try; 'cores' is this machine's core count")
    ap.add_argument("--start", type=int, default=1000)
    ap.add_argument("--max", type=int, default=0, help="the most bots tried (0: 25,000 a server process, at most 120,000)")
    ap.add_argument("--steps", type=int, default=4, help="bisection steps after the doubling")
    ap.add_argument("--port-base", type=int, default=50300)
    ap.add_argument("--bots-per-process", type=int, default=5000, help="the most bots one bot process runs")
    ap.add_argument("--refused-share", type=float, default=0.001,
                    help="the share of refused joins a served try may have (counted apart from late messages)")
    ap.add_argument("--overload", type=int, default=8000, help="crowd of the overload run (0: none)")
    ap.add_argument("--probes", type=int, default=50)
    ap.add_argument("--stall", type=float, default=8, help="seconds the overload's crowd stops reading")
    ap.add_argument("--deadline", type=int, default=15000,
                    help="spread bots on one process for the deadline run (0: none)")
    ap.add_argument("--light-bots", type=int, default=10000,
                    help="the light bots' own cost: this many spread on one process (0: none)")
    args = ap.parse_args()
    counts = []
    for x in args.processes.split():
        n = CORES if x == "cores" else int(x) if x.isdigit() else 0
        if n < 1:
            sys.exit(f"bench-capacity: --processes takes counts of 1 or more and 'cores', got '{x}'")
        if n not in counts:
            counts.append(n)
    for layout in args.layouts.split():
        if layout not in ("crowded", "spread"):
            sys.exit(f"bench-capacity: unknown layout '{layout}' (crowded or spread)")
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        run = Run(args, scratch)
        for layout in args.layouts.split():
            for nproc in counts:
                top = args.max or min(25000 * nproc, 120000)

                def serves(n):
                    r = run.go(layout, nproc, n)
                    v = verdict(r, n, args)
                    r["verdict"] = v
                    redis = f", redis {r['redis_cpu']:.0f} %" if r["redis_cpu"] is not None else ""
                    print(f"  {layout:7} x{nproc:<2} {n:6} bots ({r['botprocs']} bot processes): gap p99 "
                          f"{r['p99']:7.1f} ms, refused {r['refused']}, lost {r['lost']}, server cpu "
                          f"{spans(r['server_cpu'])} %{redis}, bots' cpu {spans(r['bot_cpu'])} %, load "
                          f"{r['load']:.1f} -> {v}", flush=True)
                    return v == "served", r

                good, bad = None, None
                # A spread world grows with its processes; a crowd is one room's, however many serve it.
                first = args.start * nproc if layout == "spread" else args.start
                n = min(first, top)
                while True:
                    ok, r = serves(n)
                    if ok:
                        good = (n, r)
                        if n >= top:
                            break
                        n = min(2 * n, top)
                    else:
                        bad = (n, r)
                        break
                if good is not None and bad is not None:
                    lo, hi = good[0], bad[0]
                    for _ in range(args.steps):
                        mid = (lo + hi) // 2
                        if mid - lo < max(50, lo // 50):
                            break
                        ok, r = serves(mid)
                        if ok:
                            lo, good = mid, (mid, r)
                        else:
                            hi, bad = mid, (mid, r)
                rows.append((layout, nproc, good, bad))
        overload = run.overload(args.overload, args.probes) if args.overload > 0 else None
        deadline = run.go("spread", 1, args.deadline, tickstats=True) if args.deadline > 0 else None
        light = run.go("spread", 1, args.light_bots, botcap=args.light_bots) if args.light_bots > 0 else None
    print()
    print(f"capacity: the most maze-bot load --light bots served with gap p99 within {args.goal_ms:.0f} ms "
          f"({args.seconds:g} s windows, {CORES} cores); cpu in % of one core and resident MiB per process "
          "(max/median over the processes); KiB per player: all servers' resident memory over the bots")
    head = "%-8s %5s %8s %8s %8s %12s %10s %8s %7s %10s %9s  %s"
    print(head % ("layout", "procs", "bots", "p99 ms", "refused", "server cpu", "server MiB", "KiB/pl", "redis",
                  "bots' cpu", "msgs/s", "limit at the next try"))
    for layout, nproc, good, bad in rows:
        why = limit(bad[1], bad[1]["verdict"]) + f" ({bad[0]} bots: {bad[1]['verdict']})" if bad else "not reached"
        if good is None:
            first = args.start * nproc if layout == "spread" else args.start
            print(head % (layout, nproc, f"<{min(first, args.max or min(25000 * nproc, 120000))}", "-", "-", "-",
                          "-", "-", "-", "-", "-", why))
            continue
        n, r = good
        label = str(n) if bad is not None else f">={n}"
        redis = f"{r['redis_cpu']:.0f}" if r["redis_cpu"] is not None else "-"
        print(head % (layout, nproc, label, f"{r['p99']:.1f}", r["refused"], spans(r["server_cpu"]),
                      spans(r["rss"]), f"{1024 * sum(r['rss']) / n:.1f}", redis, spans(r["bot_cpu"]),
                      f"{r['mps']:.0f}", why))
    spread = [(nproc, good) for layout, nproc, good, bad in rows if layout == "spread" and good]
    if spread:
        nproc, (n, r) = max(spread, key=lambda x: x[1][0])
        cores = sum(r["server_cpu"]) / 100
        redis = f", Redis {r['redis_cpu']:.0f} % of a core" if r["redis_cpu"] is not None else ""
        print(f"  the largest spread world: {n} players on {nproc} processes: {n / nproc:.0f} per process, "
              f"{n / cores:.0f} per core of server CPU ({cores:.1f} cores){redis}")

    print()
    print("goals (figure, then goal):")
    goal = "  %-66s %-22s %s"
    for layout, nproc, good, bad in rows:
        if layout == "spread" and nproc == max(counts):
            label = f">={good[0]}" if good and bad is None else str(good[0]) if good else "none"
            print(goal % (f"spread world on {nproc} processes ({CORES} cores): players served", label,
                          "100,000 on 16 cores"))
    if overload is None:
        print(goal % ("overload: server resident memory, peak", "not run", "under 256 MiB"))
    else:
        label = f"overload: {args.overload} stalled {args.stall:g} s, {args.probes} reading"
        print(goal % (f"{label}: server resident, peak", f"{overload['rss']:.0f} MiB", "under 256 MiB"))
        print(goal % (f"{label}: readers who lost their connection", f"{overload['failed']}", "0"))
        print(goal % (f"{label}: their gap max (p99)",
                      f"{overload['max']:.0f} ({overload['p99']:.0f}) ms", "no gap over 300 ms"))
        d = overload["drops"]
        print(f"  (dropped: {d['soft']} over the soft cap, {d['budget']} over the budget, {d['cap']} over the cap;"
              f" resident 2 s after the crowd left: {overload['after']:.0f} MiB)")
    if deadline is not None:
        per = deadline["mps"] / args.deadline
        tick = deadline.get("tick_ms", float("nan"))
        pace = min(10.0, 1000 / tick) if tick == tick and tick > 0 else float("nan")
        print(goal % (f"deadline ticks: {args.deadline} spread on one process: views/s per player",
                      f"{per:.2f} (tick {tick:.0f} ms)", f"1000 / tick = {pace:.2f} (at most 10)"))
    if light is None:
        print(goal % ("light bots: one process's CPU", "not run", "under one core"))
    else:
        print(goal % (f"{args.light_bots} light bots spread: the bot process's CPU (gap p99)",
                      f"{spans(light['bot_cpu'])} % ({light['p99']:.0f} ms)", "under one core (100 %)"))


if __name__ == "__main__":
    main()
