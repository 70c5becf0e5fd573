"""A join flood against a world of two processes, on ports of this test's own (25100 to 25199), with Redis
(append-only, fsync always) killed with SIGKILL in the middle and started again from its append-only file:
every pid that got its "Hello" is in the world afterwards, which the other process proves by resuming it (it
never saw the join, so only Redis can tell it the pid)."""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_failover_kill import fail, join, read, run, unknown_elsewhere  # noqa: E402

import test_failover_kill  # noqa: E402

test_failover_kill.PORTS = range(25100, 25200)
JOINS = 20000       # at most, over both processes: the flood ends once enough got in after the restart
AT_ONCE = 24        # joins in flight
KILL_AFTER = 150    # Hellos before Redis is killed
AWAY = 0.5          # seconds Redis stays away
WAIT = 10


async def flood(st, ports):
    hellos = {}  # pid -> the port that answered it
    attempts = 0
    done = False
    back = asyncio.Event()

    after = []  # Hellos since Redis is back

    async def one(i):
        port = ports[i % 2]
        pid = await join(port, 1 + i % 60000)
        if pid is None:
            await asyncio.sleep(0.01)  # refused at once while Redis is away: no need to spin
            return
        hellos[pid] = port
        if back.is_set():
            after.append(pid)

    async def worker():
        nonlocal attempts
        while attempts < JOINS and len(after) < KILL_AFTER:
            i = attempts
            attempts += 1
            try:
                await asyncio.wait_for(one(i), WAIT)
            except (ConnectionError, OSError):
                pass

    async def killer():
        # Redis dies in the middle of the flood, stays away a moment while joins go on, and is started
        # again from its file (in a thread, so the joins go on meanwhile).
        while len(hellos) < KILL_AFTER and not done:
            await asyncio.sleep(0.005)
        await asyncio.to_thread(st.redis.stop, True)
        await asyncio.sleep(AWAY)
        await asyncio.to_thread(st.start_redis)
        back.set()

    kill = asyncio.create_task(killer())
    await asyncio.gather(*(worker() for _ in range(AT_ONCE)))
    done = True
    await kill
    if len(after) < KILL_AFTER:
        fail(f"only {len(after)} joins got a Hello after Redis was back ({len(hellos)} in all, {attempts} tried)")
    return hellos


async def scenario(st):
    ports = list(st.servers)
    hellos = await flood(st, ports)
    refused = sum(read(log).count("join refused") for _, log in st.servers.values())
    print(f"{len(hellos)} joins got a Hello, {refused} were refused while Redis was away")
    for port in ports:
        await_until = time.monotonic() + WAIT
        while "is back; process" not in read(st.servers[port][1]):
            if time.monotonic() > await_until:
                fail(f"server {port} did not come back into the world")
            await asyncio.sleep(0.05)
    lost = await unknown_elsewhere(hellos, ports, AT_ONCE)
    if lost:
        fail(f"{len(lost)} pids that got a Hello are unknown to the world after Redis's restart: {lost[:10]}")
    print(f"all {len(hellos)} upgraded on the process that did not join them")


def main():
    run("maze-flood-", scenario, front=False)


if __name__ == "__main__":
    main()
