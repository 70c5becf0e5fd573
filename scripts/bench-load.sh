#!/usr/bin/env bash
# Load benchmark: the release server under maze-bot load, all bots in the first room (the most crowded
# case), then the memory of idle connections. Prints one table. Samples the server's CPU time and resident
# memory from /proc. Machine noise moves the figures: compare runs on the same machine.
#
# Environment: MAZE_BUILD_DIR (default build), BENCH_LOAD_BOTS (default "100 300 1000"), BENCH_LOAD_SECONDS
# (default 20), BENCH_IDLE_BOTS (default 10000; 0 skips the memory run). Uses port 50200: run it where no
# other server listens there.
set -euo pipefail
usage="usage: scripts/bench-load.sh (no arguments; see the environment variables at the top of the script)"
if [ $# -gt 0 ]; then
  echo "bench-load: unexpected argument '$1'" >&2
  echo "$usage" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
build=${MAZE_BUILD_DIR:-build}
server_bin=$build/maze-server
bot_bin=$build/maze-bot
bots_list=${BENCH_LOAD_BOTS:-100 300 1000}
seconds=${BENCH_LOAD_SECONDS:-20}
idle_bots=${BENCH_IDLE_BOTS:-10000}
for b in "$server_bin" "$bot_bin"; do
  [ -x "$b" ] || { echo "bench-load: $b not built; run make build (or set MAZE_BUILD_DIR)" >&2; exit 1; }
done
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
cleanup() { if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; }
trap cleanup EXIT

listening() { (exec 3<>/dev/tcp/127.0.0.1/50200) 2>/dev/null; }

# nvisitors from the server's stats reply: the upgrades since it started.
visitors() {
  local reply
  reply=$( (exec 3<>/dev/tcp/127.0.0.1/50200 && printf 'GET /stats HTTP/1.1\r\n\r\n' >&3 && timeout 2 cat <&3) \
    2>/dev/null || true)
  sed -n 's/.*"nvisitors":\([0-9]*\).*/\1/p' <<<"$reply"
}

startserver() {
  if listening; then
    echo "bench-load: something already listens on port 50200; stop it first" >&2
    exit 1
  fi
  "$server_bin" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 100); do listening && return; sleep 0.1; done
  echo "bench-load: the server did not start listening on port 50200" >&2
  exit 1
}

stopserver() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }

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

rows=()
for n in $bots_list; do
  startserver
  rss0=$(rsskib)
  out=$(mktemp)
  "$bot_bin" load --bots "$n" --seconds "$seconds" --ramp 2 --json >"$out" &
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
  stopserver
  json=$(cat "$out")
  rm -f "$out"
  cpu=$(awk -v c="$((c1 - c0))" -v k="$tck" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", 100 * c / k / (b - a)}')
  perbot=$(awk -v a="$rss0" -v b="$rss1" -v n="$n" 'BEGIN {printf "%.2f", (b - a) / n}')
  rows+=("$(printf '%6s %7s %10s %10s %9s %8s %10s %10s %7s' "$n" "$cpu" "$perbot" \
    "$(field messages_per_s <<<"$json")" "$(field mb_per_s <<<"$json")" "$(field connected <<<"$json")" \
    "$(field "gap_ms['p99']" <<<"$json")" "$(field "gap_ms['max']" <<<"$json")" "$(field failed <<<"$json")")")
done

echo
echo "load: maze-bot load, ${seconds} s per row, all bots in the first room"
printf '%6s %7s %10s %10s %9s %8s %10s %10s %7s\n' bots "cpu %" "KiB/bot" "msgs/s" "MB/s" connected \
  "p99 ms" "max ms" failed
printf '%s\n' "${rows[@]}"

if [ "$idle_bots" -gt 0 ]; then
  startserver
  sleep 0.5
  rss0=$(rsskib)
  hold=$((60 + idle_bots / 100))
  "$bot_bin" load --bots "$idle_bots" --idle --seconds "$hold" --ramp 5 --json >/dev/null 2>&1 &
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
  stopserver
fi
