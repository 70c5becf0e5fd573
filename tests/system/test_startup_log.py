"""The log and the game: with standard output into a FIFO that nobody reads, the game goes on (load bots get
their views at the tick's rate, /metrics answers) while the log's buffer fills and drops whole lines; once the
FIFO is read again, what was kept comes out whole, then one line with the count, the count the metrics show.
Then --quiet: the lines of single connections and frames are left out, the start-up line and the operator's
lines stay."""
import json
import os
import re
import socket
import subprocess
import tempfile
import threading
import time

from lib import PORT, env, fail, get, start, stop, wait_until

GAME, METRICS = PORT, PORT + 1
SERVER, BOT = env("MAZE_SERVER"), env("MAZE_BOT")
JUNK = "HELLO " + "J" * 4000  # one read's worth: each wrong greeting puts this line into the log
DROPPED = re.compile(r"^Log: (\d+) lines? dropped: the output was not read in time$")


def metric(name):
    reply = get(METRICS, "/metrics")
    if not reply.startswith("HTTP/1.1 200"):
        fail(f"/metrics did not answer: {reply[:80]!r}")
    m = re.search(rf"^{name} (\d+)$", reply, re.M)
    if not m:
        fail(f"no {name} in /metrics")
    return int(m.group(1))


def wrong_greetings(n):
    for _ in range(n):
        with socket.create_connection(("127.0.0.1", GAME), timeout=5) as s:
            s.sendall(JUNK.encode())
            try:
                s.recv(1)  # the server closes it
            except OSError:
                pass


def load(bots, seconds):
    run = subprocess.run([BOT, "load", "--port", str(GAME), "--bots", str(bots), "--seconds", str(seconds),
                          "--ramp", "0.5", "--json"], capture_output=True, text=True, timeout=60)
    if run.returncode != 0:
        fail(f"maze-bot load: status {run.returncode}: {run.stderr[-500:]}")
    return json.loads(run.stdout)


def stalled_reader(work):
    fifo = os.path.join(work, "log.fifo")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # held, never read until the end
    writer = open(fifo, "w")
    err = open(os.path.join(work, "stderr"), "w")
    proc = subprocess.Popen([SERVER, "--port", str(GAME), "--metrics", str(METRICS)], stdout=writer, stderr=err)
    writer.close()
    err.close()
    try:
        wait_until("the server to listen", lambda: get(METRICS, "/healthz").startswith("HTTP/1.1 200"), 20)
        # Fill the FIFO and then the buffer: a few megabytes of log that nobody reads.
        wrong_greetings(1500)
        wait_until("lines to be dropped", lambda: metric("maze_log_lines_dropped_total") > 0, 20)
        # The log stays stuck; the game does not.
        scrapes = []
        scraper = threading.Thread(target=lambda: [scrapes.append(metric("maze_view_messages_total"))
                                                   or time.sleep(0.3) for _ in range(8)])
        scraper.start()
        result = load(50, 3)
        scraper.join()
        rate = result["messages_per_s"] / 50
        if rate < 5:
            fail(f"views at {rate:.1f} a second per bot while the log is stuck; the tick sends 10")
        if len(scrapes) != 8 or scrapes[-1] <= scrapes[0]:
            fail(f"/metrics under the stuck log: {scrapes}")
        dropped = metric("maze_log_lines_dropped_total")
        # The reader comes back: everything it gets is whole lines, and the last says how many were dropped.
        got = b""
        end = time.monotonic() + 30
        while not DROPPED.search(got.decode(errors="replace").rstrip("\n").rsplit("\n", 1)[-1]):
            if time.monotonic() > end:
                fail(f"no line about the dropped lines; the log ends {got[-300:]!r}")
            try:
                chunk = os.read(reader, 1 << 20)
            except BlockingIOError:
                chunk = b""
            if chunk:
                got += chunk
            else:
                time.sleep(0.02)
        lines = got.decode().split("\n")
        told = sum(int(m.group(1)) for m in map(DROPPED.match, lines) if m)
        if told != dropped or metric("maze_log_lines_dropped_total") != dropped:
            fail(f"the log says {told} lines were dropped, the metrics {dropped}")
        cut = [line for line in lines if line.startswith("HELLO ") and line != JUNK]
        if cut:
            fail(f"{len(cut)} lines of the log were cut, such as one of {len(cut[0])} bytes")
        if lines.count(JUNK) == 0 or lines.count(JUNK) >= 1500:
            fail(f"{lines.count(JUNK)} of the 1500 greetings are in the log; some were to be dropped")
    finally:
        stop(proc)
        os.close(reader)


def quiet(work):
    """The same short game with and without --quiet: which kinds of line each log has."""
    kinds = {}
    for flag in ([], ["--quiet"]):
        with open(os.path.join(work, f"out{len(flag)}"), "w+") as out:
            proc = start([SERVER, "--port", str(GAME), *flag], GAME, out)
            try:
                load(3, 1)
                wrong_greetings(1)
            finally:
                stop(proc)
            out.seek(0)
            kinds[bool(flag)] = out.read()
    loud, hushed = kinds[False], kinds[True]
    for word in ("read ", "decoding: ", "Suddenly disconnected", "Bev left in sest.connst", "Client key = ",
                 "Wrong greeting message", " [Http request] ", "player added"):
        if word not in loud:
            fail(f"the default log lacks {word!r}")
        if word in hushed:
            fail(f"--quiet still writes {word!r}")
    start_line = re.compile(rf"^maze-server \S+ \(commit \S+\) on port {GAME}, alone$", re.M)
    for name, log in (("default", loud), ("--quiet", hushed)):
        if not start_line.search(log):
            fail(f"no start-up line in the {name} log: {log[:300]!r}")


def main():
    with tempfile.TemporaryDirectory() as work:
        stalled_reader(work)
        quiet(work)
    print("ok")


if __name__ == "__main__":
    main()
