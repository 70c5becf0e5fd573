#!/usr/bin/env bash
# The world through a failover (scripts/bench.sh failover): bench/failover.py starts a master, two replicas
# and three sentinels, two server processes with --world sentinel://..., maze-bot load --rejoin bots and a
# join flood, kills the master, and prints how long joins and presence took to come back and what was lost,
# once per --world-replicas value. Ports: free ones from BENCH_FAILOVER_PORT (default 23400) on, never 50200.
# Environment: MAZE_BUILD_DIR (default build), BENCH_FAILOVER_BOTS (default 300), BENCH_FAILOVER_SECONDS
# (default 12), BENCH_FAILOVER_REPLICAS (default "0 1").
set -euo pipefail
if [ $# -gt 0 ]; then
  echo "bench-failover: unexpected argument '$1'" >&2
  echo "usage: scripts/bench-failover.sh (no arguments; see the environment variables at the top of the script)" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
build=${MAZE_BUILD_DIR:-build}
for b in "$build/maze-server" "$build/maze-bot"; do
  [ -x "$b" ] || { echo "bench-failover: $b not built; run make bench (or set MAZE_BUILD_DIR)" >&2; exit 1; }
done
for c in redis-server redis-sentinel; do
  command -v "$c" >/dev/null || { echo "bench-failover: $c is not installed; run scripts/setup.sh bench" >&2; exit 1; }
done
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 bench/failover.py --server "$build/maze-server" --bot "$build/maze-bot" \
  --bots "${BENCH_FAILOVER_BOTS:-300}" --seconds "${BENCH_FAILOVER_SECONDS:-12}" \
  --replicas "${BENCH_FAILOVER_REPLICAS:-0 1}" --port-base "${BENCH_FAILOVER_PORT:-23400}"
