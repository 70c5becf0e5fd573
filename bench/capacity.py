#!/usr/bin/env python3
"""Capacity: the largest number of maze-bot load --light bots that the release server serves with the bots'
gap p99 within the goal (150 ms), found by doubling and then bisecting, each try on fresh processes. Four
layouts: crowded (every bot in level 1, as joined) and spread (the bots' players stored beforehand at levels
1 to 7 in turn, as players who got there are: in the process's --data file, or in the world's Redis), each on
one process and on two processes in a world (one redis-server; one bot process per server, half the bots each).
At the largest served number it prints each server's CPU (% of one core) and resident memory, and each bot
process's CPU: a bot process near a whole core means the bots, not the server, set the limit.

Usage: bench/capacity.py --server BUILD/maze-server --bot BUILD/maze-bot [--seconds 6] [--goal-ms 150]
       [--layouts "crowded spread"] [--processes "1 2"] [--start 1000] [--max 20000] [--steps 4]
       [--port-base 50300]"""
import argparse
import json
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

from common import wait_for
from lib import bindable, listening, stop

TCK = os.sysconf("SC_CLK_TCK")
LEVELS = 7


def cputicks(pid):
    """utime + stime, or None for a process that has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[11]) + int(fields[12])


def rssmib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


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

    def go(self, layout, nproc, bots):
        self.taken = set()
        pids = [0] * bots
        if layout == "spread":
            pids = random.sample(range(1, 1 << 32), bots)
        ports = [self.port() for _ in range(nproc)]
        log = open(os.path.join(self.scratch, "server.log"), "w")
        try:
            if nproc == 1:
                extra = []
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
                    extra = ["--data", db]
                servers = [self.server(ports[0], extra, log)]
            else:
                rport = self.port()
                rdir = os.path.join(self.scratch, "redis")
                os.makedirs(rdir, exist_ok=True)
                redis = subprocess.Popen(["redis-server", "--port", str(rport), "--bind", "127.0.0.1", "--dir", rdir,
                                          "--save", "", "--appendonly", "no"], stdout=subprocess.DEVNULL)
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
            share = [bots // nproc + (1 if i < bots % nproc else 0) for i in range(nproc)]
            botprocs, at = [], 0
            for i, port in enumerate(ports):
                cmd = [self.args.bot, "load", "--light", "--port", str(port), "--bots", str(share[i]),
                       "--seconds", str(self.args.seconds), "--ramp", str(self.args.ramp), "--json"]
                if layout == "spread":
                    pf = os.path.join(self.scratch, f"pids{i}")
                    with open(pf, "w") as f:
                        f.write("".join(f"{pid}\n" for pid in pids[at:at + share[i]]))
                    cmd += ["--pids", pf]
                at += share[i]
                out = open(os.path.join(self.scratch, f"bot{i}.json"), "w+")
                botprocs.append((subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL), out))
            # The bots' window opens once all are in and closes --seconds later: sample the processes over the
            # same span, from the first window line to the end (the bots report when they are in).
            # A world's stats count the world's upgrades.
            want = share if nproc == 1 else [bots] * nproc
            wait_for("the bots", lambda: all(self.upgraded(s, n) for s, n in zip(ports, want)) or
                     any(b.poll() is not None for b, _ in botprocs), limit=120)
            time.sleep(1)
            t0 = time.monotonic()
            c0 = [cputicks(p.pid) for p in servers] + [cputicks(b.pid) for b, _ in botprocs]
            time.sleep(self.args.seconds * 0.8)
            c1 = [cputicks(p.pid) for p in servers] + [cputicks(b.pid) for b, _ in botprocs]
            t1 = time.monotonic()
            rss = [rssmib(p.pid) for p in servers]
            cpu = [100 * (b - a) / TCK / (t1 - t0) if a is not None and b is not None else float("nan")
                   for a, b in zip(c0, c1)]
            reports = []
            for b, out in botprocs:
                b.wait()
                out.seek(0)
                try:
                    reports.append(json.load(out))
                except ValueError:
                    reports.append({"failed": bots, "gap_ms": {"p99": float("inf")}, "messages_per_s": 0})
            return {
                "p99": max(r["gap_ms"]["p99"] for r in reports),
                "failed": sum(r["failed"] for r in reports),
                "mps": sum(r["messages_per_s"] for r in reports),
                "server_cpu": cpu[:nproc], "bot_cpu": cpu[nproc:], "rss": rss,
            }
        finally:
            self.stop()
            log.close()

    def overload(self, bots, probes):
        """bots light bots crowded in level 1 whose process stops reading for --stall seconds (SIGSTOP, then
        SIGCONT): a crowd of slow consumers, all far behind at once. Beside them probes light bots in a process of
        their own keep up. The server's peak resident memory, its drops, and the probes' gaps."""
        self.taken = set()
        port = self.port()
        logname = os.path.join(self.scratch, "overload.log")
        log = open(logname, "w")
        try:
            server = self.server(port, [], log)
            crowd = subprocess.Popen([self.args.bot, "load", "--light", "--port", str(port), "--bots", str(bots),
                                      "--seconds", str(self.args.seconds + self.args.stall + 5), "--ramp",
                                      str(self.args.ramp), "--json"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(crowd)
            peak = 0.0
            end = time.monotonic() + 120
            while not self.upgraded(port, bots) and crowd.poll() is None and time.monotonic() < end:
                peak = max(peak, rssmib(server.pid))
                time.sleep(0.2)
            out = open(os.path.join(self.scratch, "probe.json"), "w+")
            probe = subprocess.Popen([self.args.bot, "load", "--light", "--port", str(port), "--bots", str(probes),
                                      "--seconds", str(self.args.seconds), "--ramp", "0", "--json"],
                                     stdout=out, stderr=subprocess.DEVNULL)
            self.procs.append(probe)
            stall = (time.monotonic() + 2, time.monotonic() + 2 + self.args.stall)
            stopped = False
            while probe.poll() is None:
                t = time.monotonic()
                if not stopped and stall[0] <= t < stall[1]:
                    crowd.send_signal(signal.SIGSTOP)
                    stopped = True
                elif stopped and t >= stall[1]:
                    crowd.send_signal(signal.SIGCONT)
                    stopped = False
                peak = max(peak, rssmib(server.pid))
                time.sleep(0.1)
            if stopped:
                crowd.send_signal(signal.SIGCONT)
            out.seek(0)
            try:
                r = json.load(out)
            except ValueError:
                r = {"failed": probes, "gap_ms": {"p99": float("inf"), "max": float("inf")}}
            self.stop()
            log.close()
            with open(logname, errors="replace") as f:
                text = f.read()
            drops = {"soft": text.count("Client is not keeping up, "), "budget": text.count("Clients' output over budget, "),
                     "cap": text.count("Client is not reading, ")}
            return {"rss": peak, "p99": r["gap_ms"]["p99"], "max": r["gap_ms"]["max"], "failed": r["failed"],
                    "drops": drops}
        finally:
            self.stop()
            log.close()

    @staticmethod
    def upgraded(port, n):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(b"GET /stats HTTP/1.1\r\n\r\n")
                data = b""
                while chunk := s.recv(4096):
                    data += chunk
            body = json.loads(data.split(b"\r\n\r\n", 1)[1])
            return body["nvisitors"] >= n
        except (OSError, ValueError, KeyError, IndexError):
            return False


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--bot", required=True)
    ap.add_argument("--seconds", type=float, default=6)
    ap.add_argument("--ramp", type=float, default=3)
    ap.add_argument("--goal-ms", type=float, default=150)
    ap.add_argument("--layouts", default="crowded spread")
    ap.add_argument("--processes", default="1 2")
    ap.add_argument("--start", type=int, default=1000)
    ap.add_argument("--max", type=int, default=20000)
    ap.add_argument("--steps", type=int, default=4, help="bisection steps after the doubling")
    ap.add_argument("--port-base", type=int, default=50300)
    ap.add_argument("--overload", type=int, default=-1,
                    help="crowd of the overload run (default: twice the crowded capacity of one process; 0: none)")
    ap.add_argument("--probes", type=int, default=50)
    ap.add_argument("--stall", type=float, default=3, help="seconds the overload's crowd stops reading")
    ap.add_argument("--light-bots", type=int, default=10000,
                    help="the light bots' own cost: this many spread on one process (0: none)")
    args = ap.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        run = Run(args, scratch)
        for layout in args.layouts.split():
            if layout not in ("crowded", "spread"):
                sys.exit(f"bench-capacity: unknown layout '{layout}' (crowded or spread)")
            for nproc in (int(x) for x in args.processes.split()):
                if nproc not in (1, 2):
                    sys.exit(f"bench-capacity: --processes takes 1 and 2, got {nproc}")
                tries = []

                def serves(n):
                    r = run.go(layout, nproc, n)
                    ok = r["failed"] == 0 and r["p99"] <= args.goal_ms and all(c == c for c in r["bot_cpu"])
                    tries.append((n, ok, r))
                    print(f"  {layout:7} x{nproc} {n:6} bots: gap p99 {r['p99']:7.1f} ms, failed {r['failed']}, "
                          f"server cpu {'/'.join(f'{c:.0f}' for c in r['server_cpu'])} %, bots' cpu "
                          f"{'/'.join(f'{c:.0f}' for c in r['bot_cpu'])} % -> {'served' if ok else 'not served'}",
                          flush=True)
                    return ok, r

                good, bad = None, None
                n = args.start
                while n <= args.max:
                    ok, r = serves(n)
                    if ok:
                        good = (n, r)
                        n *= 2
                    else:
                        bad = n
                        break
                if good is not None and bad is not None:
                    lo, hi = good[0], bad
                    for _ in range(args.steps):
                        mid = (lo + hi) // 2
                        if mid - lo < max(50, lo // 50):
                            break
                        ok, r = serves(mid)
                        if ok:
                            lo, good = mid, (mid, r)
                        else:
                            hi = mid
                rows.append((layout, nproc, good, bad))
        crowd1 = next((good[0] for layout, nproc, good, bad in rows if layout == "crowded" and nproc == 1 and good
                       and bad is not None), None)
        over = args.overload if args.overload >= 0 else (2 * crowd1 if crowd1 else 0)
        overload = run.overload(over, args.probes) if over > 0 else None
        light = run.go("spread", 1, args.light_bots) if args.light_bots > 0 else None
    print()
    print(f"capacity: the most maze-bot load --light bots served with gap p99 within {args.goal_ms:.0f} ms "
          f"({args.seconds:g} s windows); cpu in % of one core, per process")
    head = "%-8s %5s %8s %10s %14s %14s %10s %10s"
    print(head % ("layout", "procs", "bots", "p99 ms", "server cpu", "server MiB", "bots' cpu", "msgs/s"))
    for layout, nproc, good, bad in rows:
        if good is None:
            print(head % (layout, nproc, f"<{args.start}", "-", "-", "-", "-", "-"))
            continue
        n, r = good
        label = str(n) if bad is not None else f">={n}"
        print(head % (layout, nproc, label, f"{r['p99']:.1f}", "/".join(f"{c:.0f}" for c in r["server_cpu"]),
                      "/".join(f"{m:.0f}" for m in r["rss"]), "/".join(f"{c:.0f}" for c in r["bot_cpu"]),
                      f"{r['mps']:.0f}"))



    print()
    print("goals (figure, then goal):")
    goal = "  %-62s %-22s %s"
    if overload is None:
        print(goal % ("overload: server resident memory, peak", "not run", "under 256 MiB"))
    else:
        label = f"overload: {over} stalled, {args.probes} keeping up"
        print(goal % (f"{label}: server resident, peak", f"{overload['rss']:.0f} MiB", "under 256 MiB"))
        print(goal % (f"{label}: their gap max (p99)",
                      f"{overload['max']:.0f} ({overload['p99']:.0f}) ms", "no gap over 300 ms"))
        d = overload["drops"]
        print(f"  (dropped: {d['soft']} over the soft cap, {d['budget']} over the budget, {d['cap']} over the cap;"
              f" {overload['failed']} of those keeping up failed; the crowd stopped reading for {args.stall:g} s)")
    if light is None:
        print(goal % ("light bots: one process's CPU", "not run", "under one core"))
    else:
        print(goal % (f"{args.light_bots} light bots spread: the bot process's CPU (gap p99)",
                      f"{light['bot_cpu'][0]:.0f} % ({light['p99']:.0f} ms)", "under one core (100 %)"))


if __name__ == "__main__":
    main()
