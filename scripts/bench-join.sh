#!/usr/bin/env bash
# Join throughput with and without --data: rounds of join-flood against the release server, in memory and
# on a fresh database by turns, so that the machine's other load falls on both alike. Prints joins/s and the
# server's CPU time per join (user + system, from /proc), the medians and the ratio of the medians.
#
# Environment: MAZE_BUILD_DIR (default build), BENCH_JOIN_ROUNDS (default 5), BENCH_JOIN_SECONDS (default 5),
# BENCH_JOIN_CONNS (join requests in flight, default 64), BENCH_JOIN_PORT (default 50200: run it where no
# other server listens there).
set -euo pipefail
if [ $# -gt 0 ]; then
  echo "bench-join: unexpected argument '$1'" >&2
  echo "usage: scripts/bench-join.sh (no arguments; see the environment variables at the top of the script)" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
build=${MAZE_BUILD_DIR:-build}
rounds=${BENCH_JOIN_ROUNDS:-5}
seconds=${BENCH_JOIN_SECONDS:-5}
conns=${BENCH_JOIN_CONNS:-64}
port=${BENCH_JOIN_PORT:-50200}
for b in "$build/maze-server" "$build/join-flood"; do
  [ -x "$b" ] || { echo "bench-join: $b not built; run make bench (or set MAZE_BUILD_DIR)" >&2; exit 1; }
done
scratch=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
if listening; then
  echo "bench-join: something already listens on port $port; stop it first" >&2
  exit 1
fi
tck=$(getconf CLK_TCK)

# One round: prints "joins/s cpu-us-per-join".
round() {
  rm -f "$scratch"/game.db*
  "$build/maze-server" --port "$port" "$@" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do listening && break; sleep 0.1; done
  local before after out joins rate
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  out=$("$build/join-flood" --port "$port" --conns "$conns" --seconds "$seconds")
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  joins=${out%% *}
  rate=$(sed -n 's/.*: \([0-9]*\) joins\/s.*/\1/p' <<<"$out")
  echo "$rate $(( (after - before) * 1000000 / tck / joins ))"
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

: > "$scratch/mem"; : > "$scratch/data"
printf '%-6s %-8s %12s %14s\n' round server "joins/s" "CPU us/join"
for r in $(seq "$rounds"); do
  read -r rate cpu < <(round)
  echo "$rate $cpu" >> "$scratch/mem"
  printf '%-6s %-8s %12s %14s\n' "$r" memory "$rate" "$cpu"
  read -r rate cpu < <(round --data "$scratch/game.db")
  echo "$rate $cpu" >> "$scratch/data"
  printf '%-6s %-8s %12s %14s\n' "$r" "--data" "$rate" "$cpu"
done
mem=$(cut -d' ' -f1 "$scratch/mem" | median); data=$(cut -d' ' -f1 "$scratch/data" | median)
memcpu=$(cut -d' ' -f2 "$scratch/mem" | median); datacpu=$(cut -d' ' -f2 "$scratch/data" | median)
echo "median joins/s: memory $mem, --data $data; ratio $(awk -v a="$data" -v b="$mem" 'BEGIN {printf "%.2f", a / b}')"
echo "median server CPU per join: memory $memcpu us, --data $datacpu us"
echo "($rounds rounds of $seconds s, $conns joins in flight, join-flood on 127.0.0.1:$port)"
