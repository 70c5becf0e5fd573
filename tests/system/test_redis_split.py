"""No silent split: a process whose campaign lost in Redis joins the world's. A process with players online,
then FLUSHALL raced by another campaign stored first (as a process starting at that moment stores its own):
the process says so in one line, its players respawn in the world's mazes at their levels, the campaign in
Redis stays the world's, and a process started on it and the first one see each other's players, all within
3 s."""
import time

import lib
from redisstack import Stack, fail, player, until

WHOLE_WITHIN = 3  # seconds from the race until both processes are one world again


def main():
    with Stack("w") as st:
        st.redis()
        admin = st.client()
        a = st.server("a")
        players = [player(a.port, n) for n in range(1, 4)]
        own = admin.call("GET", "w:campaign")
        world = lib.campaign()
        if own == world:
            fail("the process's own campaign is the test's")
        raced = time.monotonic()
        admin.call("FLUSHALL")
        admin.call("SET", "w:campaign", world)
        joined = (f"World: the campaign in Redis at 127.0.0.1:{st.redis_port} is not this process's; joined it, "
                  "3 players respawn in its mazes at their levels")
        until("the process joining the world's campaign", lambda: joined in a.lines("World: "), within=WHOLE_WITHIN)
        c = st.server("c")
        others = [player(c.port, 50)]
        until("the two processes seeing each other's players",
              lambda: c.metric("maze_world_remote_players") == 3 and a.metric("maze_world_remote_players") == 1,
              within=WHOLE_WITHIN)
        took = time.monotonic() - raced
        if admin.call("GET", "w:campaign") != world:
            fail("the world's campaign in Redis was replaced")
        if [l for l in a.lines("World: ") if "is not this process's" in l] != [joined]:
            fail(f"expected one line about the campaign, got {a.lines('World: ')}")
        for pid, _ in players:
            if admin.call("GET", f"w:player:{pid}") != b"1":
                fail(f"player {pid}'s record is not back at level 1")
        for _, sock in players + others:
            sock.close()
        print(f"one world again {took:.2f} s after the race")
    print("PASS")


if __name__ == "__main__":
    main()
