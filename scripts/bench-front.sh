#!/usr/bin/env bash
# Front benchmark: maze-bot load through the nginx front (deploy/nginx/render.sh, loopback trusted so the
# per-address limits stay out of the way) to one server process, then to two, and the same bots straight
# to one process without the front for comparison. All bots start in the first room of their process.
# Prints one table: messages/s, gap p99, the CPU of each server process, of nginx (master and workers) and
# of maze-bot, sampled from /proc over the bots' measured window. Everything shares this machine's cores,
# so the figures move between runs: compare runs on the same machine, and medians of several.
#
# Environment: MAZE_BUILD_DIR (default build), BENCH_FRONT_BOTS (default 1000), BENCH_FRONT_SECONDS
# (default 20), BENCH_FRONT_SERVERS (the front rows' process counts, default "1 2"; empty: the direct row
# only). Server processes take free ports from 50360 to 50379, nginx one from 50380 to 50399; the
# configuration and the logs go to <build>/bench-front/.
set -euo pipefail
usage="usage: scripts/bench-front.sh (no arguments; see the environment variables at the top of the script)"
if [ $# -gt 0 ]; then
  echo "bench-front: unexpected argument '$1'" >&2
  echo "$usage" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
build=${MAZE_BUILD_DIR:-build}
server_bin=$build/maze-server
bot_bin=$build/maze-bot
bots=${BENCH_FRONT_BOTS:-1000}
seconds=${BENCH_FRONT_SECONDS:-20}
servers_list=${BENCH_FRONT_SERVERS-1 2}
run=$build/bench-front
for b in "$server_bin" "$bot_bin"; do
  [ -x "$b" ] || { echo "bench-front: $b not built; run make build (or set MAZE_BUILD_DIR)" >&2; exit 1; }
done
command -v nginx >/dev/null || {
  echo "bench-front: nginx is not installed; run scripts/setup.sh bench" >&2; exit 1; }
for v in BENCH_FRONT_BOTS BENCH_FRONT_SECONDS; do
  [[ "${!v:-1}" =~ ^[1-9][0-9]*$ ]] || {
    echo "bench-front: $v must be a positive number, not '${!v}'" >&2; echo "$usage" >&2; exit 2; }
done
# As many processes as the port range has ports.
for s in $servers_list; do
  if ! [[ "$s" =~ ^[1-9][0-9]?$ ]] || [ "$s" -gt 20 ]; then
    echo "bench-front: BENCH_FRONT_SERVERS takes process counts from 1 to 20, not '$s'" >&2
    echo "$usage" >&2
    exit 2
  fi
done
# The bots hold one descriptor per connection, nginx two per bot (the bot's and its own to the process).
# Without the right to raise the hard limit the soft one goes up to the hard one.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ $((2 * bots)) -gt $(($(ulimit -n) - 64)) ]; then
  echo "bench-front: $bots bots need more than the open-files limit of $(ulimit -n) in nginx" >&2
  exit 1
fi

mkdir -p "$run"
rm -f "$run/error.log" "$run/access.log"  # nginx appends: keep only this run's
tck=$(getconf CLK_TCK)
server_pids=() server_ports=() nginx_pid="" bot=""
stopall() {
  local p
  for p in $bot $nginx_pid "${server_pids[@]+"${server_pids[@]}"}"; do kill "$p" 2>/dev/null || true; done
  for p in $bot $nginx_pid "${server_pids[@]+"${server_pids[@]}"}"; do wait "$p" 2>/dev/null || true; done
  server_pids=() server_ports=() nginx_pid="" bot=""
}
trap stopall EXIT
trap 'exit 130' INT TERM

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Starts a command on the first port of the range that takes it: "{}" in its arguments becomes the port, and
# nginx gets a configuration rendered for the port.
# Another program may hold a port without answering yet, or take it between the look and the start: the
# process that cannot listen then ends, and the next port is tried. Sets started_pid and started_port.
startonfree() {
  local from=$1 to=$2 log=$3 port pid
  shift 3
  for ((port = from; port <= to; port++)); do
    answers "$port" && continue
    if [ "$1" = nginx ]; then
      deploy/nginx/render.sh --backends "$backends" --trusted 127.0.0.0/8,::1 "$run" "$port" >/dev/null
    fi
    "${@//\{\}/$port}" >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      if answers "$port" && kill -0 "$pid" 2>/dev/null; then
        started_pid=$pid started_port=$port
        return 0
      fi
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "bench-front: '$1' listens on no port from $from to $to; its last words:" >&2
  tail -3 "$log" >&2
  exit 1
}

# The server writes a line for every frame it reads: its output is no use here.
startservers() {
  local i
  for ((i = 0; i < $1; i++)); do
    startonfree 50360 50379 /dev/null "$server_bin" --port '{}'
    server_pids+=("$started_pid")
    server_ports+=("$started_port")
  done
}

startfront() {
  local list=() p
  for p in "${server_ports[@]}"; do list+=("127.0.0.1:$p"); done
  backends=$(IFS=,; echo "${list[*]}")
  startonfree 50380 50399 "$run/nginx.log" nginx -p "$PWD/$run" -c "$PWD/$run/nginx.conf" -e stderr \
    -g 'daemon off;'
  nginx_pid=$started_pid
  front_port=$started_port
}

# nvisitors from a process's own stats reply: the upgrades since it started.
visitors() {
  local reply
  reply=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'GET /stats HTTP/1.1\r\n\r\n' >&3 && timeout 2 cat <&3) \
    2>/dev/null || true)
  sed -n 's/.*"nvisitors":\([0-9]*\).*/\1/p' <<<"$reply"
}

