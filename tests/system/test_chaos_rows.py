"""Two faults of the world over hosts of their own (tests/system/chaos.py), each on a world of its own, both at
once: a master, two replicas and three sentinels, two processes with --world-replicas 1 and a client host,
each in a network namespace, their links delayed where vde-switch and wirefilter are installed.

- kill: the master SIGKILLed; the sentinels promote a replica.
- pause: a process SIGSTOPped five seconds, past its lease, while its players move on to the other.

In both, every join the processes answered and every level they told a player it finished is on the master
in the end, no player gets views from two processes at once, joins are answered again within JOINS_BACK_S,
and no process's log holds a sanitizer report."""
import json
import os
import subprocess
import sys

import lib

# A hang, not a speed check: a vote the sentinels split is tried again six seconds later, and over links of
# 80 ms round trip two or three votes in a row have been seen to split (18 s until a replica was promoted).
JOINS_BACK_S = 30
ROWS = {
    # row: what else must hold of its result
    "kill": lambda r: r["master_after"] not in (None, "m") or "the sentinels named no new master",
    "pause": lambda r: True,
}


def main():
    server = lib.env("MAZE_SERVER")
    if os.geteuid() != 0:
        print("skipped: the hosts are network namespaces, which only root may make", file=sys.stderr)
        sys.exit(77)
    harness = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chaos.py")
    runs = {row: subprocess.Popen([sys.executable, harness, "--server", server, "--rows", row, "--replicas", "1",
                                   "--warm", "4", "--after", "6", "--json"], stdout=subprocess.PIPE, text=True)
            for row in ROWS}
    results, failed = {}, []
    for row, proc in runs.items():
        try:
            out, _ = proc.communicate(timeout=100)
        except subprocess.TimeoutExpired:
            proc.terminate()  # it stops what it started on SIGTERM
            proc.communicate(timeout=30)
            failed.append(f"{row}: the harness did not end within 100 s")
            continue
        print(out, end="")
        if proc.returncode != 0:
            failed.append(f"{row}: the harness ended with status {proc.returncode}")
            continue
        [results[row]] = json.loads(out.strip().splitlines()[-1])
    for row, res in results.items():
        if res["joins"] == 0 or res["levels"] == 0:
            failed.append(f"{row}: the load made no joins or no level changes: {res}")
        for what in ("joins_lost", "levels_lost", "two_homes_ms"):
            if res[what] != 0:
                failed.append(f"{row}: {what} is {res[what]}, not 0: {res}")
        if res["joins_back_s"] > JOINS_BACK_S:
            failed.append(f"{row}: joins were refused for {res['joins_back_s']} s (at most {JOINS_BACK_S}): {res}")
        if res["sanitizer"]:
            failed.append(f"{row}: a sanitizer report in the log of {', '.join(res['sanitizer'])}")
        extra = ROWS[row](res)
        if extra is not True:
            failed.append(f"{row}: {extra}: {res}")
    if failed:
        lib.fail("; ".join(failed))
    print("ok")


if __name__ == "__main__":
    main()
