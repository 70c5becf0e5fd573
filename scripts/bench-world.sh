#!/usr/bin/env bash
# The world's bench (part of make bench): 1,000 bots crowded in level 1 on one process of a world and on
# several sharing it through one redis-server; bench/world.py runs it and says what each figure is. Ports:
# free ones from BENCH_WORLD_PORT (default 23200) on, never 50200.
# Environment: MAZE_BUILD_DIR (default build), BENCH_WORLD_BOTS (default 1000), BENCH_WORLD_SECONDS (default
# 15), BENCH_WORLD_SERVERS (default "0 1 2 4"; 0 is one process without --world).
set -euo pipefail
. "$(dirname "$0")/benchlib.sh"
bench_open bench-world "$@"
bench_built bench-world bench "$build/maze-server" "$build/maze-bot"
bench_installed bench-world redis-server
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 bench/world.py --server "$build/maze-server" --bot "$build/maze-bot" --bots "${BENCH_WORLD_BOTS:-1000}" \
  --seconds "${BENCH_WORLD_SECONDS:-15}" --servers "${BENCH_WORLD_SERVERS:-0 1 2 4}" --port-base "${BENCH_WORLD_PORT:-23200}"
