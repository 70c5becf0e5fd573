"""A pid has one home in a world, whatever the processes have heard of each other's players: a Redis and two
processes on this test's own ports. A player online on A is refused on B, which has nobody in its level, as a
pid already playing, and still so after A's lease has been renewed; Redis names A as its holder. A's own
player reconnecting to A is taken at once. A player that leaves A is taken by B within a second; one whose
process is killed, within 3 s of the kill."""
import asyncio
import re
import signal
import time

from websockets.exceptions import ConnectionClosed, InvalidHandshake

from test_restart_drain import WAIT, WORLD, join, read, run, ws
from lib import fail, until

LEASE_S = 1.5  # the life of a lease not renewed


async def online(port, pid):
    """Upgrades pid on the process at port and starts it: the open socket once a view message came, or None
    when the upgrade was refused."""
    try:
        sock = await ws(port, pid)
    except (InvalidHandshake, ConnectionClosed, OSError, EOFError):
        return None
    try:
        await sock.send("s")
        while True:
            msg = await asyncio.wait_for(sock.recv(), WAIT)
            if isinstance(msg, str) and len(msg) > 49:
                return sock
    except (ConnectionClosed, OSError, EOFError):
        return None


async def take(port, pid, seconds):
    """Tries pid's upgrade on port until it is taken: the open socket and the seconds it took, or fails after
    the bound."""
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        sock = await online(port, pid)
        if sock is not None:
            return sock, time.monotonic() - start
        await asyncio.sleep(0.05)
    fail(f"pid {pid} not taken on port {port} within {seconds} s")


def holder(log):
    m = re.search(r"World: joined on Redis at \S+ as process ([0-9a-f]{16})", read(log))
    return m.group(1) if m else None


async def scenario(world):
    a_port, a_proc, a_log = world.start_server("a")
    b_port, _, b_log = world.start_server("b")
    refusals = lambda: read(b_log).count("Player with this pid already connected\n")  # noqa: E731

    # Online on A: refused on B at once, and after A has renewed its lease past a first lease's life.
    pid = await join(a_port, 7)
    sock = await online(a_port, pid)
    if sock is None:
        fail("the player's upgrade on the process it joined was refused")
    if world.get(f"{WORLD}:online:{pid}") != holder(a_log):
        fail(f"Redis does not name A ({holder(a_log)}) as the holder of {pid}")
    for wait in (0, LEASE_S + 0.5):
        await asyncio.sleep(wait)
        before = refusals()
        if await online(b_port, pid) is not None:
            fail(f"pid {pid}, online on A, was taken by B {wait} s after its upgrade")
        # The log's lines leave at the end of the loop turn, which may come after the client saw the refusal.
        await until("B to log the refusal as a pid already playing", lambda: refusals() > before, WAIT)
        if refusals() != before + 1:
            fail(f"B logged {refusals() - before} refusals for one upgrade")

    # A's own player coming back to A at once: its own lease does not refuse it.
    await sock.close()
    sock = await online(a_port, pid)
    if sock is None:
        fail("A refused its own player coming back at once")

    # Left A: B takes it within a second (the lease is released, not left to run out), and A in turn once it
    # has left B.
    await sock.close()
    sock, took = await take(b_port, pid, 1.0)
    print(f"left A: taken by B after {took:.2f} s")
    await sock.close()
    sock, _ = await take(a_port, pid, 1.0)

    # A killed with the player online: B takes it once the lease has run out.
    a_proc.send_signal(signal.SIGKILL)
    killed = time.monotonic()
    a_proc.wait(timeout=WAIT)
    sock, _ = await take(b_port, pid, 3.0)
    print(f"A killed: taken by B {time.monotonic() - killed:.2f} s after the kill")
    await sock.close()


def main():
    run("maze-home-", scenario)


if __name__ == "__main__":
    main()
