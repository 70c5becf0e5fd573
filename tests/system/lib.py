"""Shared by the Python tests of the real binary: the settings CTest passes, this test's ports, starting a
process and waiting until it listens, and stopping one and waiting for its end, so that its port is free; an
HTTP GET; a campaign of open rooms to store in a world; and a Redis of a test's own (Redis below), with a
small client that speaks its protocol."""
import asyncio
import os
import socket
import subprocess
import sys
import tempfile
import time


def env(name):
    value = os.environ.get(name)
    if not value:
        print(f"{os.path.basename(sys.argv[0])}: {name} is not set; run it through ctest, which sets MAZE_SERVER,"
              " MAZE_BUILD_DIR, MAZE_SOURCE_DIR and MAZE_PORT_BASE", file=sys.stderr)
        sys.exit(2)
    return value


def __getattr__(name):
    # PORT: this test's ten ports are PORT to PORT + 9 (see tests/CMakeLists.txt); the game server takes PORT.
    # Read when a test asks for it, so that a script outside CTest (bench/world.py) can use the rest.
    if name == "PORT":
        return int(env("MAZE_PORT_BASE"))
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def fail(msg):
    print(f"FAIL: {msg}", file=sys.stderr)
    raise SystemExit(1)


async def until(what, cond, wait, tasks=()):
    """Waits, on the event loop, until cond() holds: fails after wait seconds, and at once with the error of
    any of tasks (the test's players) that ended with one."""
    end = time.monotonic() + wait
    while not cond():
        for t in tasks:
            if t.done() and not t.cancelled() and t.exception():
                raise t.exception()
        if time.monotonic() > end:
            fail(f"timed out waiting for {what}")
        await asyncio.sleep(0.02)


def wait_until(what, cond, wait, step=0.05):
    """until() for a test off the event loop: polls cond() every step seconds, fails after wait seconds."""
    end = time.monotonic() + wait
    while not cond():
        if time.monotonic() > end:
            fail(f"timed out waiting for {what}")
        time.sleep(step)


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def start(cmd, port, log, within=20):
    """Starts cmd with its output in the open file log and returns it once it listens on port. Raises
    AssertionError when it ends first or does neither within the bound (it is stopped then)."""
    proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
    end = time.monotonic() + within
    while not listening(port):
        if proc.poll() is not None:
            raise AssertionError(f"{cmd[0]} ended with status {proc.returncode} before it listened on port {port}")
        if time.monotonic() > end:
            stop(proc)
            raise AssertionError(f"{cmd[0]} did not listen on port {port} within {within} s")
        time.sleep(0.05)
    return proc


def stop(proc, kill=False):
    """Ends proc (SIGKILL when kill, else SIGTERM) and waits for it; one that outlives SIGTERM for ten
    seconds is killed."""
    if proc is None or proc.poll() is not None:
        return
    if kill:
        proc.kill()
    else:
        proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Processes:
    """The servers a test starts, their output in one scratch log: with Processes() as ps, ps.start(cmd) starts
    one as start() does (on PORT unless told), and the end of the block stops every one and waits for it.
    When the block fails, the end of the log goes to standard error."""

    def __init__(self, tail=4000):
        self.log = tempfile.TemporaryFile()
        self.procs = []
        self.tail = tail

    def start(self, cmd, port=None):
        proc = start(cmd, int(env("MAZE_PORT_BASE")) if port is None else port, self.log)
        self.procs.append(proc)
        return proc

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        for proc in self.procs:
            stop(proc)
        if kind is not None:
            self.log.seek(0)
            sys.stderr.write(self.log.read()[-self.tail:].decode(errors="replace"))
        self.log.close()
        return False


