#!/usr/bin/env python3
"""What one connection's close costs the server while many others are open.

One process joins and upgrades --idle connections and then only drains them; from this process, --cycles plain
connect-then-close cycles follow one another, each waiting until the server has logged its teardown. Then the
same wall time (at least a few seconds) passes with no cycles, as a baseline for what the idle players cost by
themselves. The idle players never send the start command, so the server places them but sends them no view
messages: what is measured is the teardown, not the tick. Prints one line: log bytes and server CPU per
teardown, the CPU with the baseline taken off.

The server must already run with its stdout and stderr going to --log, without --data (a join is then
answered at once), and with enough descriptors for --idle connections; so must this script (ulimit -n).

  bench/teardown.py --server-pid PID --log FILE [--port 50200] [--idle 5000] [--cycles 500]
"""
import argparse
import multiprocessing
import os
import re
import resource
import selectors
import socket
import sys
import time

HOST = "127.0.0.1"
TEARDOWN = b"Bev left in sest.connst: "
# The holder reads its sockets this often rather than whenever a byte comes: an idle player gets little after
# its upgrade, and a busy loop here would take CPU from the server it measures.
DRAIN_EVERY_S = 0.25
# A teardown's log line comes within this; a cycle that waits longer has gone wrong.
TEARDOWN_WAIT_S = 10.0
SETUP_WAIT_S = 10.0
# The baseline runs at least this long, so that the clock ticks' grain does not swamp its rate.
BASELINE_MIN_S = 3.0
# The RFC 6455 example key: the server's answer is not checked beyond its status line.
WS_KEY = "dGhlIHNhbXBsZSBub25jZQ=="


class Usage(argparse.ArgumentParser):
    def error(self, message):
        sys.stderr.write(f"teardown: {message}\n")
        self.print_usage(sys.stderr)
        sys.exit(2)


def positive(text):
    if not re.fullmatch(r"[1-9][0-9]{0,6}", text):
        raise argparse.ArgumentTypeError(f"not a positive whole number below ten million: {text!r}")
    return int(text)


def port(text):
    if not re.fullmatch(r"[1-9][0-9]{0,4}", text) or int(text) > 65535:
        raise argparse.ArgumentTypeError(f"not a port: {text!r}")
    return int(text)


def parse(argv):
    p = Usage(prog="bench/teardown.py", description="Server log bytes and CPU per teardown with many "
              "connections open.")
    p.add_argument("--server-pid", type=positive, required=True, help="the server's process id")
    p.add_argument("--log", required=True, help="the file the server's stdout and stderr go to")
    p.add_argument("--port", type=port, default=50200, help="the server's port on 127.0.0.1 (default 50200)")
    p.add_argument("--idle", type=positive, default=5000, help="upgraded connections held open (default 5000)")
    p.add_argument("--cycles", type=positive, default=500, help="connect-then-close cycles (default 500)")
    args = p.parse_args(argv)
    if not os.path.exists(f"/proc/{args.server_pid}/stat"):
        p.error(f"no process {args.server_pid}")
    if not os.path.isfile(args.log):
        p.error(f"no log file {args.log}")
    return args


