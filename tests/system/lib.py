"""Shared by the Python tests of the real binary: the settings CTest passes, this test's ports, starting a
process and waiting until it listens, and stopping one and waiting for its end, so that its port is free."""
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


# This test's ten ports, PORT to PORT + 9 (see tests/CMakeLists.txt); the game server takes PORT.
PORT = int(env("MAZE_PORT_BASE"))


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

    def start(self, cmd, port=PORT):
        proc = start(cmd, port, self.log)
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
