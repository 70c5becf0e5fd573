"""maze-bot in a world of two processes behind the front (ports 25300 to 25399), on a campaign of open
rooms stored in Redis before they start (no walls inside, the exit in the middle), so that a level takes
seconds: a level a bot finishes is in Redis at once; a bot of `maze-bot play --rejoin` playing while Redis
goes away is let go with 1012, refused with 503 until Redis is back, and then finishes its level as the same
player; bots of `maze-bot load --rejoin` whose process is killed
with SIGKILL upgrade again with the same pid and are resumed by the survivor; none joins as a new player and
none fails. A player the world has at the last level (a maze all of exits) played with `--pid` ends the
campaign there: the close after its last "w" is the end, and the bot has done its level."""
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lib  # noqa: E402
from lib import wait_until  # noqa: E402
import test_failover_kill  # noqa: E402
from test_failover_kill import WORLD, env, fail, read, run  # noqa: E402

test_failover_kill.PORTS = range(25300, 25400)
BOTS = 6
WAIT = 20


def scenario(st, bot):
    front = f"127.0.0.1:{st.front}"
    # A level finished is the world's at once.
    out = subprocess.run([bot, "play", "--front", front, "--bots", "2", "--levels", "1", "--timeout", "20", "--json"],
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        fail(f"maze-bot play: status {out.returncode}: {out.stdout} {out.stderr}")
    keys = st.redis.call("KEYS", f"{WORLD}:player:*")
    levels = sorted(st.redis.call("GET", k) for k in keys)
    if levels != [b"2", b"2"]:
        fail(f"after one level each, the world has the bots at {levels}")

    logs = {port: log for port, (_, log) in st.servers.items()}
    added = lambda port: read(logs[port]).count("player added")  # noqa: E731
    upgraded = lambda: sum(read(logs[p]).count("Client key") for p in logs)  # noqa: E731

    # Redis away while a bot plays: its process lets it go with 1012 before its lease could run out, its
    # upgrades are answered 503 until Redis is back (from its append-only file), and then it comes back as the
    # same player and finishes its level, which the world then has.
    before = upgraded()
    # Two levels: the first may end within the lease's last second, the second cannot.
    play = subprocess.Popen([bot, "play", "--front", front, "--bots", "1", "--levels", "2", "--timeout", "40",
                             "--rejoin", "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until("the bot's upgrade", lambda: upgraded() > before, WAIT)
        st.redis.stop(kill=True)
        wait_until("the bot let go and refused with 503",
                   lambda: any("for the lease of player" in read(logs[p]) for p in logs), WAIT)
        st.start_redis()
        stdout, stderr = play.communicate(timeout=60)
    finally:
        if play.poll() is None:
            play.kill()
            play.wait()
    if play.returncode != 0:
        fail(f"maze-bot play --rejoin with Redis away: status {play.returncode}: {stdout} {stderr}")
    report = json.loads(stdout.strip().splitlines()[-1])
    if report.get("joined_anew", 0) != 0:
        fail(f"the bot joined anew rather than coming back as the same player: {stdout}")
    keys = set(st.redis.call("KEYS", f"{WORLD}:player:*")) - set(keys)
    if len(keys) != 1:
        fail(f"the bot's join is not in the restarted Redis: {keys}")
    wait_until("the levels in the world", lambda: st.redis.call("GET", next(iter(keys))) == b"3", WAIT)
    before = {port: added(port) for port in logs}
    ups = upgraded()
    load = subprocess.Popen([bot, "load", "--front", front, "--bots", str(BOTS), "--seconds", "120", "--ramp", "0",
                             "--rejoin", "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until("every bot joined", lambda: sum(added(p) - before[p] for p in logs) == BOTS, WAIT)
        wait_until("every bot upgraded", lambda: upgraded() >= ups + BOTS, WAIT)
        time.sleep(0.5)  # a tick or two of play: the bots' sessions are up
        victim = max(logs, key=lambda p: added(p) - before[p])
        moved = added(victim) - before[victim]
        survivor = next(p for p in logs if p != victim)
        joins = added(survivor)
        st.servers[victim][0].send_signal(signal.SIGKILL)
        st.servers[victim][0].wait(timeout=WAIT)
        wait_until(f"the {moved} bots of the killed process resumed on the survivor",
                   lambda: len(re.findall(r"World: resumed player \d+ at level 1", read(logs[survivor]))) >= moved,
                   WAIT)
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

    # The campaign's end, for a player the world has at its last level (joined on a process gone since): no
    # next level, and no failure.
    pid = (0x4321 << 16) | 4321
    st.redis.call("SET", f"{WORLD}:player:{pid}", len(lib.SIZES))
    out = subprocess.run([bot, "play", "--front", front, "--pid", str(pid), "--levels", "1", "--timeout", "20"],
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0 or "ok: 1 of 1 bots finished 1 level" not in out.stdout:
        fail(f"maze-bot play of the last level: status {out.returncode}: {out.stdout} {out.stderr}")


def main():
    bot = env("MAZE_BOT")
    run("maze-failover-bot-", lambda st: scenario(st, bot), campaign=lib.campaign(exit_everywhere=(len(lib.SIZES) - 1,)))


if __name__ == "__main__":
    main()
