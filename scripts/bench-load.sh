#!/usr/bin/env bash
# Load benchmark: the release server under maze-bot load, all bots in the first room (the most crowded
# case), each row measured twice: first the server, then maze-floor (bench/floor.cpp), a bare server that
# writes pre-built frames of the server's mean view-message size to as many clients, one write() each per
# tick. The ratio of the two CPU figures is what the server costs beyond sending the bytes; run to run the
# machine's other load moves both alike. Then that ratio at 1,000 bots beside its goal (at most 1.35), and
# the memory of idle connections. CPU time and resident memory are sampled from /proc.
#
# Environment: MAZE_BUILD_DIR (default build), BENCH_LOAD_BOTS (default "100 300 1000"), BENCH_LOAD_SECONDS
# (default 20), BENCH_LOAD_REPEATS (default 1: runs of server and floor in turn per row, medians reported),
# BENCH_IDLE_BOTS (default 10000; 0 skips the memory run), BENCH_SERVER_PORT (default 50300: the server
# takes the first free port of the sixty from there, so a game on 50200 can go on beside it),
# BENCH_FLOOR_PORT (default 50400: the floor takes the first free port of the hundred from there).
set -euo pipefail
. "$(dirname "$0")/benchlib.sh"
bench_open bench-load "$@"
server_bin=$build/maze-server
floor_bin=$build/maze-floor
bot_bin=$build/maze-bot
bots_list=${BENCH_LOAD_BOTS:-100 300 1000}
seconds=${BENCH_LOAD_SECONDS:-20}
idle_bots=${BENCH_IDLE_BOTS:-10000}
repeats=${BENCH_LOAD_REPEATS:-1}
server_port=${BENCH_SERVER_PORT:-50300}
floor_port=${BENCH_FLOOR_PORT:-50400}
bench_built bench-load bench "$server_bin" "$floor_bin" "$bot_bin"
# Both the server and the bots hold one descriptor per connection. Without the right to raise the hard limit
# (no CAP_SYS_RESOURCE, as in some containers) the soft limit goes up to the hard one.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
for n in $bots_list $idle_bots; do
  if [ "$n" -gt $(($(ulimit -n) - 64)) ]; then
    echo "bench-load: $n bots need more than the open-files limit of $(ulimit -n)" >&2
    exit 1
  fi
done

tck=$(getconf CLK_TCK)
pid=""
port=""
cleanup() { if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; }
trap cleanup EXIT

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# nvisitors from the stats reply (both servers give it): the upgrades since start.
visitors() {
  local reply
  reply=$( (exec 3<>"/dev/tcp/127.0.0.1/$port" && printf 'GET /stats HTTP/1.1\r\n\r\n' >&3 && timeout 2 cat <&3) \
    2>/dev/null || true)
  sed -n 's/.*"nvisitors":\([0-9]*\).*/\1/p' <<<"$reply"
}

# start <port> <command...>: runs a server in the background and waits until it listens; fails when
# something else listens there already or the server gave up (its port was taken).
start() {
  port=$1
  shift
  if listening; then
    return 1
  fi
  "$@" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    listening && return 0
    kill -0 "$pid" 2>/dev/null || { wait "$pid" || true; pid=""; return 1; }
    sleep 0.1
  done
  echo "bench-load: $1 did not start listening on port $port" >&2
  exit 1
}

# The server's port: the first of sixty from server_port that it can bind (as the floor's, below).
startserver() {
  local p
  for p in $(seq "$server_port" $((server_port + 59))); do
    start "$p" "$server_bin" --port "$p" && return
  done
  echo "bench-load: maze-server could bind none of ports $server_port to $((server_port + 59))" >&2
  exit 1
}

# The floor's port: the first of a hundred from floor_port that it can bind. Bots' connections to the
# server take ephemeral ports, which can leave one of these in TIME_WAIT for a minute.
startfloor() {
  local p
  for p in $(seq "$floor_port" $((floor_port + 99))); do
    start "$p" "$floor_bin" --size "$1" --port "$p" && return
  done
  echo "bench-load: maze-floor could bind none of ports $floor_port to $((floor_port + 99))" >&2
  exit 1
}

stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }

cputicks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }  # utime + stime, after the (comm) field
rsskib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }

# Waits until n bots have upgraded, at most limit seconds.
waitvisitors() {
  local n=$1 limit=$2 v
  for _ in $(seq $((limit * 10))); do
    v=$(visitors)
    [ "${v:-0}" -ge "$n" ] && return 0
    sleep 0.1
  done
  return 1
}

field() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1], {}, d))' "$1"; }