# Waits until the processes together have n upgrades. Bots that fail (a handshake that times out) never
# upgrade, and the bots' window starts without them: so it stops waiting too once the count has stood
# still for a few seconds, rather than sampling after the bots have gone.
waitvisitors() {
  local n=$1 sum p v last=0 still=0
  for _ in $(seq 600); do
    sum=0
    for p in "${server_ports[@]}"; do v=$(visitors "$p"); sum=$((sum + ${v:-0})); done
    [ "$sum" -ge "$n" ] && return 0
    if [ "$sum" -gt 0 ] && [ "$sum" -eq "$last" ]; then still=$((still + 1)); else still=0 last=$sum; fi
    [ "$still" -ge 30 ] && return 1
    sleep 0.1
  done
  return 1
}

# utime + stime of each pid (the 14th and 15th fields, counted from the state after "(comm) "), read with
# no child process: on a busy machine forks between the samples would stretch the window.
ticks() {
  local p line f
  for p in "$@"; do
    if read -r line 2>/dev/null <"/proc/$p/stat"; then
      read -r -a f <<<"${line##*) }"
      echo $((f[11] + f[12]))
    else
      echo 0
    fi
  done
}
percent() { awk -v c="$1" -v k="$tck" -v s="$2" 'BEGIN {printf "%.1f", 100 * c / k / s}'; }

field() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1], {}, d))' "$1"; }

fmt='%-7s %7s %8s %6s %7s %7s %-13s %-11s %7s %7s %6s\n'
rows=()
# One row: n server processes, through the front or not.
measure() {
  local n=$1 via=$2 out target c0=() c1=() t0 t1 i cpus=() ngx=0 nginx_cpu=- spread=() secs
  startservers "$n"
  if [ "$via" = front ]; then
    startfront
    target=(--front "127.0.0.1:$front_port")
  else
    target=(--host 127.0.0.1 --port "${server_ports[0]}")
  fi
  out=$(mktemp)
  "$bot_bin" load "${target[@]}" --bots "$bots" --seconds "$seconds" --ramp 2 --json >"$out" &
  bot=$!
  waitvisitors "$bots" || echo "bench-front: not all $bots bots connected; figures cover those that did" >&2
  sleep 1  # the bot's own window starts a second after the last upgrade
  # The workers are the master's children; the master only watches them, so it is cheap but counted.
  local watch=("${server_pids[@]}" "$bot")
  if [ -n "$nginx_pid" ]; then
    local workers=()
    mapfile -t workers < <(pgrep -P "$nginx_pid" || true)
    watch+=("$nginx_pid" "${workers[@]+"${workers[@]}"}")
  fi
  mapfile -t c0 < <(ticks "${watch[@]}")
  t0=$EPOCHREALTIME
  # Shorter than the bots' window, which began a little before this one: the samples must end while the
  # bots still play, or the servers' figures would count idle time.
  sleep "$(awk -v s="$seconds" 'BEGIN {print (s > 3 ? s - 1.5 : s / 2)}')" &
  wait $!  # in the background, so that Ctrl-C cleans up at once rather than after the window
  mapfile -t c1 < <(ticks "${watch[@]}")
  t1=$EPOCHREALTIME
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  local botcpu=-
  if kill -0 "$bot" 2>/dev/null; then
    botcpu=$(percent $((c1[n] - c0[n])) "$secs")
  else
    echo "bench-front: the bots ended before the samples did; the CPU figures of this row are too low" >&2
  fi
  for ((i = 0; i < n; i++)); do
    cpus+=("$(percent $((c1[i] - c0[i])) "$secs")")
    spread+=("$(visitors "${server_ports[i]}")")
  done
  if [ -n "$nginx_pid" ]; then
    for ((i = n + 1; i < ${#watch[@]}; i++)); do ngx=$((ngx + c1[i] - c0[i])); done
    nginx_cpu=$(percent "$ngx" "$secs")
  fi
  wait "$bot" || true
  bot=""
  stopall
  local json
  json=$(cat "$out")
  rm -f "$out"
  if [ -z "$json" ]; then
    echo "bench-front: maze-bot printed no summary for $n process(es) ($via)" >&2
    return
  fi
  # shellcheck disable=SC2059
  rows+=("$(printf "$fmt" "$n" "$via" "$(field messages_per_s <<<"$json")" "$(field mb_per_s <<<"$json")" \
    "$(field "gap_ms['p99']" <<<"$json")" "$(field "gap_ms['max']" <<<"$json")" "$(IFS=/; echo "${cpus[*]}")" \
    "$(IFS=/; echo "${spread[*]}")" "$nginx_cpu" "$botcpu" \
    "$(field connected <<<"$json")/$(field failed <<<"$json")")")
}

measure 1 direct
for s in $servers_list; do measure "$s" front; done

echo
echo "front: maze-bot load, $bots bots, ${seconds} s per row; CPU in % of one core; bots per process from its"
echo "own stats (upgrades); 'ok/failed' is the bots that connected and those that failed"
# shellcheck disable=SC2059
printf "$fmt" procs via "msgs/s" "MB/s" "p99 ms" "max ms" "server cpu %" "bots each" "nginx %" "bot %" ok/failed
printf '%s\n' "${rows[@]}"
