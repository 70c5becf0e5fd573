"""One home per player, kept by the holder's own clock, on ports of this test's own (25200 to 25299).

A Redis blip shorter than what a lease outlives (Redis stopped for 0.4 s): a player playing on goes on with
its view messages, no gap over 300 ms, and is not closed.

A process paused (SIGSTOP) past its players' leases: the player goes on on the other process through two
levels and leaves there (Redis: level 3); when the paused one wakes it sends the old connection no view
message, only a close frame with 1012, and never writes its stale level over the newer one.

Refusals that say so, through the nginx front: two processes, each in a world of its own Redis. With one
Redis gone, a join the front sends to its process is answered 503 there and goes on to the other, which
answers it; with both gone, the join and an upgrade through the front get the 503 with its Retry-After."""
import asyncio
import os
import re
import signal
import sys
import time

import websockets
from websockets.exceptions import ConnectionClosed, InvalidHandshake, InvalidStatusCode

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import Redis, fail  # noqa: E402
import test_failover_kill  # noqa: E402
from test_failover_kill import WORLD, http, join, read, run, ws  # noqa: E402

test_failover_kill.PORTS = range(25200, 25300)
WAIT = 10
LEASE_S = 1.5
PAUSE_S = 3  # past the lease: the other process may take the player meanwhile
BLIP_S = 0.4  # Redis stopped this long: well within the 0.7 s a lease renewed every 0.5 s outlives at the least


async def recv_until(sock, want, wait=WAIT):
    """Messages of sock until want(msg) holds; the last one."""
    end = time.monotonic() + wait
    while True:
        msg = await asyncio.wait_for(sock.recv(), max(0.01, end - time.monotonic()))
        if want(msg):
            return msg


async def upgrade_within(port, pid, wait):
    """An upgrade of pid on port, tried until it is taken (the lease may still be held elsewhere)."""
    end = time.monotonic() + wait
    while True:
        try:
            return await ws(port, f"/?pid={pid}")
        except (InvalidHandshake, OSError, EOFError):
            if time.monotonic() > end:
                fail(f"pid {pid} was not taken on port {port} within {wait} s")
            await asyncio.sleep(0.05)


async def paused_past_the_lease(st):
    (a, (proc_a, log_a)), (b, _) = list(st.servers.items())
    pid = await join(a, 4242)
    old = await ws(a, f"/?pid={pid}")
    proc_a.send_signal(signal.SIGSTOP)
    paused = time.monotonic()
    try:
        # Start pressed on the old connection: A reads it when it wakes, and a copy of the player that still
        # played there would finish level 1 at once and write level 2.
        await old.send("s")
        new = await upgrade_within(b, pid, LEASE_S + 2)
        if time.monotonic() - paused < LEASE_S - 0.3:
            fail(f"the other process took pid {pid} {time.monotonic() - paused:.2f} s into the pause, before the "
                 "lease ran out")
        for level in (2, 3):
            await new.send("s")
            await recv_until(new, lambda m: m == "w")
            await lib_until(f"level {level} in Redis", lambda: st.level(pid) == str(level).encode())
        await new.close()
        await lib_until("the other process letting the lease go",
                        lambda: not st.redis.call("EXISTS", f"{WORLD}:online:{pid}"))
        await asyncio.sleep(max(0, PAUSE_S - (time.monotonic() - paused)))
    finally:
        proc_a.send_signal(signal.SIGCONT)
    woke = time.monotonic()
    views = 0
    try:
        while True:
            msg = await asyncio.wait_for(old.recv(), WAIT)
            if isinstance(msg, str) and len(msg) > 49:
                views += 1
    except ConnectionClosed:
        pass
    if views:
        fail(f"the process woken from its pause sent {views} view messages on the old connection")
    if old.close_code != 1012:
        fail(f"the old connection closed with {old.close_code}, not 1012")
    # A tick or two more of the woken process: nothing of it lands in Redis.
    await asyncio.sleep(0.5)
    if st.level(pid) != b"3":
        fail(f"the woken process wrote over the newer level: Redis has {st.level(pid)!r}, not b'3'")
    if "player added" not in read(log_a):
        fail("the paused process's log is not the one the join went to")
    print(f"a process paused {PAUSE_S} s: no view, closed with 1012 {time.monotonic() - woke:.2f} s after waking, "
          "level 3 kept")


async def lib_until(what, cond, wait=WAIT):
    await lib.until(what, cond, wait, [])


