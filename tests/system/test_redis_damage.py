"""A world's Redis that spoils or loses what the world keeps there, with two processes and players online.
A value under NAME:visitors that is no number fails the counter's commands, each alone: every join and
upgrade goes on, the link stays up, and each process writes one line about it and counts it. Then FLUSHALL:
each process notices, stores the campaign again and the records of its own players, so the world is whole
again within 2 s with no line but one per process; a process started then joins the same world and resumes
every one of those players by its pid."""
import re
import time

from redisstack import Stack, fail, player, until, upgrade

WHOLE_WITHIN = 2  # seconds from FLUSHALL until the campaign and every online player's record are back
LEASE_S = 1.5  # the life of a pid's lease in Redis: the longest a pid gone from its process stays held


def main():
    with Stack("w") as st:
        st.redis()
        admin = st.client()
        a, b = st.server("a"), st.server("b")
        campaign = admin.call("GET", "w:campaign")

        admin.call("SET", "w:visitors", "not-a-number")
        players = [player(a.port, n) for n in range(1, 6)] + [player(b.port, n) for n in range(11, 16)]
        errors = re.compile(rf"^World: Redis at 127\.0\.0\.1:{st.redis_port} refused INCRBY \(ERR value is not "
                            r"an integer or out of range\); counted, logged once a minute$")
        until("both processes to count the refused INCRBY",
              lambda: all(s.metric("maze_world_command_errors_total") >= 1 for s in (a, b)))
        players += [player(a.port, 6), player(b.port, 16)]  # and joins still work after it
        until("the later visitors' INCRBY refused too",
              lambda: all(s.metric("maze_world_command_errors_total") >= 2 for s in (a, b)))
        for s in (a, b):
            lines = s.lines("World: ")
            if [l for l in lines if not l.startswith("World: joined")] != [l for l in lines if errors.match(l)] or \
                    len([l for l in lines if errors.match(l)]) != 1:
                fail(f"{s.name}: expected one line about the refused INCRBY, got {lines}")
            if s.metric("maze_world_link_losses_total") != 0 or s.metric("maze_world_link_up") != 1:
                fail(f"{s.name}: a refused command cost the link")
        print(f"{len(players)} joins with a bad visitor count, the link kept")

        pids = [pid for pid, _ in players]
        flushed = time.monotonic()
        admin.call("FLUSHALL")

        def whole():
            if admin.call("GET", "w:campaign") != campaign:
                return False
            return all(admin.call("GET", f"w:player:{pid}") == b"1" for pid in pids)

        until("the campaign and every online player's record back", whole, within=WHOLE_WITHIN, step=0.01)
        print(f"whole again {time.monotonic() - flushed:.2f} s after FLUSHALL")
        restored = re.compile(rf"^World: Redis at 127\.0\.0\.1:{st.redis_port} lost the world's keys; stored "
                              r"again the campaign \(if still absent\) and the records of 6 players$")
        for s in (a, b):
            if len([l for l in s.lines("World: ") if restored.match(l)]) != 1:
                fail(f"{s.name}: expected one line about the keys stored again, got {s.lines('World: ')}")

        c = st.server("c")
        until("the new process to hear both others", lambda: c.metric("maze_world_processes") == 2)
        for _, sock in players:
            sock.close()
        # A pid is refused elsewhere until its old process has seen the player leave and let its lease go
        # (after that process's next tick), so each is tried until that is done, within a lease's life.
        until("the old processes to let the players' leases go",
              lambda: not any(admin.call("EXISTS", f"w:online:{pid}") for pid in pids), within=LEASE_S)
        back = [upgrade(c.port, pid) for pid in pids]
        refused = [pid for pid, s in zip(pids, back) if s is None]
        if refused:
            fail(f"the new process refused {len(refused)} of {len(pids)} old pids: {refused}")
        for s in back:
            s.close()
        if admin.call("GET", "w:campaign") != campaign:
            fail("the new process stored another campaign")
        print(f"{len(pids)} of {len(pids)} old pids resumed on a process started after FLUSHALL")
        print("PASS")


if __name__ == "__main__":
    main()