# load <n>: n bots against the running server; sets cpu (% of one core), rss0/rss1 (KiB) and json.
load() {
  local n=$1 out bot c0 c1 t0 t1
  rss0=$(rsskib)
  out=$(mktemp)
  "$bot_bin" load --port "$port" --bots "$n" --seconds "$seconds" --ramp 2 --json >"$out" &
  bot=$!
  waitvisitors "$n" 60 || echo "bench-load: not all $n bots connected; figures cover those that did" >&2
  sleep 1  # the bot's own window starts a second after the last upgrade
  c0=$(cputicks)
  t0=$(date +%s.%N)
  sleep "$seconds"
  c1=$(cputicks)
  t1=$(date +%s.%N)
  rss1=$(rsskib)
  wait "$bot" || true
  json=$(cat "$out")
  rm -f "$out"
  cpu=$(awk -v c="$((c1 - c0))" -v k="$tck" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", 100 * c / k / (b - a)}')
}

# median <printf format> < "a b c": the median of the numbers read.
median() {
  tr ' ' '\n' | grep -v '^$' | sort -g |
    awk -v f="$1" '{v[NR] = $1} END {printf f, (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

head='%6s %7s %7s %6s %8s %8s %8s %9s %9s %9s %6s'
rows=()
declare -A ratios  # by bots: the server's CPU over the floor's, for the goal
for n in $bots_list; do
  # Server and floor in turn, repeats times; each figure is the median of its runs.
  scpus="" fcpus="" sp99s="" fp99s="" mps="" failed=0 size=""
  for _ in $(seq "$repeats"); do
    startserver
    load "$n"
    stop
    scpus+=" $cpu" sp99s+=" $(field "gap_ms['p99']" <<<"$json")" mps+=" $(field messages_per_s <<<"$json")"
    failed=$((failed + $(field failed <<<"$json")))
    perbot=$(awk -v a="$rss0" -v b="$rss1" -v n="$n" 'BEGIN {printf "%.2f", (b - a) / n}')
    rssmib=$(awk -v b="$rss1" 'BEGIN {printf "%.1f", b / 1024}')
    # The floor's frames take the size of the first run's messages, so all its runs write the same.
    [ -n "$size" ] || size=$(field message_bytes <<<"$json")
    startfloor "$size"
    load "$n"
    stop
    fcpus+=" $cpu" fp99s+=" $(field "gap_ms['p99']" <<<"$json")"
    failed=$((failed + $(field failed <<<"$json")))
  done
  scpu=$(median %.1f <<<"$scpus") fcpu=$(median %.1f <<<"$fcpus")
  ratio=$(awk -v s="$scpu" -v f="$fcpu" 'BEGIN {if (f > 0) printf "%.2f", s / f; else print "-"}')
  ratios[$n]=$ratio
  rows+=("$(printf "$head" "$n" "$scpu" "$fcpu" "$ratio" "$size" "$perbot" "$rssmib" "$(median %.0f <<<"$mps")" \
    "$(median %.1f <<<"$sp99s")" "$(median %.1f <<<"$fp99s")" "$failed")")
done

echo
echo "load: maze-bot load, ${seconds} s per run, all bots in the first room; floor = maze-floor writing frames"
echo "      of the server's mean view-message size (bytes); cpu in % of one core; medians of $repeats run(s) each"
printf "$head\n" bots "server" "floor" ratio "bytes" "KiB/bot" "RSS MiB" "msgs/s" "p99 ms" "floor p99" failed
printf '%s\n' "${rows[@]}"
echo
echo "goals (figure, then goal):"
printf '  %-46s %-10s %s\n' "server CPU / floor CPU, 1000 bots ($repeats run(s))" "${ratios[1000]-not run}" \
  "at most 1.35"

if [ "$idle_bots" -gt 0 ]; then
  startserver
  sleep 0.5
  rss0=$(rsskib)
  hold=$((60 + idle_bots / 100))
  "$bot_bin" load --port "$port" --bots "$idle_bots" --idle --seconds "$hold" --ramp 5 --json >/dev/null 2>&1 &
  bot=$!
  if waitvisitors "$idle_bots" "$hold"; then
    sleep 1
    rss1=$(rsskib)
    echo
    echo "memory: $idle_bots connections upgraded, not started"
    awk -v a="$rss0" -v b="$rss1" -v n="$idle_bots" \
      'BEGIN {printf "server resident %d KiB empty, %d KiB with them: %.2f KiB per connection\n", a, b, (b - a) / n}'
  else
    echo "bench-load: only $(visitors) of $idle_bots idle bots upgraded; no memory figure" >&2
  fi
  kill -INT "$bot" 2>/dev/null || true
  wait "$bot" 2>/dev/null || true
  stop
fi