def bindable(port):
    """Whether nothing holds port on 127.0.0.1 now: how the tests with a range of fixed ports pick theirs."""
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def get(port, target):
    """One HTTP GET of target on 127.0.0.1:port: the whole reply (status line, headers, body) as text, or ""
    when the connection fails or is cut."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: h\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return data.decode("latin1")
    except OSError:
        return ""


SIZES = [10, 16, 21, 25, 30, 35, 40]  # the server's campaign sizes, which a stored campaign must have
UP, RIGHT, DOWN, LEFT, EXIT = 1, 2, 4, 8, 16


def campaign(exit_everywhere=()):
    """A campaign of open rooms, as the server stores it in a world's Redis: version 1, the count, then per
    room its id (4 bytes), its width (2) and its cells, row 0 lowest; every passage inside open, the exit in
    the middle, or in every cell of the rooms listed (a player placed there finishes the level within two
    ticks of its start). A level of it takes seconds."""
    out = bytearray([1, len(SIZES)])
    for i, w in enumerate(SIZES):
        out += (i + 1).to_bytes(4, "big") + w.to_bytes(2, "big")
        for y in range(w):
            for x in range(w):
                exit_here = i in exit_everywhere or (x, y) == (w // 2, w // 2)
                out.append((UP if y < w - 1 else 0) | (DOWN if y > 0 else 0) | (RIGHT if x < w - 1 else 0) |
                           (LEFT if x > 0 else 0) | (EXIT if exit_here else 0))
    return bytes(out)


class RedisError(Exception):
    """An error reply (-ERR ..., -WRONGPASS ...): the command failed, the connection is still good."""


class RedisClient:
    """One connection to a Redis, speaking its protocol (RESP2): call(*args) sends one command and returns the
    reply: bytes for a bulk string (None for a missing key), str for a status (OK, PONG), int, a list for an
    array; an error reply raises RedisError. Arguments may be str, bytes or numbers, so binary values go
    through unmangled (redis-cli would not). With a password it logs in first, as user when one is given. host:
    a Redis elsewhere than on loopback (a test host of the chaos harness's own)."""

    def __init__(self, port, password=None, user=None, within=10, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=within)
        self.buf = b""
        if password is not None:
            self.call("AUTH", *([user] if user else []), password)

    def call(self, *args):
        out = [b"*%d\r\n" % len(args)]
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            out += [b"$%d\r\n" % len(a), a, b"\r\n"]
        self.sock.sendall(b"".join(out))
        reply = self._reply()
        if isinstance(reply, RedisError):
            raise reply
        return reply

    def _fill(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("Redis closed the connection")
            self.buf += data

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill(len(self.buf) + 1)
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def _reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            return RedisError(rest.decode(errors="replace"))
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            self._fill(n + 2)
            value, self.buf = self.buf[:n], self.buf[n + 2:]
            return value
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._reply() for _ in range(n)]
        raise ConnectionError(f"not a Redis reply: {line[:80]!r}")

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Redis:
    """A redis-server of a test's own on 127.0.0.1:port: its files in dir/redis-<port>/ (its config, its
    snapshot and append-only files, which a restart reads again), its output appended to dir/redis-<port>.log
    (where a test that prints its *.log files on failure shows it).

    Not written to disk unless asked: appendonly=True keeps an append-only file, and fsync="always" syncs it
    at every write, so that a SIGKILL loses nothing acknowledged. config: further lines of redis.conf
    ("maxmemory-policy allkeys-lru", "user bot on >secret ~* +@all"); password: what the clients made here
    log in with, as user when one is given (that user's own lines then go in config), else the default user's
    (requirepass); replicaof: the (host, port) of a primary, logged in to the same way; sentinel=True runs it
    as a Sentinel (its monitor lines in config; it rewrites its config file, which is why the file is written
    once, here, and kept across restarts).

    start() starts it and returns once it answers PING as itself (not a Redis already on the port); stop()
    ends it (SIGTERM, or SIGKILL with kill=True) and waits for its end; start() again brings it back on the
    same port with the same files. call(*args) sends one command on a connection of its own; client() keeps
    one open (MULTI, SUBSCRIBE, another user)."""

    def __init__(self, port, dir, appendonly=False, fsync=None, config=(), password=None, user=None,
                 replicaof=None, sentinel=False):
        self.port, self.password, self.user, self.sentinel = port, password, user, sentinel
        self.dir = os.path.join(dir, f"redis-{port}")
        self.log = os.path.join(dir, f"redis-{port}.log")
        self.conf = os.path.join(self.dir, "redis.conf")
        self.proc = None
        os.makedirs(self.dir, exist_ok=True)
        lines = [f"port {port}", "bind 127.0.0.1", f'dir "{self.dir}"']
        if not sentinel:
            lines += ['save ""', f"appendonly {'yes' if appendonly else 'no'}"]
            if fsync:
                lines.append(f"appendfsync {fsync}")
        if password is not None and user is None:
            lines.append(f'requirepass "{password}"')
        if replicaof:
            lines.append(f"replicaof {replicaof[0]} {replicaof[1]}")
            if user is not None:
                lines.append(f'masteruser "{user}"')
            if password is not None:
                lines.append(f'masterauth "{password}"')
        lines += list(config)
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self, within=10):
        """Starts it and waits until it answers PING. Raises AssertionError when it ends first or does not
        answer within the bound (it is stopped then)."""
        cmd = ["redis-server", self.conf] + (["--sentinel"] if self.sentinel else [])
        with open(self.log, "a") as out:
            self.proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        end = time.monotonic() + within
        while not self._pong():
            if self.proc.poll() is not None:
                raise AssertionError(f"redis-server ended with status {self.proc.returncode} before it answered on "
                                     f"port {self.port}; its log: {self.log}")
            if time.monotonic() > end:
                self.stop()
                raise AssertionError(f"redis-server did not answer on port {self.port} within {within} s")
            time.sleep(0.05)
        return self

    def _pong(self):
        try:
            if self.call("PING") != "PONG":
                return False
            pid = self.info("server").get("process_id")
        except (OSError, RedisError):  # not listening yet, or still loading its files (-LOADING)
            return False
        if pid != str(self.proc.pid):
            # Another Redis holds the port: this one is about to end, and the test would talk to a stranger.
            self.stop()
            raise AssertionError(f"another process (pid {pid}) answers on port {self.port}")
        return True

    def stop(self, kill=False):
        stop(self.proc, kill)

    def client(self, password=None, user=None):
        """A connection of its own, logged in as this Redis's clients are unless told otherwise."""
        if password is None:
            password, user = self.password, self.user
        return RedisClient(self.port, password, user)

    def call(self, *args):
        with self.client() as c:
            return c.call(*args)

    def info(self, section):
        """INFO section as a dict of its fields (strings)."""
        text = self.call("INFO", section).decode()
        return dict(line.split(":", 1) for line in text.splitlines() if ":" in line and not line.startswith("#"))


