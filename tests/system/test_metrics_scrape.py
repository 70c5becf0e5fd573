"""maze-server --metrics from the outside: bad option values (status and error line), a metrics port that is
taken, then a short game on a port of its own with Prometheus' own parser (python3-prometheus-client) reading
the scrapes, whose values must match what the game did: joins, players online and by level, view messages and
their bytes to the byte, close frames."""
import socket
import struct
import subprocess
import sys
import time

from prometheus_client.parser import text_string_to_metric_families

from lib import PORT, Processes, env

# This test's ports: the game's, the metrics', and one the test holds to show the server refusing it.
GAME, METRICS, TAKEN = PORT, PORT + 1, PORT + 2
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
SERVER = env("MAZE_SERVER")
ENDPOINT_ERROR = "maze-server: --metrics takes [HOST:]PORT with a numeric HOST and a PORT from 1 to 65535, not '{}'"


def fail(msg):
    raise AssertionError(msg)


def holder(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen()
    return s


def bad_values():
    """Each bad command line: its exit status and the first line on stderr; nothing on stdout."""
    in_use = f"maze-server: cannot serve metrics on 127.0.0.1:{TAKEN}: Address already in use"
    cases = [
        (["--metrics"], 2, "maze-server: --metrics needs a value"),
        (["--metrics", "abc"], 2, ENDPOINT_ERROR.format("abc")),
        (["--metrics", "0"], 2, ENDPOINT_ERROR.format("0")),
        (["--metrics", "65536"], 2, ENDPOINT_ERROR.format("65536")),
        (["--metrics", "127.0.0.1:"], 2, ENDPOINT_ERROR.format("127.0.0.1:")),
        (["--metrics", "localhost:9100"], 2, ENDPOINT_ERROR.format("localhost:9100")),
        (["--metrics", "::1:9100"], 2, ENDPOINT_ERROR.format("::1:9100")),
        (["--metrics", "9100 "], 2, ENDPOINT_ERROR.format("9100 ")),
        # Well formed, but no address of this host (TEST-NET-1).
        (["--port", str(GAME), "--metrics", f"192.0.2.1:{TAKEN}"], 1,
         f"maze-server: cannot serve metrics on 192.0.2.1:{TAKEN}: Cannot assign requested address"),
        # The game port is held too: the metrics port, bound first, is the one the server names.
        (["--port", str(GAME), "--metrics", str(TAKEN)], 1, in_use),
    ]
    held = [holder(TAKEN), holder(GAME)]
    try:
        for args, status, line in cases:
            run = subprocess.run([SERVER, *args], capture_output=True, timeout=30, text=True)
            err = run.stderr.splitlines()
            if run.returncode != status or not err or err[0] != line or run.stdout != "":
                fail(f"{args}: status {run.returncode}, stdout {run.stdout!r}, stderr {run.stderr!r}; "
                     f"want {status} and {line!r}")
            # A bad value is followed by the usage; a port that cannot be had says so in its one line.
            if status == 2 and not (len(err) > 1 and err[1].startswith("usage: maze-server")):
                fail(f"{args}: no usage after the error: {run.stderr!r}")
            if status == 1 and len(err) != 1:
                fail(f"{args}: more than one line: {run.stderr!r}")
    finally:
        for s in held:
            s.close()


def http(port, request):
    """Sends a raw request and returns (status line, headers, body) of the answer, read to the close."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return lines[0], headers, body.decode()


def scrape():
    status, headers, body = http(METRICS, b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    if status != "HTTP/1.1 200 OK" or headers.get("Content-Type") != CONTENT_TYPE:
        fail(f"scrape: {status} {headers}")
    if int(headers["Content-Length"]) != len(body.encode()):
        fail("scrape: Content-Length does not match the body")
    families = {f.name: f for f in text_string_to_metric_families(body)}
    samples = {}
    for f in families.values():
        for s in f.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return families, samples


def value(samples, name, **labels):
    key = (name, tuple(sorted(labels.items())))
    if key not in samples:
        fail(f"no sample {name}{labels}")
    return samples[key]


def join():
    _, _, body = http(GAME, b"GET /?canijoinpls=7 HTTP/1.1\r\nHost: localhost\r\n\r\n")
    if not body.startswith("Hello, "):
        fail(f"join: {body!r}")
    return int(body[len("Hello, "):])


class Client:
    """A bare WebSocket client that counts every frame the server sends, so the count can be exact."""

    def __init__(self, pid):
        self.s = socket.create_connection(("127.0.0.1", GAME), timeout=10)
        self.s.sendall(f"GET /?pid={pid} HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(4096)
            if not chunk:
                fail("closed during the handshake")
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101 "):
            fail(f"upgrade refused: {head!r}")
        self.views = 0       # text frames other than "w"
        self.viewbytes = 0   # their headers and payloads

    def send(self, opcode, payload):
        mask = b"\x01\x02\x03\x04"
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.s.sendall(bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + masked)

    def frame(self):
        """The next frame as (opcode, payload); None at the end of the stream."""
        while True:
            n, head = (self.buf[1] & 0x7F, 2) if len(self.buf) >= 2 else (None, 0)
            if n == 126:
                n, head = (struct.unpack("!H", self.buf[2:4])[0], 4) if len(self.buf) >= 4 else (None, 0)
            elif n == 127:
                n, head = (struct.unpack("!Q", self.buf[2:10])[0], 10) if len(self.buf) >= 10 else (None, 0)
            if n is not None and len(self.buf) >= head + n:
                    opcode, payload = self.buf[0] & 0x0F, self.buf[head:head + n]
                    self.buf = self.buf[head + n:]
                    if opcode == 0x1 and payload != b"w":
                        self.views += 1
                        self.viewbytes += head + n
                    return opcode, payload
            chunk = self.s.recv(65536)
            if not chunk:
                return None
            self.buf += chunk

    def close(self):
        """Sends a close frame and reads everything up to the server's close and the end of the stream."""
        self.send(0x8, b"\x03\xe8")
        while (f := self.frame()) is not None and f[0] != 0x8:
            pass
        if f is None or f[1] != b"\x03\xe8":
            fail(f"no close frame echoing 1000: {f}")
        if self.frame() is not None:
            fail("bytes after the close frame")
        self.s.close()


def game():
    with Processes() as ps:
        started = time.time()
        proc = ps.start([SERVER, "--port", str(GAME), "--metrics", f"127.0.0.1:{METRICS}"], METRICS)
        families, samples = scrape()
        for name, want in [("maze_joins_total", 0), ("maze_players_online", 0), ("maze_connections_open", 0),
                           ("maze_view_messages_total", 0)]:
            if value(samples, name) != want:
                fail(f"before the game: {name} {value(samples, name)}")
        types = {"maze_players_online": "gauge", "maze_joins": "counter", "maze_tick_duration_seconds":
                 "histogram", "maze_tick_lateness_seconds": "histogram", "process_cpu_seconds": "counter",
                 "process_resident_memory_bytes": "gauge"}
        for name, typ in types.items():
            if name not in families or families[name].type != typ:
                fail(f"{name}: not a {typ}: {families.get(name)}")

        for path in [b"GET / HTTP/1.1", b"GET /metrics/ HTTP/1.1", b"POST /metrics HTTP/1.1",
                     b"GET /stats HTTP/1.1"]:
            status, _, _ = http(METRICS, path + b"\r\nHost: 127.0.0.1\r\n\r\n")
            if status != "HTTP/1.1 404 Not Found":
                fail(f"{path!r}: {status}")

        pids = [join(), join(), join()]
        clients = [Client(pid) for pid in pids[:2]]
        for c in clients:
            c.send(0x1, b"s")
        # A second's view messages, read as they come.
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            for c in clients:
                c.frame()
        _, samples = scrape()
        during = {"maze_joins_total": 3, "maze_joins_failed_total": 0, "maze_visitors_total": 2,
                  "maze_players_online": 2, "maze_connections_open": 2}
        for name, want in during.items():
            if value(samples, name) != want:
                fail(f"during the game: {name} is {value(samples, name)}, want {want}")
        for level in range(1, 8):
            got = value(samples, "maze_players_online_by_level", level=str(level))
            if got != (2 if level == 1 else 0):
                fail(f"level {level}: {got} online")
        if value(samples, "maze_view_messages_total") < sum(c.views for c in clients):
            fail("fewer view messages counted than received")

        for c in clients:
            c.close()
        _, samples = scrape()
        after = {"maze_view_messages_total": sum(c.views for c in clients),
                 "maze_view_bytes_total": sum(c.viewbytes for c in clients),
                 "maze_close_frames_total": 2, "maze_players_online": 0, "maze_connections_open": 0,
                 "maze_joins_total": 3, "maze_visitors_total": 2, "maze_slow_consumer_drops_total": 0,
                 "maze_oversized_frame_drops_total": 0, "maze_accept_pauses_total": 0}
        for name, want in after.items():
            if value(samples, name) != want:
                fail(f"after the game: {name} is {value(samples, name)}, want {want}")
        if sum(c.views for c in clients) < 10:
            fail(f"only {sum(c.views for c in clients)} view messages in a second for two players")
        ticks = value(samples, "maze_tick_duration_seconds_count")
        if ticks < 5 or value(samples, "maze_tick_duration_seconds_bucket", le="+Inf") != ticks:
            fail(f"tick histogram: {ticks} ticks")
        if value(samples, "maze_tick_lateness_seconds_count") != ticks:
            fail("one lateness per tick")
        if value(samples, "process_resident_memory_bytes") <= 0 or value(samples, "process_max_fds") < 4:
            fail("process metrics empty")
        if abs(value(samples, "process_start_time_seconds") - started) > 60:
            fail(f"start time {value(samples, 'process_start_time_seconds')} against {started}")
        if proc.poll() is not None:
            fail("server ended during the game")


def main():
    bad_values()
    game()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
