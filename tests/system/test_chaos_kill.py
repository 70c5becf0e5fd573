"""The world's master killed under load, over hosts of their own (tests/system/chaos.py): a master, two
replicas and three sentinels, two processes with --world-replicas 1 and a client host, each in a network
namespace, their links delayed where vde-switch and wirefilter are installed. Every join the processes
answered and every level they told a player it finished is on the promoted master, no player is served by
two processes at once, and joins are answered again within JOINS_BACK_S of the kill."""
import os
import sys

import chaos
import lib

JOINS_BACK_S = 15  # the sentinels take a second to call the master down, then vote and promote: a hang, not a speed check


def main():
    lib.env("MAZE_SERVER")
    if os.geteuid() != 0:
        print("skipped: the hosts are network namespaces, which only root may make", file=sys.stderr)
        sys.exit(77)
    [res] = chaos.main(["--server", lib.env("MAZE_SERVER"), "--rows", "kill", "--replicas", "1", "--warm", "4",
                        "--after", "6"])
    if res["joins"] == 0 or res["levels"] == 0:
        lib.fail(f"the load made no joins or no level changes: {res}")
    for what in ("joins_lost", "levels_lost", "two_homes_ms"):
        if res[what] != 0:
            lib.fail(f"{what} is {res[what]}, not 0: {res}")
    if res["joins_back_s"] > JOINS_BACK_S:
        lib.fail(f"joins were refused for {res['joins_back_s']} s after the kill (at most {JOINS_BACK_S}): {res}")
    if res["sanitizer"]:
        lib.fail(f"a sanitizer report in the log of {', '.join(res['sanitizer'])}")
    if res["master_after"] in (None, "m"):
        lib.fail(f"the sentinels named no new master: {res}")
    print("ok")


if __name__ == "__main__":
    main()