def cpu_seconds(pid):
    """User + system time from the clock ticks, and the scheduler's own count of nanoseconds: the ticks are
    what ps and top show, but one of them is as long as tens of cheap teardowns. Both in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold spaces and parentheses: the fields that follow it start after the last ')'.
        fields = f.read().rsplit(")", 1)[1].split()
    with open(f"/proc/{pid}/schedstat") as f:
        ran_ns = int(f.read().split()[0])
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), ran_ns / 1e9


def reply_head(sock):
    """Everything up to the end of the reply's header; what follows it (a ping, a view) is dropped."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def open_idle(port, n):
    """A player joined and upgraded; the socket is returned non-blocking."""
    with socket.create_connection((HOST, port), timeout=SETUP_WAIT_S) as s:
        s.sendall(f"GET /?canijoinpls={n} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
        reply = b""
        while chunk := s.recv(4096):  # the server closes after the reply
            reply += chunk
    found = re.search(rb"Hello, (\d+)", reply)
    if found is None:
        raise RuntimeError(f"join {n} answered {reply[:80]!r}")
    pid = found.group(1).decode()
    s = socket.create_connection((HOST, port), timeout=SETUP_WAIT_S)
    s.sendall(f"GET /ws?pid={pid} HTTP/1.1\r\nHost: {HOST}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              f"Sec-WebSocket-Key: {WS_KEY}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    head = reply_head(s)
    if not head.startswith(b"HTTP/1.1 101"):
        s.close()
        raise RuntimeError(f"upgrade of pid {pid} answered {head[:80]!r}")
    s.setblocking(False)
    return s


def drain(sel):
    """Reads all that is waiting on every ready socket; returns how many the server closed."""
    lost = 0
    for key, _ in sel.select(timeout=0):
        try:
            while key.fileobj.recv(1 << 16):
                pass
        except (BlockingIOError, InterruptedError):
            continue  # emptied, still open
        except OSError:
            pass
        sel.unregister(key.fileobj)
        key.fileobj.close()
        lost += 1
    return lost


def hold(port, n, conn):
    """The idle client: opens n players, says "ready" (or why not), drains until told to stop, then reports
    how many of its connections the server closed meanwhile."""
    sel = selectors.DefaultSelector()
    lost = 0
    try:
        last = time.monotonic()
        for i in range(n):
            sel.register(open_idle(port, i), selectors.EVENT_READ)
            if time.monotonic() - last > DRAIN_EVERY_S:
                lost += drain(sel)
                last = time.monotonic()
    except (OSError, RuntimeError) as e:
        conn.send(f"after {len(sel.get_map())} idle connections: {e}")
        return
    lost += drain(sel)
    conn.send("ready")
    while not conn.poll(DRAIN_EVERY_S):
        lost += drain(sel)
    conn.send(lost)


class LogTail:
    """Follows the server's log from its current end and waits for whole teardown lines."""

    def __init__(self, path):
        self.f = open(path, "rb")
        self.f.seek(0, os.SEEK_END)
        self.carry = b""
        self.inline = False

    def wait_teardown(self):
        deadline = time.monotonic() + TEARDOWN_WAIT_S
        while time.monotonic() < deadline:
            chunk = self.f.read()
            if not chunk:
                time.sleep(0.0005)
                continue
            data = self.carry + chunk
            if not self.inline:
                at = data.find(TEARDOWN)
                if at < 0:
                    # The marker may be split across two reads.
                    self.carry = data[-(len(TEARDOWN) - 1):]
                    continue
                self.inline, data = True, data[at + len(TEARDOWN):]
            self.carry = b""
            # One teardown's line may reach the file in several writes: it counts once its newline is there.
            end = data.find(b"\n")
            if end >= 0:
                self.inline = False
                self.carry = data[end + 1:]
                return
        raise RuntimeError(f"the server logged no teardown within {TEARDOWN_WAIT_S:g} s")


def cycles(port, n, tail):
    for _ in range(n):
        s = socket.create_connection((HOST, port), timeout=SETUP_WAIT_S)
        s.close()
        tail.wait_teardown()


def main(argv):
    args = parse(argv)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.idle + 64
    if soft < need:
        if hard != resource.RLIM_INFINITY and hard < need:
            sys.exit(f"teardown: {args.idle} connections need {need} descriptors and the limit is {hard}; "
                     "raise ulimit -n")
        resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))

    mine, theirs = multiprocessing.Pipe()
    holder = multiprocessing.Process(target=hold, args=(args.port, args.idle, theirs), daemon=True)
    holder.start()
    print(f"teardown: opening {args.idle} idle connections...", file=sys.stderr)
    said = mine.recv()
    if said != "ready":
        holder.join()
        sys.exit(f"teardown: could not open the idle connections, {said}")
    time.sleep(1.0)  # the last upgrades' replies and pings are out of the way

    try:
        tail = LogTail(args.log)
        log0, cpu0, t0 = os.path.getsize(args.log), cpu_seconds(args.server_pid), time.monotonic()
        cycles(args.port, args.cycles, tail)
        log1, cpu1, t1 = os.path.getsize(args.log), cpu_seconds(args.server_pid), time.monotonic()
        wall = t1 - t0
        time.sleep(max(wall, BASELINE_MIN_S))
        log2, cpu2, t2 = os.path.getsize(args.log), cpu_seconds(args.server_pid), time.monotonic()
    except (OSError, RuntimeError) as e:
        sys.exit(f"teardown: {e}")
    finally:
        mine.send("stop")
    lost = mine.recv() if mine.poll(SETUP_WAIT_S) else "?"
    holder.join()

    # Per teardown, in microseconds, with what the idle players cost over the same wall time taken off.
    rate = [(b - a) / (t2 - t1) for a, b in zip(cpu1, cpu2)]
    per = [((b - a) - r * wall) / args.cycles * 1e6 for a, b, r in zip(cpu0, cpu1, rate)]
    raw = [(b - a) / args.cycles * 1e6 for a, b in zip(cpu0, cpu1)]
    print(f"idle {args.idle}, {args.cycles} teardowns in {wall:.2f} s: "
          f"log {(log1 - log0) / args.cycles:.0f} B/teardown; "
          f"CPU us/teardown {per[0]:.0f} (raw {raw[0]:.0f}, baseline {rate[0]:.3f} CPU s/s), "
          f"by the scheduler's count {per[1]:.1f} (raw {raw[1]:.1f}, baseline {rate[1]:.4f} CPU s/s); "
          f"baseline log {log2 - log1} B; idle connections closed by the server: {lost}")


if __name__ == "__main__":
    main(sys.argv[1:])
