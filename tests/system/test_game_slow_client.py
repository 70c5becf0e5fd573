"""A client that never reads, in a crowded first room: what the server keeps for it stays bounded (it is let go
over the soft cap, well before the hard one) and it gets disconnected, while the crowd that reads stays.
maze-bot load --light makes the crowd, so that the view messages are large."""
import os
import re
import socket
import subprocess
import sys
import time

from lib import PORT, Processes, env, stop

BOTS = 400  # a crowd in the first room: even a player spawned in a corner, who sees the fewest, gets kilobytes a view
SOFT_CAP = 256 << 10   # state.h: OUTPUT_SOFT_CAP, OUTPUT_SOFT_TICKS, OUTPUT_CAP
SOFT_TICKS = 10
CAP = 1 << 20


def fail(msg):
    print(f"FAIL: {msg}", file=sys.stderr)
    sys.exit(1)


def request(text, sock=None):
    s = sock or socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(text.encode())
    return s


def metric(name):
    with socket.create_connection(("127.0.0.1", PORT + 1), timeout=10) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    m = re.search(rf"^{name} (\d+)$", data.decode(), re.M)
    return int(m.group(1)) if m else None


def log(ps):
    """The server's output so far, read without moving the offset the server writes at."""
    return os.pread(ps.log.fileno(), os.fstat(ps.log.fileno()).st_size, 0)


def main():
    build = env("MAZE_BUILD_DIR")
    crowd = None
    with Processes() as ps:
        try:
            ps.start([env("MAZE_SERVER"), "--port", str(PORT), "--metrics", f"127.0.0.1:{PORT + 1}"])
            crowd = subprocess.Popen([os.path.join(build, "maze-bot"), "load", "--light", "--port", str(PORT),
                                      "--bots", str(BOTS), "--seconds", "300", "--ramp", "1"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            slowclient(ps, crowd)
        finally:
            stop(crowd)
    print("ok: a client that never reads was let go over the soft cap, the crowd stayed")


def slowclient(ps, crowd):
    deadline = time.monotonic() + 60
    while (online := metric("maze_players_online")) != BOTS:
        if time.monotonic() > deadline or crowd.poll() is not None:
            fail(f"the crowd of {BOTS} did not come online within 60 s ({online} did)")
        time.sleep(0.2)

    with request("GET /?canijoinpls=7 HTTP/1.1\r\n\r\n") as s:
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    pid = int(re.search(rb"Hello, (\d+)", reply).group(1))
    slow = socket.socket()
    # Before connecting: a small window and small segments. On loopback the server's kernel would otherwise
    # take megabytes for the client (its send buffer grows with the segment size) before the server holds any.
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    slow.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
    slow.connect(("127.0.0.1", PORT))
    request(f"GET /?pid={pid} HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n", slow)
    head = b""
    while b"\r\n\r\n" not in head:  # the 101 reply, read byte by byte so that nothing after it is taken
        byte = slow.recv(1)
        if not byte:
            fail(f"the upgrade was refused: {head!r}")
        head += byte
    slow.sendall(bytes([0x81, 0x81, 1, 2, 3, 4, ord("s") ^ 1]))  # start; from here on it reads nothing

    line = re.compile(rb"Client is not keeping up, (\d+) bytes waiting for (\d+) ticks: disconnecting\n")
    deadline = time.monotonic() + 60
    while not (m := line.search(log(ps))):
        if time.monotonic() > deadline:
            fail("the client that reads nothing was not let go within 60 s")
        time.sleep(0.2)
    waiting, ticks = int(m.group(1)), int(m.group(2))
    if not SOFT_CAP < waiting <= CAP or ticks != SOFT_TICKS:
        fail(f"let go with {waiting} bytes waiting after {ticks} ticks: not over the soft cap for {SOFT_TICKS}"
             " ticks, within the hard cap")
    if b"Client is not reading" in log(ps) or b"over budget" in log(ps):
        fail("a drop other than the soft cap's")
    if (metric("maze_soft_limit_drops_total"), metric("maze_slow_consumer_drops_total")) != (1, 0):
        fail("the drop is not counted as the soft cap's, once")
    if metric("maze_players_online") != BOTS or crowd.poll() is not None:
        fail("the crowd that reads lost players")

    # The client's end: what was in flight, then the end of the stream (or a reset).
    slow.settimeout(10)
    try:
        while slow.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        fail("the connection of the client that reads nothing stayed open")
    slow.close()


if __name__ == "__main__":
    main()
