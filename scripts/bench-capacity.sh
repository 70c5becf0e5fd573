#!/usr/bin/env bash
# Capacity (part of make bench): the largest crowd in level 1 and the largest spread over the campaign that one
# server process serves to maze-bot load --light with the bots' gap p99 within 150 ms, and the same for two
# processes in a world; at each, the servers' CPU and memory and the bots' CPU. bench/capacity.py runs it and
# says what each figure is. Ports: free ones from BENCH_CAPACITY_PORT (default 50300) on.
# Environment: MAZE_BUILD_DIR (default build), BENCH_CAPACITY_SECONDS (each try's window, default 6),
# BENCH_CAPACITY_LAYOUTS (default "crowded spread"), BENCH_CAPACITY_PROCESSES (default "1 2"),
# BENCH_CAPACITY_START (the first try, default 1000), BENCH_CAPACITY_MAX (default 20000),
# BENCH_CAPACITY_STEPS (bisection steps after the doubling, default 4).
set -euo pipefail
if [ $# -gt 0 ]; then
  echo "bench-capacity: unexpected argument '$1'" >&2
  echo "usage: scripts/bench-capacity.sh (no arguments; see the environment variables at the top of the script)" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
build=${MAZE_BUILD_DIR:-build}
for b in "$build/maze-server" "$build/maze-bot"; do
  [ -x "$b" ] || { echo "bench-capacity: $b not built; run make bench (or set MAZE_BUILD_DIR)" >&2; exit 1; }
done
command -v redis-server >/dev/null || { echo "bench-capacity: redis-server is not installed; run scripts/setup.sh bench" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 bench/capacity.py --server "$build/maze-server" --bot "$build/maze-bot" \
  --seconds "${BENCH_CAPACITY_SECONDS:-6}" --layouts "${BENCH_CAPACITY_LAYOUTS:-crowded spread}" \
  --processes "${BENCH_CAPACITY_PROCESSES:-1 2}" --start "${BENCH_CAPACITY_START:-1000}" \
  --max "${BENCH_CAPACITY_MAX:-20000}" --steps "${BENCH_CAPACITY_STEPS:-4}" --port-base "${BENCH_CAPACITY_PORT:-50300}"
