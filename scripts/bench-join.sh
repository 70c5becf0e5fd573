#!/usr/bin/env bash
# Join throughput in memory, with --data, and through a world (--world on a Redis of its own, with its
# append-only file synced always and every second): rounds of join-flood against the release server, the
# modes by turns, so that the machine's other load falls on all alike, and maze-floor (bench/floor.cpp: the
# same join, answered and closed, and nothing else) as the floor. Prints joins/s and the server's CPU time per
# join (user + system, from /proc), the medians and the ratios of the medians to memory's, and the CPU per join
# in memory over the floor's beside its goal (at most 1.3).
#
# Environment: MAZE_BUILD_DIR (default build), BENCH_JOIN_ROUNDS (default 5), BENCH_JOIN_SECONDS (default 5),
# BENCH_JOIN_CONNS (join requests in flight, default 64), BENCH_JOIN_PORT (default 50200: run it where no
# other server listens there), BENCH_JOIN_REDIS_PORT (default 50298), BENCH_JOIN_MODES (default
# "memory floor data always everysec"; the world's modes need redis-server). Two more modes: replicas0 and
# replicas1, the world's Redis (fsync always) with a replica on BENCH_JOIN_REDIS_PORT - 1, and
# --world-replicas 0 or 1 (scripts/bench.sh failover's throughput figures).
set -euo pipefail
. "$(dirname "$0")/benchlib.sh"
bench_open bench-join "$@"
rounds=${BENCH_JOIN_ROUNDS:-5}
seconds=${BENCH_JOIN_SECONDS:-5}
conns=${BENCH_JOIN_CONNS:-64}
port=${BENCH_JOIN_PORT:-50200}
rport=${BENCH_JOIN_REDIS_PORT:-50298}
modes=${BENCH_JOIN_MODES:-memory floor data always everysec}
bench_built bench-join bench "$build/maze-server" "$build/maze-floor" "$build/join-flood"
scratch=$(mktemp -d)
pid=""
redis=""
replica=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$redis" ]; then kill "$redis" 2>/dev/null || true; wait "$redis" 2>/dev/null || true; fi
  if [ -n "$replica" ]; then kill "$replica" 2>/dev/null || true; wait "$replica" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
if listening; then
  echo "bench-join: something already listens on port $port; stop it first" >&2
  exit 1
fi
tck=$(getconf CLK_TCK)

# One round of a mode: prints "joins/s cpu-us-per-join".
round() {
  local args=()
  rm -rf "$scratch"/game.db* "$scratch"/redis "$scratch"/replica
  case $1 in
    memory) ;;
    data) args=(--data "$scratch/game.db") ;;
    always|everysec)
      mkdir -p "$scratch/redis"
      redis-server --port "$rport" --bind 127.0.0.1 --dir "$scratch/redis" --save "" --appendonly yes \
        --appendfsync "$1" >"$scratch/redis.log" 2>&1 &
      redis=$!
      for _ in $(seq 100); do [ "$(redis-cli -p "$rport" ping 2>/dev/null)" = PONG ] && break; sleep 0.1; done
      args=(--world "127.0.0.1:$rport/bench") ;;
    replicas0|replicas1)
      mkdir -p "$scratch/redis" "$scratch/replica"
      redis-server --port "$rport" --bind 127.0.0.1 --dir "$scratch/redis" --save "" --appendonly yes \
        --appendfsync always >"$scratch/redis.log" 2>&1 &
      redis=$!
      for _ in $(seq 100); do [ "$(redis-cli -p "$rport" ping 2>/dev/null)" = PONG ] && break; sleep 0.1; done
      redis-server --port "$((rport - 1))" --bind 127.0.0.1 --dir "$scratch/replica" --save "" --appendonly yes \
        --appendfsync always --replicaof 127.0.0.1 "$rport" >"$scratch/replica.log" 2>&1 &
      replica=$!
      for _ in $(seq 100); do
        redis-cli -p "$((rport - 1))" info replication 2>/dev/null | grep -q master_link_status:up && break
        sleep 0.1
      done
      args=(--world "127.0.0.1:$rport/bench" --world-replicas "${1#replicas}") ;;
  esac
  if [ "$1" = floor ]; then
    "$build/maze-floor" --size 100 --port "$port" >"$scratch/server.log" 2>&1 &
  else
    "$build/maze-server" --port "$port" "${args[@]}" >"$scratch/server.log" 2>&1 &
  fi
  pid=$!
  for _ in $(seq 100); do listening && break; sleep 0.1; done
  if [ -n "$redis" ]; then
    for _ in $(seq 100); do grep -q "World: joined" "$scratch/server.log" && break; sleep 0.1; done
  fi
  local before after out joins rate
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  out=$("$build/join-flood" --port "$port" --conns "$conns" --seconds "$seconds")
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  if [ -n "$redis" ]; then kill "$redis"; wait "$redis" 2>/dev/null || true; redis=""; fi
  if [ -n "$replica" ]; then kill "$replica"; wait "$replica" 2>/dev/null || true; replica=""; fi
  joins=${out%% *}
  rate=$(sed -n 's/.*: \([0-9]*\) joins\/s.*/\1/p' <<<"$out")
  echo "$rate $(awk -v c="$((after - before))" -v k="$tck" -v j="$joins" 'BEGIN {printf "%.1f", c * 1e6 / k / (j > 0 ? j : 1)}')"
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

label() { case $1 in memory) echo memory ;; floor) echo maze-floor ;; data) echo "--data" ;; replicas*) echo "world/${1/s/s=}" ;; *) echo "world/$1" ;; esac; }

for m in $modes; do : > "$scratch/$m"; done
printf '%-6s %-16s %12s %14s\n' round server "joins/s" "CPU us/join"
for r in $(seq "$rounds"); do
  for m in $modes; do
    read -r rate cpu < <(round "$m")
    echo "$rate $cpu" >> "$scratch/$m"
    printf '%-6s %-16s %12s %14s\n' "$r" "$(label "$m")" "$rate" "$cpu"
  done
done
first=${modes%% *}
base=$(cut -d' ' -f1 "$scratch/$first" | median)
printf '%-16s %14s %14s %16s\n' server "median joins/s" "ratio to $(label "$first")" "median CPU us/join"
for m in $modes; do
  rate=$(cut -d' ' -f1 "$scratch/$m" | median); cpu=$(cut -d' ' -f2 "$scratch/$m" | median)
  printf '%-16s %14s %14s %16s\n' "$(label "$m")" "$rate" "$(awk -v a="$rate" -v b="$base" 'BEGIN {printf "%.2f", a / b}')" "$cpu"
done
echo "($rounds rounds of $seconds s, $conns joins in flight, join-flood on 127.0.0.1:$port; the world's Redis on $rport)"
if [ -s "$scratch/memory" ] && [ -s "$scratch/floor" ]; then
  mcpu=$(cut -d' ' -f2 "$scratch/memory" | median); fcpu=$(cut -d' ' -f2 "$scratch/floor" | median)
  echo
  echo "goals (figure, then goal):"
  printf '  %-50s %-10s %s\n' "CPU per join in memory / maze-floor's ($mcpu / $fcpu us)" \
    "$(awk -v a="$mcpu" -v b="$fcpu" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')" "at most 1.3"
fi
