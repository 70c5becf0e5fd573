"""What an operator sets and asks from outside the game: --version; the options from the environment (the
command line winning over it, a bad value named by its variable); /healthz and /readyz; and the keepalive
ping: a player who has joined but not pressed Start gets one after --keepalive seconds of silence, again and
again, while a playing one (who gets a view every tick) gets none."""
import os
import re
import socket
import subprocess
import time

from lib import PORT, Processes, env, fail, get

GAME, METRICS, OTHER = PORT, PORT + 1, PORT + 2
SERVER = env("MAZE_SERVER")
KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def run(args, environ):
    clean = {k: v for k, v in os.environ.items() if not k.startswith("MAZE_")}
    return subprocess.run([SERVER, *args], env={**clean, **environ}, capture_output=True, text=True, timeout=30)


def version():
    out = run(["--version"], {})
    if out.returncode != 0 or not re.fullmatch(r"maze-server \d+\.\d+\.\d+ \(commit [0-9a-f]{12}(-dirty)?\)\n|"
                                               r"maze-server \d+\.\d+\.\d+ \(commit unknown\)\n", out.stdout):
        fail(f"--version: status {out.returncode}, {out.stdout!r}")


def refused_from_environment():
    cases = [
        ({"MAZE_PORT": "abc"}, "maze-server: MAZE_PORT takes a number from 1 to 65535, not 'abc'"),
        ({"MAZE_KEEPALIVE": "-1"}, "maze-server: MAZE_KEEPALIVE takes a number of seconds from 0 (never) to 3600, "
                                   "not '-1'"),
        ({"MAZE_QUIET": "yes"}, "maze-server: MAZE_QUIET takes 1 or 0, not 'yes'"),
        ({"MAZE_DATA": "x.db", "MAZE_WORLD": "127.0.0.1:6379"},
         "maze-server: --data and --world do not go together: a player has one home, the data file of one "
         "process or the world's Redis"),
    ]
    for environ, line in cases:
        out = run([], environ)
        err = out.stderr.splitlines()
        if out.returncode != 2 or not err or err[0] != line or "MAZE_PORT" not in out.stderr:
            fail(f"{environ}: status {out.returncode}, stderr {out.stderr[:300]!r}; want 2, {line!r} and the usage")


def ask(port, path):
    reply = get(port, path)
    head, _, body = reply.partition("\r\n\r\n")
    return head.split("\r\n")[0], body


def frames(buf):
    """Whole server frames in buf: ([(opcode, payload)], rest)."""
    out = []
    while len(buf) >= 2:
        n, head = buf[1] & 0x7F, 2
        if n == 126:
            if len(buf) < 4:
                break
            n, head = int.from_bytes(buf[2:4], "big"), 4
        if len(buf) < head + n:
            break
        out.append((buf[0] & 0x0F, buf[head:head + n]))
        buf = buf[head + n:]
    return out, buf


def connect(number):
    body = ask(GAME, f"/?canijoinpls={number}")[1]
    pid = int(body.split(", ")[1])
    s = socket.create_connection(("127.0.0.1", GAME), timeout=5)
    s.sendall(f"GET /?pid={pid} HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              f"Sec-WebSocket-Key: {KEY}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    return s, data.split(b"\r\n\r\n", 1)[1]


def collect(s, buf, seconds, enough=lambda got: False):
    """Frames received over the next `seconds` (or until enough(frames) holds), after those in buf, each with
    the time it came."""
    s.settimeout(0.1)
    end = time.monotonic() + seconds
    got = []
    while time.monotonic() < end and not enough(got):
        try:
            chunk = s.recv(65536)
            if not chunk:
                fail("the server closed the connection")
            buf += chunk
        except socket.timeout:
            pass
        done, buf = frames(buf)
        got += [(op, payload, time.monotonic()) for op, payload in done]
    return got


def masked(opcode, payload):
    return bytes([0x80 | opcode, 0x80 | len(payload), 0, 0, 0, 0]) + payload


def main():
    version()
    refused_from_environment()
    with Processes() as ps:
        # Port and metrics from the environment; the command line's --keepalive over the environment's.
        ps.log.write(b"")
        clean = {k: v for k, v in os.environ.items() if not k.startswith("MAZE_")}
        proc = subprocess.Popen([SERVER, "--keepalive", "1"], stdout=ps.log, stderr=subprocess.STDOUT,
                                env={**clean, "MAZE_PORT": str(GAME), "MAZE_METRICS": str(METRICS),
                                     "MAZE_KEEPALIVE": "3000"})
        ps.procs.append(proc)
        end = time.monotonic() + 20
        while ask(METRICS, "/healthz") != ("HTTP/1.1 200 OK", "ok\n"):
            if time.monotonic() > end or proc.poll() is not None:
                fail("no /healthz answer on the metrics port from MAZE_METRICS")
            time.sleep(0.05)
        if ask(METRICS, "/readyz") != ("HTTP/1.1 200 OK", "ready\n"):
            fail(f"/readyz: {ask(METRICS, '/readyz')}")

        waiting, rest = connect(11)
        playing, rest2 = connect(12)
        playing.sendall(masked(1, b"s"))
        # The handshake's ping, then one after each second of silence, never sooner.
        got = collect(waiting, rest, 20, lambda got: len(got) >= 4)
        if len(got) < 4 or any(op != 9 for op, _, _ in got):
            fail(f"the waiting player got {[(op, len(p)) for op, p, _ in got]}; want pings only, one a second")
        gaps = [b[2] - a[2] for a, b in zip(got[1:], got[2:])]
        if min(gaps) < 0.8:
            fail(f"pings {gaps} s apart: sooner than the keepalive's second")
        # Its pongs, whatever they carry, leave it waiting: no view comes, only the next ping.
        for _ in range(3):
            waiting.sendall(masked(10, b"s"))
        got = collect(waiting, b"", 20, lambda got: len(got) >= 1)
        if not got or any(op != 9 for op, _, _ in got):
            fail(f"a pong saying 's' started the player: {[(op, len(p)) for op, p, _ in got]}")
        # The playing one gets its views, and no ping beyond the handshake's however long it plays.
        got = collect(playing, rest2, 3)
        views = [f for f in got if f[0] == 1]
        if len(views) < 5 or [f for f in got if f[0] == 9][1:]:
            fail(f"the playing player got {len(views)} views and {sum(f[0] == 9 for f in got)} pings")
        status, body = ask(METRICS, "/metrics")
        m = re.search(r"^maze_keepalive_pings_total (\d+)$", body, re.M)
        if not m or int(m.group(1)) < 3:
            fail(f"maze_keepalive_pings_total: {m and m.group(1)}")
        waiting.close()
        playing.close()
    print("ok")


if __name__ == "__main__":
    main()
