#!/usr/bin/env bash
# Capacity (part of make bench): the largest crowd in level 1 and the largest spread over the campaign that one
# server process serves to maze-bot load --light with the bots' gap p99 within 150 ms, and the same for any
# number of processes in a world, the bots in processes of their own; at each, the servers', Redis's and the
# bots' CPU and memory, and what limited the next try. Then the overload (a stalled crowd beside players who
# keep reading) and the deadline run. bench/capacity.py runs it and says what each figure is.
# Ports: free ones from BENCH_CAPACITY_PORT (default 50300) on.
# Environment: MAZE_BUILD_DIR (default build), BENCH_CAPACITY_SECONDS (each try's window, default 6),
# BENCH_CAPACITY_LAYOUTS (default "crowded spread"), BENCH_CAPACITY_PROCESSES (default "1 2 4 cores"; cores is
# this machine's count), BENCH_CAPACITY_START (the first try, default 1000; spread, per server process),
# BENCH_CAPACITY_MAX (default 0: 25,000 per server process, at most 120,000), BENCH_CAPACITY_STEPS (bisection steps after the
# doubling, default 4), BENCH_CAPACITY_BOTS_PER_PROCESS (default 5000), BENCH_CAPACITY_OVERLOAD (the stalled
# crowd, default 8000; 0 for none), BENCH_CAPACITY_STALL (its seconds, default 8), BENCH_CAPACITY_DEADLINE
# (spread bots of the deadline run, default 15000; 0 for none), BENCH_CAPACITY_LIGHT (default 10000; 0 for none).
set -euo pipefail
. "$(dirname "$0")/benchlib.sh"
bench_open bench-capacity "$@"
bench_built bench-capacity bench "$build/maze-server" "$build/maze-bot"
bench_installed bench-capacity redis-server
# Every player and every bot holds a descriptor; the servers raise their own soft limit to the hard one.
ulimit -n 262144 2>/dev/null || ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 bench/capacity.py --server "$build/maze-server" --bot "$build/maze-bot" \
  --seconds "${BENCH_CAPACITY_SECONDS:-6}" --layouts "${BENCH_CAPACITY_LAYOUTS:-crowded spread}" \
  --processes "${BENCH_CAPACITY_PROCESSES:-1 2 4 cores}" --start "${BENCH_CAPACITY_START:-1000}" \
  --max "${BENCH_CAPACITY_MAX:-0}" --steps "${BENCH_CAPACITY_STEPS:-4}" --port-base "${BENCH_CAPACITY_PORT:-50300}" \
  --bots-per-process "${BENCH_CAPACITY_BOTS_PER_PROCESS:-5000}" --overload "${BENCH_CAPACITY_OVERLOAD:-8000}" \
  --stall "${BENCH_CAPACITY_STALL:-8}" --deadline "${BENCH_CAPACITY_DEADLINE:-15000}" \
  --light-bots "${BENCH_CAPACITY_LIGHT:-10000}"
