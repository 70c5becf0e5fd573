#!/usr/bin/env bash
# The world's bench (part of make bench): 1,000 bots crowded in level 1 on one process of a world and on
# several sharing it through one redis-server; bench/world.py runs it and says what each figure is. Ports:
# free ones from BENCH_WORLD_PORT (default 23200) on, never 50200.
# Environment: MAZE_BUILD_DIR (default build), BENCH_WORLD_BOTS (default 1000), BENCH_WORLD_SECONDS (default
# 15), BENCH_WORLD_SERVERS (default "0 1 2 4"; 0 is one process without --world).
set -euo pipefail
if [ $# -gt 0 ]; then
  echo "bench-world: unexpected argument '$1'" >&2
  echo "usage: scripts/bench-world.sh (no arguments; see the environment variables at the top of the script)" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
build=${MAZE_BUILD_DIR:-build}
for b in "$build/maze-server" "$build/maze-bot"; do
  [ -x "$b" ] || { echo "bench-world: $b not built; run make bench (or set MAZE_BUILD_DIR)" >&2; exit 1; }
done
command -v redis-server >/dev/null || { echo "bench-world: redis-server is not installed; run scripts/setup.sh bench" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec /usr/bin/python3 bench/world.py --server "$build/maze-server" --bot "$build/maze-bot" --bots "${BENCH_WORLD_BOTS:-1000}" \
  --seconds "${BENCH_WORLD_SECONDS:-15}" --servers "${BENCH_WORLD_SERVERS:-0 1 2 4}" --port-base "${BENCH_WORLD_PORT:-23200}"
