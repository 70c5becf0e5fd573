"""Shared by the bench scripts: the tests' helpers (tests/system/lib.py: free ports, a process listening, an
HTTP GET, a Redis of one's own, a stored campaign) put on the import path, and waiting for what a bench needs
before it measures, which ends the bench with one line when it does not come."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))

# bench-<script>, as the scripts name themselves in their messages (bench/world.py: bench-world).
NAME = "bench-" + os.path.splitext(os.path.basename(sys.argv[0]))[0]


def wait_for(what, cond, limit=30, step=0.05):
    """Polls cond() every step seconds until it holds; exits with an error line after limit seconds."""
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            sys.exit(f"{NAME}: timed out waiting for {what}")
        time.sleep(step)
