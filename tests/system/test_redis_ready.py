"""/readyz of a world's process as a balancer sees it: 200 while the link to the world's Redis is up and the
campaign there is the process's, 503 with the reason while Redis is stopped, 200 again once it is back; 503
again when Redis holds another campaign (it lost this one and another process stored its own). /healthz
answers 200 all along: the process itself is fine."""
import lib
from redisstack import Stack, fail, until


def ask(port, path):
    """(status code, body) of GET path, or (0, "") when nothing answers."""
    head, _, body = lib.get(port, path).partition("\r\n\r\n")
    return (int(head.split(" ")[1]), body) if head else (0, "")


def main():
    with Stack() as st:
        redis = st.redis()
        srv = st.server("a")
        down = (503, "the link to the world's Redis is down\n")
        foreign = (503, "the world's Redis holds another campaign than this process's\n")
        until("ready", lambda: ask(srv.metrics, "/readyz") == (200, "ready\n"))
        redis.stop()
        until("not ready without Redis", lambda: ask(srv.metrics, "/readyz") == down)
        if ask(srv.metrics, "/healthz") != (200, "ok\n"):
            fail(f"/healthz without Redis: {ask(srv.metrics, '/healthz')}")
        redis.start(10)
        until("ready once Redis is back", lambda: ask(srv.metrics, "/readyz") == (200, "ready\n"))
        # Another campaign takes the key; the process's connections are cut, and it connects again to find it.
        admin = st.client()
        admin.call("SET", "w:campaign", bytes(lib.campaign()))
        admin.call("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")
        admin.call("CLIENT", "KILL", "TYPE", "pubsub")
        until("not ready on another campaign", lambda: ask(srv.metrics, "/readyz") == foreign)
        print("PASS")


if __name__ == "__main__":
    main()
