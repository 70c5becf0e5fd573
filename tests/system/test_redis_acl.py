"""A world under a Redis user limited by the rules of deploy/redis/world-acl.sh (as make play runs it): two
processes log in as it (MAZE_WORLD_USER, MAZE_WORLD_PASSWORD), their players join, see each other's and move
to the other process with their pids, and no command of theirs is refused. The user itself is refused
whatever lies outside the world: other keys and channels, and commands the processes do not send. A wrong
password, or a user without one, is one line and status 1, and the password shows in no output."""
import os
import subprocess

import lib
from redisstack import RedisError, Stack, fail, player, stats, until, upgrade

WORLD = "t"
USER = "mazeworld"
SECRET = "acl-test-" + os.urandom(8).hex()

OUTSIDE = [  # a command the world's user must be refused, and why
    (["FLUSHALL"], "a command the world does not send"),
    (["CONFIG", "GET", "maxmemory-policy"], "reading the configuration (and its passwords)"),
    (["KEYS", "*"], "listing every key"),
    (["RENAME", f"{WORLD}:campaign", f"{WORLD}:gone"], "renaming, even in the world"),
    (["SET", "other:player:7", "3"], "another world's key"),
    (["GET", "other:campaign"], "another world's key, read"),
    (["PUBLISH", "other:level:1", "x"], "another world's channel"),
    (["ACL", "SETUSER", USER, "+@all"], "widening its own rights"),
]


def main():
    rules = subprocess.run([os.path.join(lib.env("MAZE_SOURCE_DIR"), "deploy/redis/world-acl.sh"), WORLD],
                           capture_output=True, text=True, check=True).stdout.strip()
    with Stack(WORLD) as st:
        # The default user stays open: the test's own, to look and to break things.
        st.redis(config=[f"user {USER} {rules} >{SECRET}"])

        for user, password, want in [(USER, "wrong", "WRONGPASS"), (USER, None, "MAZE_WORLD_USER needs")]:
            status, out = st.refused(user, password)
            if status != 1 or len(out.splitlines()) != 1 or want not in out or (password and password in out):
                fail(f"user {user}, password {password}: status {status}, output {out!r}")

        a = st.server("a", USER, SECRET)
        b = st.server("b", USER, SECRET)
        mine = [player(a.port, n) for n in (1, 2)]
        theirs = [player(b.port, n) for n in (11, 12)]
        # Presence both ways (publish and subscribe on the world's channels), the world's counts (the visitor
        # count's INCRBY and GET, sent once a second after the check of the world's keys, EXISTS).
        until("each process to show the other's players", lambda: all(
            s.metric("maze_world_remote_players") == 2 and s.metric("maze_world_processes") == 1 for s in (a, b)))
        until("the world's counts on both", lambda: all(stats(s.port) == (4, 4) for s in (a, b)))
        # A's players leave it and come back on B: B reads their records (A unsubscribes its empty level).
        for pid, sock in mine:
            sock.close()
        until("A's players to leave B's view", lambda: b.metric("maze_world_remote_players") == 0)
        back = [upgrade(b.port, pid) for pid, _ in mine]
        if not all(back):
            fail(f"pids {[pid for (pid, _), s in zip(mine, back) if s is None]} of A were refused on B")
        until("B to hold all four", lambda: b.metric("maze_players_online") == 4)
        for s in (a, b):
            if s.metric("maze_world_command_errors_total") != 0 or s.metric("maze_world_link_losses_total") != 0:
                fail(f"{s.name}: commands refused under the world's user: {s.lines('World: ')}")
        for sock in back + [s for _, s in theirs]:
            sock.close()

        world = st.client(USER, SECRET)
        if world.call("EXISTS", f"{WORLD}:campaign") != 1:
            fail("the world's user does not see the world's campaign")
        for args, why in OUTSIDE:
            try:
                world.call(*args)
            except RedisError as e:
                if not str(e).startswith("NOPERM"):
                    fail(f"{' '.join(args)} ({why}): refused with {e}, not NOPERM")
                continue
            fail(f"{' '.join(args)} ({why}) was not refused to the world's user")
        for s in (a, b):
            if SECRET in s.output():
                fail(f"{s.name} wrote the password")
        print("PASS")


if __name__ == "__main__":
    main()
