"""maze-bot in a world of two processes behind the front (ports 25300 to 25399): bots of `maze-bot load
--rejoin` whose process is killed with SIGKILL upgrade again with the same pid and are resumed by the
survivor; none joins as a new player and none fails."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_failover_kill  # noqa: E402
from test_failover_kill import Stack, WORLD, fail, env, read  # noqa: E402

test_failover_kill.PORTS = range(25300, 25400)
BOTS = 6
WAIT = 20


def until(what, cond, wait=WAIT):
    end = time.monotonic() + wait
    while not cond():
        if time.monotonic() > end:
            fail(f"timed out waiting for {what}")
        time.sleep(0.05)


def scenario(st, bot):
    front = f"127.0.0.1:{st.front}"
    logs = {port: log for port, (_, log) in st.servers.items()}
    added = lambda port: read(logs[port]).count("player added")  # noqa: E731
    before = {port: added(port) for port in logs}
    load = subprocess.Popen([bot, "load", "--front", front, "--bots", str(BOTS), "--seconds", "120", "--ramp", "0",
                             "--rejoin", "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        until("every bot joined", lambda: sum(added(p) - before[p] for p in logs) == BOTS)
        until("every bot upgraded", lambda: sum(read(logs[p]).count("World: resumed") + read(logs[p]).count("Client key")
                                                for p in logs) >= BOTS)
        time.sleep(0.5)  # a tick or two of play: the bots' sessions are up
        victim = max(logs, key=lambda p: added(p) - before[p])
        moved = added(victim) - before[victim]
        survivor = next(p for p in logs if p != victim)
        joins = added(survivor)
        st.servers[victim][0].send_signal(signal.SIGKILL)
        st.servers[victim][0].wait(timeout=WAIT)
        until(f"the {moved} bots of the killed process resumed on the survivor",
              lambda: len(re.findall(r"World: resumed player \d+ at level 1", read(logs[survivor]))) >= moved)
        time.sleep(0.5)
        if added(survivor) != joins:
            fail(f"{added(survivor) - joins} bots joined the survivor as new players")
    finally:
        load.send_signal(signal.SIGINT)
        stdout, stderr = load.communicate(timeout=WAIT)
    report = json.loads(stdout.strip().splitlines()[-1])
    if report.get("failed") != 0 or report.get("rejoins") != moved:
        fail(f"maze-bot load: {stdout} {stderr}")
    print(f"{moved} bots resumed on the survivor, no new player: {stdout.strip()}")


def main():
    server, bot = env("MAZE_SERVER"), env("MAZE_BOT")
    with tempfile.TemporaryDirectory(prefix="maze-failover-bot-") as rundir:
        st = Stack(server, rundir)
        try:
            st.start_redis()
            st.start_server()
            st.start_server()
            st.start_front()
            scenario(st, bot)
        except BaseException:
            st.dump()
            raise
        finally:
            st.stop()
    print("ok")


if __name__ == "__main__":
    main()