async def blip(st):
    (a, (_, log_a)), _ = list(st.servers.items())
    pid = await join(a, 4343)
    sock = await ws(a, f"/?pid={pid}")
    for _ in range(3):  # through the levels that are all exit, to one that takes a while
        await sock.send("s")
        await recv_until(sock, lambda m: m == "w")
    await sock.send("s")
    await recv_until(sock, lambda m: isinstance(m, str) and len(m) > 49)
    st.redis.proc.send_signal(signal.SIGSTOP)
    stopped = time.monotonic()
    try:
        times = [stopped]
        while time.monotonic() - stopped < BLIP_S + 0.5:
            msg = await asyncio.wait_for(sock.recv(), WAIT)
            if isinstance(msg, str) and len(msg) > 49:
                times.append(time.monotonic())
            if len(times) == 1 or times[-1] - stopped < BLIP_S:
                continue
            st.redis.proc.send_signal(signal.SIGCONT)
    finally:
        st.redis.proc.send_signal(signal.SIGCONT)
    gap = max(t1 - t0 for t0, t1 in zip(times, times[1:]))
    if gap > 0.3:
        fail(f"a gap of {gap:.3f} s in the view messages over a Redis blip of {BLIP_S} s")
    if "World: no lease renewal" in read(log_a) or "ran out" in read(log_a):
        fail("a Redis blip shorter than the lease cost the player its session")
    await sock.close()
    print(f"a Redis blip of {BLIP_S} s: the longest gap between views {gap:.3f} s, the player not closed")


async def paused_scenario_both(st):
    await blip(st)
    await paused_past_the_lease(st)


def paused_scenario(st):
    return paused_scenario_both(st)


def start_alone(st, redis, name):
    """A process of a world of its own Redis, as Stack.start_server starts one on the shared one."""
    port = st.port()
    log = st.log(f"server-{port}.log")
    proc = st.spawn([st.server, "--port", str(port), "--world", f"127.0.0.1:{redis.port}/{WORLD}"], log)
    lib.wait_until(f"process {name} in its world", lambda: "World: joined" in read(log) or proc.poll() is not None,
                   WAIT)
    if proc.poll() is not None:
        fail(f"process {name} ended: {read(log)[-500:]}")
    st.servers[port] = (proc, log)
    return port, proc, log


async def busy_through_the_front(st, other):
    (a, (_, log_a)), (b, (_, log_b)) = list(st.servers.items())
    st.redis.stop(kill=True)  # a's world
    lib.wait_until("a losing its Redis", lambda: "World: lost Redis" in read(log_a), WAIT)
    hellos = 0
    for n in range(1, 41):
        reply = await http(st.front, f"GET /join?canijoinpls={n} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
        if re.search(r"Hello, \d+$", reply):
            hellos += 1
    refused_by_a = read(log_a).count("join refused")
    if hellos != 40 or refused_by_a == 0:
        fail(f"{hellos} of 40 joins answered through the front, {refused_by_a} refused by the process without "
             "Redis and sent on")
    print(f"40 of 40 joins answered through the front, with {refused_by_a} refusals (503) of the process without Redis "
          "sent on to the other")

    other.stop(kill=True)  # b's world too
    lib.wait_until("b losing its Redis", lambda: "World: lost Redis" in read(log_b), WAIT)
    reply = await http(st.front, "GET /join?canijoinpls=77 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    if not reply.startswith("HTTP/1.1 503 ") or not re.search(r"\r\nRetry-After: 1\r\n", reply):
        fail(f"a join with no world able to store it got {reply[:200]!r}, not 503 with Retry-After")
    try:
        async with websockets.connect(f"ws://127.0.0.1:{st.front}/ws?pid={(77 << 16) | 77}&n=77", open_timeout=WAIT,
                                      ping_interval=None, compression=None):
            fail("an upgrade with no world able to lease the pid was taken")
    except InvalidStatusCode as e:
        if e.status_code != 503 or e.headers.get("Retry-After") != "1":
            fail(f"an upgrade with no world able to lease the pid got {e.status_code} {dict(e.headers)}")
    print("with every world away, the join and the upgrade through the front get 503 and Retry-After: 1")


def busy_scenario(st):
    other = Redis(st.port(), st.rundir)
    other.start(WAIT)
    try:
        # The second process goes in a world of its own: replace the one run() started on the shared Redis.
        port, (proc, _) = list(st.servers.items())[1]
        proc.terminate()
        proc.wait()
        del st.servers[port]
        start_alone(st, other, "b")
        st.start_front()
        asyncio.run(busy_through_the_front(st, other))
    finally:
        other.stop(kill=True)


def main():
    run("maze-lease-", paused_scenario, front=False, campaign=lib.campaign(exit_everywhere=(0, 1, 2)))
    run("maze-busy-", busy_scenario, front=False)


if __name__ == "__main__":
    main()
