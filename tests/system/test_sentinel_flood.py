"""The world outlives its Redis: a master and a replica (append-only, fsync always) watched by three
sentinels, and two server processes with --world sentinel://... and --world-replicas 1, all on this test's
own ports (MAZE_PORT_BASE to +6). The master is killed with SIGKILL in the middle of a join flood; the
sentinels promote the replica and both processes follow it. Every pid that got its "Hello" upgrades
afterwards on the process that did not join it (which only the promoted replica can tell about the pid),
and players on the two processes count each other again. (The promoted replica has no replica of its own,
so joins get no Hello after the failover until one is back: scripts/bench-failover.sh measures their return
with two replicas.)"""
import asyncio
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lib import PORT, Redis, env, fail, stop, wait_until  # noqa: E402
from test_failover_kill import join, read, unknown_elsewhere, ws  # noqa: E402

MASTER = "world"    # the name the sentinels monitor it under
WORLD = "sf"
AT_ONCE = 24        # joins in flight
KILL_AFTER = 150    # Hellos before the master is killed
WAIT = 30           # a hang, not a speed check: a failover takes a few seconds, more under the sanitizers


class HA:
    """A master, a replica and three sentinels (lib.Redis), their files and logs in rundir; ports from PORT;
    and the servers, their logs in rundir/server-<port>.log."""

    def __init__(self, rundir):
        self.rundir = rundir
        self.master = Redis(PORT, rundir, appendonly=True, fsync="always")
        self.replica = Redis(PORT + 1, rundir, appendonly=True, fsync="always", replicaof=("127.0.0.1", PORT))
        # down-after-milliseconds 1000: the master is taken for down a second after it stops answering.
        monitor = [f"sentinel monitor {MASTER} 127.0.0.1 {PORT} 2", f"sentinel down-after-milliseconds {MASTER} 1000",
                   f"sentinel failover-timeout {MASTER} 3000"]
        self.sentinels = [Redis(port, rundir, sentinel=True, config=monitor) for port in (PORT + 2, PORT + 3, PORT + 4)]
        self.servers = {}  # port -> process

    def start(self):
        self.master.start()
        self.replica.start()
        wait_until("the replica in sync", lambda: self.replica.info("replication").get("master_link_status") == "up",
                   WAIT)
        for s in self.sentinels:
            s.start()
        # Before a failover can happen, every sentinel knows the replica and the two others.
        for s in self.sentinels:
            wait_until(f"sentinel {s.port} knowing the replica and the others",
                       lambda: any(str(self.replica.port).encode() in r for r in s.call("SENTINEL", "replicas", MASTER))
                       and len(s.call("SENTINEL", "sentinels", MASTER)) == 2, WAIT)

    def named(self):
        """The master's port as the first sentinel names it."""
        addr = self.sentinels[0].call("SENTINEL", "get-master-addr-by-name", MASTER)
        return int(addr[1]) if addr else None

    def stop(self):
        for proc in self.servers.values():
            stop(proc)
        for r in self.sentinels + [self.replica, self.master]:
            r.stop()


def start_server(ha, port, log):
    url = "sentinel://" + ",".join(f"127.0.0.1:{s.port}" for s in ha.sentinels) + f"/{MASTER}/{WORLD}"
    with open(log, "w") as out:
        proc = subprocess.Popen([env("MAZE_SERVER"), "--port", str(port), "--world", url, "--world-replicas", "1"],
                                stdout=out, stderr=subprocess.STDOUT)
    ha.servers[port] = proc
    wait_until(f"server {port} in the world", lambda: "World: joined" in read(log) or proc.poll() is not None, WAIT)
    if proc.poll() is not None:
        fail(f"server {port} ended: {read(log)}")


