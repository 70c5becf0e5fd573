"""A world's Redis whose eviction policy may throw away keys without expiry (allkeys-*) would lose players,
whose records have none: a process refuses to start on it, with one line and status 1. noeviction and the
volatile-* policies, which evict only keys with an expiry, are fine: the process joins."""
import re

from redisstack import Stack, fail

CASES = [  # maxmemory-policy, refused
    ("allkeys-lru", True),
    ("allkeys-lfu", True),
    ("allkeys-random", True),
    ("noeviction", False),
    ("volatile-lru", False),
    ("volatile-ttl", False),
]


def main():
    with Stack() as st:
        st.redis()
        admin = st.client()
        for policy, refused in CASES:
            admin.call("CONFIG", "SET", "maxmemory-policy", policy)
            if refused:
                status, out = st.refused()
                want = (f"maze-server: the world's Redis at 127.0.0.1:{st.redis_port} may evict the players "
                        f"(maxmemory-policy {policy}); use noeviction or a volatile-* policy\n")
                if status != 1 or out != want:
                    fail(f"{policy}: status {status}, output {out!r}; expected 1 and {want!r}")
                if admin.call("EXISTS", "w:campaign") != 0:
                    fail(f"{policy}: the refused process stored its campaign")
            else:
                srv = st.server(policy)
                srv.proc.terminate()
                srv.proc.wait(timeout=10)
        print("PASS")


if __name__ == "__main__":
    main()
