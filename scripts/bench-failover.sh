#!/usr/bin/env bash
# The world through a failover (scripts/bench.sh failover): bench/failover.py starts a master, two replicas
# and three sentinels, two server processes with --world sentinel://..., maze-bot load --rejoin bots and a
# join flood, kills the master, and prints how long joins and presence took to come back and what was lost,
# once per --world-replicas value. Ports: free ones from BENCH_FAILOVER_PORT (default 23400) on, never 50200.
# Environment: MAZE_BUILD_DIR (default build), BENCH_FAILOVER_BOTS (default 300), BENCH_FAILOVER_SECONDS
# (default 12), BENCH_FAILOVER_REPLICAS (default "0 1").
set -euo pipefail
. "$(dirname "$0")/benchlib.sh"
bench_open bench-failover "$@"
bench_built bench-failover bench "$build/maze-server" "$build/maze-bot"
bench_installed bench-failover redis-server redis-sentinel
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 bench/failover.py --server "$build/maze-server" --bot "$build/maze-bot" \
  --bots "${BENCH_FAILOVER_BOTS:-300}" --seconds "${BENCH_FAILOVER_SECONDS:-12}" \
  --replicas "${BENCH_FAILOVER_REPLICAS:-0 1}" --port-base "${BENCH_FAILOVER_PORT:-23400}"
