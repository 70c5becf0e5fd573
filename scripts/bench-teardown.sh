#!/usr/bin/env bash
# What one close costs with many connections open: bench/teardown.py against the release server (already
# built; this builds nothing), a fresh server per round, its stdout and stderr in a scratch log. One line per
# round: log bytes and server CPU per teardown. Not part of `make bench`: run `scripts/bench.sh teardown`.
#
# Environment: MAZE_BUILD_DIR (default build), BENCH_TEARDOWN_ROUNDS (default 3), BENCH_TEARDOWN_IDLE (default
# 5000), BENCH_TEARDOWN_CYCLES (default 500), BENCH_TEARDOWN_PORT (default 50200: run it where no other server
# listens there, e.g. under flock /tmp/maze-port50200.lock).
set -euo pipefail
. "$(dirname "$0")/benchlib.sh"
bench_open bench-teardown "$@"
rounds=${BENCH_TEARDOWN_ROUNDS:-3}
idle=${BENCH_TEARDOWN_IDLE:-5000}
cycles=${BENCH_TEARDOWN_CYCLES:-500}
port=${BENCH_TEARDOWN_PORT:-50200}
bench_built bench-teardown build "$build/maze-server"
# The server raises its own limit to the hard one; this shell's soft limit is what the client gets.
ulimit -n $((idle + 1024)) 2>/dev/null || ulimit -n "$(ulimit -Hn)"
scratch=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
if listening; then
  echo "bench-teardown: something already listens on port $port; stop it first" >&2
  exit 1
fi

echo "== teardown cost: $idle idle connections, $cycles connect-and-close cycles, $rounds rounds ($build/maze-server)"
for _ in $(seq "$rounds"); do
  "$build/maze-server" --port "$port" > "$scratch/server.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do listening && break; sleep 0.1; done
  python3 bench/teardown.py --server-pid "$pid" --log "$scratch/server.log" --port "$port" --idle "$idle" \
    --cycles "$cycles"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
done
