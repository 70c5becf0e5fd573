"""A world's master that refuses writes for lack of replicas (min-replicas-to-write 1, its replica not there
yet) at a process's start: the process says so in one line and asks again; once a replica has synced it
joins the world, where a master with none left would have made it exit."""
import lib
from redisstack import Stack, fail, until


def main():
    with Stack() as st:
        st.redis(config=["min-replicas-to-write 1", "min-replicas-max-lag 10"])
        port = st.port()
        proc, log = st.spawn([st.server_bin, "--port", str(port), *st.world_arg()], "server-a")
        until("the line about the missing replicas",
              lambda: "(NOREPLICAS); asking again for up to 10 s" in open(log).read() or proc.poll() is not None)
        if proc.poll() is not None:
            fail(f"the process ended with status {proc.returncode}: {open(log).read()[-400:]}")
        replica = lib.Redis(st.port(), st.dir, replicaof=("127.0.0.1", st.redis_port)).start()
        st.logs.append(replica.log)
        try:
            until("the process joining once the replica synced", lambda: "World: joined" in open(log).read()
                  or proc.poll() is not None)
            if proc.poll() is not None:
                fail(f"the process ended with status {proc.returncode}: {open(log).read()[-400:]}")
            lines = [l for l in open(log).read().splitlines() if l.startswith("World: ")]
            want = [f"World: the world's Redis at 127.0.0.1:{st.redis_port} has too few replicas to write yet "
                    "(NOREPLICAS); asking again for up to 10 s"]
            if lines[:1] != want or not lines[1].startswith("World: joined"):
                fail(f"the log's world lines are {lines}, wanted {want} and the join")
            if st.client().call("EXISTS", "w:campaign") != 1:
                fail("the campaign is not in the world")
        finally:
            lib.stop(proc)
            replica.stop()
    print("PASS")


if __name__ == "__main__":
    main()