def write_sentinel(path, port, bind, rundir, master, host, master_port, failover_ms, extra=()):
    """A sentinel's file: on bind:port, watching master at host:master_port with quorum 2, a master silent for
    a second taken for down, a failover tried again after twice failover_ms; extra lines after."""
    with open(path, "w") as f:
        f.write("\n".join([f"port {port}", f"bind {bind}", f"dir {rundir}", *extra,
                           f"sentinel monitor {master} {host} {master_port} 2",
                           f"sentinel down-after-milliseconds {master} 1000",
                           f"sentinel failover-timeout {master} {failover_ms}"]) + "\n")


class World:
    """The processes of a test with a range of fixed ports of its own (a world's Redis, its servers, a front):
    each on the next port of the range that nothing holds, its output in rundir/<name>; the world's Redis in
    self.redis. stop() ends every process, the Redis last so that no server loses it on the way out, and waits
    for each; dump() prints the end of every log, for a test that failed."""

    def __init__(self, ports, rundir, wait=10):
        self.rundir, self.wait = rundir, wait
        self.free = (p for p in ports if bindable(p))
        self.procs = []
        self.redis = None

    def port(self):
        port = next(self.free, None)
        if port is None:
            raise AssertionError("no free port left in the range")
        return port

    def log(self, name):
        return os.path.join(self.rundir, name)

    def spawn(self, cmd, log):
        with open(log, "w") as out:
            proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(proc)
        return proc

    def start_redis(self, **options):
        """Starts the world's Redis (options as Redis takes them), and again on the same port and files once it
        was stopped."""
        if self.redis is None:
            self.redis = Redis(self.port(), self.rundir, **options)
        self.redis.start(self.wait)

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
        for proc in self.procs:
            stop(proc)
        if self.redis:
            self.redis.stop()

    def dump(self):
        for name in sorted(os.listdir(self.rundir)):
            if name.endswith(".log"):
                with open(self.log(name), errors="replace") as f:
                    lines = f.read().splitlines()
                print(f"--- {name} (last 20 lines)\n" + "\n".join(lines[-20:]), file=sys.stderr)