async def flood(ha, ports, logs):
    """Joins until both processes are back in the world on the promoted replica."""
    hellos = {}   # pid -> the port that answered it
    back = asyncio.Event()
    attempts = 0

    async def worker():
        nonlocal attempts
        while not back.is_set():
            i = attempts
            attempts += 1
            port = ports[i % 2]
            try:
                pid = await asyncio.wait_for(join(port, 1 + i % 60000), WAIT)
            except (ConnectionError, OSError, asyncio.TimeoutError):
                pid = None
            if pid is None:
                await asyncio.sleep(0.01)  # refused at once while the master is away: no need to spin
                continue
            hellos[pid] = port

    async def killer():
        while len(hellos) < KILL_AFTER:
            await asyncio.sleep(0.005)
        note(f"{len(hellos)} Hellos; the master is killed")
        await asyncio.to_thread(ha.master.stop, True)
        end = time.monotonic() + WAIT
        while await asyncio.to_thread(ha.named) != ha.replica.port:
            if time.monotonic() > end:
                fail("the sentinels did not promote the replica")
            await asyncio.sleep(0.05)
        note("the sentinels name the replica")
        while not all(read(logs[p]).count("is back; process") for p in ports):
            if time.monotonic() > end:
                fail("the processes did not come back into the world on the promoted replica")
            await asyncio.sleep(0.05)
        # Stored on the promoted replica, which has no replica: refused, as with Redis away.
        refused = f"replicas of Redis at 127.0.0.1:{ha.replica.port} have it): join refused"
        while not any(refused in read(logs[p]) for p in ports):
            if time.monotonic() > end:
                fail("no join was refused for want of a replica after the failover")
            await asyncio.sleep(0.05)
        back.set()

    kill = asyncio.create_task(killer())
    await asyncio.wait_for(asyncio.gather(kill, *(worker() for _ in range(AT_ONCE))), 3 * WAIT)
    return hellos


async def stats(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"GET /stats HTTP/1.1\r\nHost: h\r\n\r\n")
    reply = (await asyncio.wait_for(reader.read(), WAIT)).decode("latin1")
    writer.close()
    m = re.search(r'"nonline":(\d+)', reply)
    return int(m.group(1)) if m else None


async def scenario(ha, ports, logs):
    hellos = await flood(ha, ports, logs)
    note(f"{len(hellos)} joins got a Hello; the replica was promoted")
    for port in ports:
        if f"World: the sentinels name 127.0.0.1:{ha.replica.port} as the master of {MASTER}" not in read(logs[port]):
            fail(f"server {port} did not follow the sentinels to the promoted replica")

    lost = await unknown_elsewhere(hellos, ports, AT_ONCE)
    if lost:
        fail(f"{len(lost)} of {len(hellos)} pids that got a Hello are unknown to the promoted replica: {lost[:10]}")
    note(f"all {len(hellos)} upgraded on the process that did not join them")

    # One player held on each process: each process's count has the other's.
    holders = [next(pid for pid, p in hellos.items() if p == port) for port in ports]
    async with ws(ports[0], f"/?pid={holders[0]}") as a, ws(ports[1], f"/?pid={holders[1]}") as b:
        await a.send("s")
        await b.send("s")
        end = time.monotonic() + WAIT
        while [await stats(p) for p in ports] != [2, 2]:
            if time.monotonic() > end:
                fail(f"the processes do not count each other's players: {[await stats(p) for p in ports]}")
            await asyncio.sleep(0.1)
    note("players on the two processes count each other again")


T0 = time.monotonic()


def note(what):
    print(f"{time.monotonic() - T0:6.2f} s  {what}", flush=True)


def main():
    with tempfile.TemporaryDirectory(prefix="maze-sentinel-") as rundir:
        ha = HA(rundir)
        ports = [PORT + 5, PORT + 6]
        logs = {port: os.path.join(rundir, f"server-{port}.log") for port in ports}
        try:
            ha.start()
            note("master, replica and sentinels ready")
            for port in ports:
                start_server(ha, port, logs[port])
            note("servers in the world")
            asyncio.run(scenario(ha, ports, logs))
        except BaseException:
            for name in sorted(os.listdir(rundir)):
                if name.endswith(".log"):
                    lines = read(os.path.join(rundir, name)).splitlines()
                    print(f"--- {name} (last 20 lines)\n" + "\n".join(lines[-20:]), file=sys.stderr)
            raise
        finally:
            ha.stop()
        for port in ports:
            if re.search(r"Sanitizer|runtime error", read(logs[port])):
                print(read(logs[port])[-3000:], file=sys.stderr)
                fail(f"a sanitizer report in the log of server {port}")
    print("ok")


if __name__ == "__main__":
    main()
