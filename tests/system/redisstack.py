"""Shared by the tests of a world's Redis (test_redis_*.py): a redis-server (lib.Redis) and server processes
of this test's own on its ten ports, and a player's join and upgrade by hand. Everything started is stopped and waited for at the end of the `with` block; when the block fails,
the end of every log goes to standard error."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import lib
from lib import RedisClient, RedisError  # noqa: F401 (the tests take them from here)

WAIT = 10  # seconds any one step may take before the test gives up: a hang, not a speed check


def fail(msg):
    print(f"FAIL: {msg}", file=sys.stderr)
    raise SystemExit(1)


def until(what, cond, within=WAIT, step=0.02):
    end = time.monotonic() + within
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            fail(f"timed out after {within} s waiting for {what}")
        time.sleep(step)


class Server:
    def __init__(self, name, port, metrics, proc, log):
        self.name, self.port, self.metrics, self.proc, self.log = name, port, metrics, proc, log

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def lines(self, prefix):
        return [l for l in self.output().splitlines() if l.startswith(prefix)]

    def metric(self, name):
        """The value of one sample of /metrics, as an int."""
        with socket.create_connection(("127.0.0.1", self.metrics), timeout=WAIT) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        m = re.search(rb"^" + re.escape(name.encode()) + rb" (\d+)$", data, re.M)
        if not m:
            fail(f"{self.name}: no metric {name}")
        return int(m.group(1))


class Stack:
    """with Stack(world) as st: st.redis(...) starts the test's Redis, st.server(...) a process of the world.
    Ports: the test's block, in order of use."""

    def __init__(self, world="w"):
        self.world = world
        self.dir = tempfile.mkdtemp(prefix="redis-test-")
        self.ports = iter(range(lib.PORT, lib.PORT + 10))
        self.procs = []
        self.logs = []
        self.redis_server = None
        self.redis_port = None
        self.server_bin = lib.env("MAZE_SERVER")
        if not shutil.which("redis-server"):
            fail("redis-server is not installed; run scripts/setup.sh test")

    def port(self):
        port = next(self.ports, None)
        if port is None:
            fail("the test used up its ten ports")
        return port

    def path(self, name):
        return os.path.join(self.dir, name)

    def spawn(self, cmd, name, env=None):
        log = self.path(name + ".log")
        self.logs.append(log)
        with open(log, "w") as out:
            proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env)
        self.procs.append(proc)
        return proc, log

    def redis(self, config=()):
        """Starts redis-server, no snapshot, no append-only file, config its further lines; returns once it
        answers."""
        self.redis_server = lib.Redis(self.port(), self.dir, config=config).start(WAIT)
        self.redis_port = self.redis_server.port
        self.logs.append(self.redis_server.log)
        return self.redis_server

    def client(self, user=None, password=None):
        return RedisClient(self.redis_port, password, user)

    def world_arg(self):
        return ["--world", f"127.0.0.1:{self.redis_port}/{self.world}"]

    def environ(self, user, password):
        env = {k: v for k, v in os.environ.items() if k not in ("MAZE_WORLD_USER", "MAZE_WORLD_PASSWORD")}
        if user is not None:
            env["MAZE_WORLD_USER"] = user
        if password is not None:
            env["MAZE_WORLD_PASSWORD"] = password
        return env

    def server(self, name, user=None, password=None):
        """A process of the world with a metrics port, once it has joined."""
        port, metrics = self.port(), self.port()
        proc, log = self.spawn([self.server_bin, "--port", str(port), "--metrics", f"127.0.0.1:{metrics}",
                                *self.world_arg()], f"server-{name}", self.environ(user, password))
        srv = Server(name, port, metrics, proc, log)

        def joined():
            if proc.poll() is not None:
                fail(f"server {name} ended with status {proc.returncode}")
            return "World: joined" in srv.output()

        until(f"server {name} to join the world", joined)
        until(f"server {name} to listen", lambda: lib.listening(port) and lib.listening(metrics))
        return srv

    def refused(self, user=None, password=None):
        """Runs a process of the world that is expected to exit: its status and output."""
        port = self.port()
        try:
            run = subprocess.run([self.server_bin, "--port", str(port), *self.world_arg()], capture_output=True,
                                 timeout=WAIT, env=self.environ(user, password))
        except subprocess.TimeoutExpired:
            fail(f"a process that should have been refused was still running after {WAIT} s")
        self.ports = iter([port, *self.ports])  # it has ended: the port serves again
        return run.returncode, run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        for proc in self.procs:
            lib.stop(proc)
        if self.redis_server is not None:
            self.redis_server.stop()  # last, so that no server loses it on the way out
        if kind is not None:
            for log in self.logs:
                with open(log, errors="replace") as f:
                    lines = f.readlines()
                print(f"--- {os.path.basename(log)} (last 20 lines)\n{''.join(lines[-20:])}", file=sys.stderr)
        shutil.rmtree(self.dir, ignore_errors=True)
        return False


def stats(port):
    """/stats of a process: (nonline, nvisitors)."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(b"GET /stats HTTP/1.1\r\nHost: h\r\n\r\n")
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    m = re.search(rb'"nonline":(\d+),"nvisitors":(\d+)\}$', data)
    if not m:
        fail(f"stats of port {port}: {data!r}")
    return int(m.group(1)), int(m.group(2))


def join(port, n):
    """The pid a join with number n gets, or None when the connection closes without a reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(f"GET /?canijoinpls={n} HTTP/1.1\r\nHost: h\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(4096):
            data += chunk
    m = re.search(rb"Hello, (\d+)$", data)
    return int(m.group(1)) if m else None


def upgrade(port, pid):
    """A WebSocket upgrade for pid: the open socket once the server switched protocols, or None when it
    closed the connection instead. The caller closes the socket to leave."""
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    s.sendall((f"GET /?pid={pid} HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            s.close()
            return None
        data += chunk
    if not data.startswith(b"HTTP/1.1 101"):
        s.close()
        return None
    return s


def player(port, n):
    """A player joined with number n and upgraded on the same process: (pid, socket)."""
    pid = join(port, n)
    if pid is None:
        fail(f"the join of number {n} on port {port} got no reply")
    s = upgrade(port, pid)
    if s is None:
        fail(f"the upgrade of pid {pid} on port {port} was refused")
    return pid, s
