#!/usr/bin/env bash
# Front benchmark: maze-bot load through the nginx front (deploy/nginx/render.sh, loopback trusted so the
# per-address limits stay out of the way) to one server process, then to two, and the same bots straight
# to one process without the front for comparison. All bots start in the first room of their process.
# Prints one table: messages/s, gap p99, the CPU of each server process, of nginx (master and workers) and
# of maze-bot, sampled from /proc over the bots' measured window, and nginx's CPU over the servers'. Then a
# burst of joins, all at once, through the front to one process (build/join-flood), and each figure beside
# its goal: nginx at most 1.3 times the server's CPU with one process, the gap p99 through the front within
# 10 ms of the direct one, and 2,000 joins at once answered within 2 s with none failed. Everything shares
# this machine's cores, so the figures move between runs: compare runs on the same machine, and medians of
# several.
#
# Environment: MAZE_BUILD_DIR (default build), BENCH_FRONT_BOTS (default 1000), BENCH_FRONT_SECONDS
# (default 20), BENCH_FRONT_WORKERS (nginx's worker processes, render.sh --workers: default 2),
# BENCH_FRONT_SERVERS (the front rows' process counts, default "1 2"; empty: the direct row
# only), BENCH_FRONT_BURST (the joins of the burst, default 2000; 0: no burst). Server processes take free
# ports from 50360 to 50379, nginx one from 50380 to 50399; the configuration and the logs go to
# <build>/bench-front/.
set -euo pipefail
. "$(dirname "$0")/benchlib.sh"
bench_open bench-front "$@"
export LC_ALL=C  # a decimal point in $EPOCHREALTIME and in awk's figures
server_bin=$build/maze-server
bot_bin=$build/maze-bot
bots=${BENCH_FRONT_BOTS:-1000}
seconds=${BENCH_FRONT_SECONDS:-20}
servers_list=${BENCH_FRONT_SERVERS-1 2}
burst=${BENCH_FRONT_BURST:-2000}
workers=${BENCH_FRONT_WORKERS:-2}
run=$build/bench-front
bench_built bench-front build "$server_bin" "$bot_bin"
bench_installed bench-front nginx
for v in BENCH_FRONT_BOTS BENCH_FRONT_SECONDS; do
  [[ "${!v:-1}" =~ ^[1-9][0-9]*$ ]] || {
    echo "bench-front: $v must be a positive number, not '${!v}'" >&2; echo "$usage" >&2; exit 2; }
done
if ! [[ "$burst" =~ ^[0-9]+$ ]] || [ "$burst" -gt 10000 ]; then
  echo "bench-front: BENCH_FRONT_BURST takes a number of joins from 0 to 10000, not '$burst'" >&2
  echo "$usage" >&2
  exit 2
fi
if [ "$burst" -gt 0 ] && ! [ -x "$build/join-flood" ]; then
  echo "bench-front: $build/join-flood not built; run make bench (or set BENCH_FRONT_BURST=0)" >&2; exit 1
fi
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
most=$((bots > burst ? bots : burst))
if [ $((2 * most)) -gt $(($(ulimit -n) - 64)) ]; then
  echo "bench-front: $most connections need more than the open-files limit of $(ulimit -n) in nginx" >&2
  exit 1
fi

mkdir -p "$run"
rm -f "$run/error.log" "$run/access.log"  # nginx appends: keep only this run's
tck=$(getconf CLK_TCK)
server_pids=() server_ports=() nginx_pid="" bot="" sampler=""
stopall() {
  local p all=("${server_pids[@]+"${server_pids[@]}"}")
  for p in "$sampler" "$bot" "$nginx_pid"; do if [ -n "$p" ]; then all+=("$p"); fi; done
  for p in "${all[@]+"${all[@]}"}"; do kill "$p" 2>/dev/null || true; done
  for p in "${all[@]+"${all[@]}"}"; do wait "$p" 2>/dev/null || true; done
  server_pids=() server_ports=() nginx_pid="" bot="" sampler=""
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
      deploy/nginx/render.sh --backends "$backends" --trusted 127.0.0.0/8,::1 --workers "$workers" "$run" "$port" >/dev/null
    elif [ "$1" = haproxy ]; then
      haproxyconf "$port" >"$run/haproxy.cfg"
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
  # The master may answer before it has started its workers.
  nginx_workers=()
  for _ in $(seq 50); do
    mapfile -t nginx_workers < <(pgrep -P "$nginx_pid" || true)
    [ ${#nginx_workers[@]} -gt 0 ] && return
    sleep 0.1
  done
  echo "bench-front: nginx started no worker" >&2
  exit 1
}

# HAProxy for comparison, on the game's two routes only (the page stays nginx's): the same consistent hash
# of the player's number, canijoinpls=N for a join and n=N for an upgrade, over the same ring of processes,
# and the upgraded connection spliced in the kernel where it can be. Header names go out as the server
# matches them (HAProxy writes them in lower case otherwise).
haproxyconf() {
  local p b i
  cat <<EOF
global
    maxconn $(( ($(ulimit -n) - 200) / 3 ))
    h1-case-adjust connection Connection
    h1-case-adjust upgrade Upgrade
    h1-case-adjust sec-websocket-key Sec-WebSocket-Key
    h1-case-adjust sec-websocket-version Sec-WebSocket-Version
    h1-case-adjust host Host
defaults
    mode http
    timeout connect 5s
    timeout client 1h
    timeout server 1h
    timeout tunnel 1h
    option splice-auto
    option h1-case-adjust-bogus-server
frontend game
    bind 127.0.0.1:$1
    use_backend join if { path /join }
    use_backend ws if { path /ws }
EOF
  for b in "join canijoinpls" "ws n"; do
    # shellcheck disable=SC2086
    printf 'backend %s\n    balance url_param %s\n    hash-type consistent\n' $b
    i=0
    for p in "${server_ports[@]}"; do i=$((i + 1)); echo "    server s$i 127.0.0.1:$p"; done
  done
}

startproxy() {
  startonfree 50380 50399 "$run/haproxy.log" haproxy -f "$PWD/$run/haproxy.cfg" -db
  nginx_pid=$started_pid nginx_workers=()  # one process: its threads are counted with it
  front_port=$started_port
}

# nvisitors from a process's own stats reply: the upgrades since it started.
visitors() {
  local reply
  reply=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'GET /stats HTTP/1.1\r\n\r\n' >&3 && timeout 2 cat <&3) \
    2>/dev/null || true)
  sed -n 's/.*"nvisitors":\([0-9]*\).*/\1/p' <<<"$reply"
}

# utime + stime of each pid (the 14th and 15th fields, counted from the state after "(comm) ") on one line
# after the time, or -1 for a pid that is gone; read with no child process, so a busy machine does not
# stretch the time between a sample's stamp and its figures.
sample() {
  local p line f out=$EPOCHREALTIME
  for p in "$@"; do
    if read -r line 2>/dev/null <"/proc/$p/stat"; then
      read -r -a f <<<"${line##*) }"
      out+=" $((f[11] + f[12]))"
    else
      out+=" -1"
    fi
  done
  echo "$out"
}

# Samples the pids every fifth of a second for as long as the bot runs. The bots' measured window ends
# when the bot does, so the figures are taken from the samples of that window afterwards: no guessing,
# on a busy machine, when the bots started measuring.
sampleloop() {
  while kill -0 "$bot" 2>/dev/null; do sample "$@"; sleep 0.2; done
}

# From the samples, the CPU % of each pid between the first sample after from and the last before to.
cpuover() {
  awk -v from="$2" -v to="$3" -v k="$tck" '
    $1 >= from && a == "" { a = $0 }
    $1 <= to { b = $0 }
    END {
      na = split(a, x, " "); split(b, y, " ")
      if (na < 2 || y[1] <= x[1]) exit 1
      for (i = 2; i <= na; i++)
        printf "%s ", (x[i] < 0 || y[i] < 0) ? -1 : 100 * (y[i] - x[i]) / k / (y[1] - x[1])
      print ""
    }' "$1"
}

field() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval(sys.argv[1], {}, d))' "$1"; }

fmt='%-7s %7s %8s %6s %7s %7s %-13s %-11s %7s %9s %7s %6s\n'
rows=()
# By row ("1 direct", "2 front"): the gap p99 and nginx's CPU over the servers', for the goals.
declare -A p99s ratios
# One row: n server processes, through the front or not.
measure() {
  local n=$1 via=$2 out samples target i cpus=() nginx_cpu=- spread=()
  startservers "$n"
  if [ "$via" = front ]; then
    startfront
    target=(--front "127.0.0.1:$front_port")
  elif [ "$via" = haproxy ]; then
    startproxy
    target=(--front "127.0.0.1:$front_port")
  else
    target=(--host 127.0.0.1 --port "${server_ports[0]}")
  fi
  out=$(mktemp) samples=$(mktemp)
  "$bot_bin" load "${target[@]}" --bots "$bots" --seconds "$seconds" --ramp 2 --json >"$out" &
  bot=$!
  # The servers, the bot, then nginx: the workers are the master's children; the master only watches
  # them, so it is cheap but counted.
  local watch=("${server_pids[@]}" "$bot")
  if [ -n "$nginx_pid" ]; then watch+=("$nginx_pid" "${nginx_workers[@]}"); fi
  sampleloop "${watch[@]}" >"$samples" &
  sampler=$!
  wait "$bot" || true
  local end=$EPOCHREALTIME
  bot=""
  wait "$sampler" || true
  sampler=""
  # The bots' window is the last `seconds` before the bot ended; half a second off each side keeps the
  # ramp's last connections and the closing ones out.
  local cpu=() margin
  margin=$(awk -v s="$seconds" 'BEGIN {print (s > 2 ? 0.5 : s / 4)}')
  local from to
  from=$(awk -v e="$end" -v s="$seconds" -v m="$margin" 'BEGIN {printf "%.6f", e - s + m}')
  to=$(awk -v e="$end" -v m="$margin" 'BEGIN {printf "%.6f", e - m}')
  if ! read -r -a cpu < <(cpuover "$samples" "$from" "$to"); then
    echo "bench-front: no samples inside the bots' window for $n process(es) ($via); no CPU figures" >&2
  fi
  rm -f "$samples"
  local one='BEGIN {if (v == "" || v < 0) print "-"; else printf "%.1f", v}'
  for ((i = 0; i < n; i++)); do
    cpus+=("$(awk -v v="${cpu[i]-}" "$one")")
    spread+=("$(visitors "${server_ports[i]}")")
  done
  local botcpu
  botcpu=$(awk -v v="${cpu[n]-}" "$one")
  local ratio=-
  if [ -n "$nginx_pid" ]; then
    nginx_cpu=$(printf '%s\n' "${cpu[@]:n+1}" |
      awk '$1 < 0 {gone = 1} {t += $1} END {if (NR == 0 || gone) print "-"; else printf "%.1f", t}')
    # Over all the server processes together: what the front costs per unit of the servers' own work.
    ratio=$(printf '%s\n' "${cpu[@]:0:n}" | awk -v f="$nginx_cpu" '
      $1 < 0 {gone = 1} {t += $1}
      END {if (gone || t <= 0 || f == "-") print "-"; else printf "%.2f", f / t}')
  fi
  stopall
  local json
  json=$(cat "$out")
  rm -f "$out"
  if [ -z "$json" ]; then
    echo "bench-front: maze-bot printed no summary for $n process(es) ($via)" >&2
    return
  fi
  p99s["$n $via"]=$(field "gap_ms['p99']" <<<"$json")
  ratios["$n $via"]=$ratio
  # shellcheck disable=SC2059
  rows+=("$(printf "$fmt" "$n" "$via" "$(field messages_per_s <<<"$json")" "$(field mb_per_s <<<"$json")" \
    "${p99s["$n $via"]}" "$(field "gap_ms['max']" <<<"$json")" "$(IFS=/; echo "${cpus[*]}")" \
    "$(IFS=/; echo "${spread[*]}")" "$nginx_cpu" "$ratio" "$botcpu" \
    "$(field connected <<<"$json")/$(field failed <<<"$json")")")
}

# The listen queues that overflowed on this machine since it started (every program's, not only ours).
overflows() {
  awk '$1 == "TcpExt:" {if (!named) {split($0, name); named = 1; next}
                        for (i = 2; i <= NF; i++) if (name[i] == "ListenOverflows") print $i}' /proc/net/netstat
}

# A burst of joins, all at once, through a fresh front to one fresh process: every join opens a connection
# to nginx and nginx one to the process, so both listen queues must hold the burst. Sets burst_line.
joinburst() {
  local out before after
  startservers 1
  startfront
  before=$(overflows)
  out=$("$build/join-flood" --port "$front_port" --conns "$burst" --joins "$burst" --seconds 60 2>&1) || true
  after=$(overflows)
  stopall
  # "N joins answered in T s: R joins/s; F failed"
  burst_line=$(awk -v o="$((after - before))" '
    match($0, /^[0-9]+ joins answered in [0-9.]+ s/) {
      split($0, w, " "); f = $0; sub(/.*; /, "", f); split(f, g, " ")
      printf "%s answered, %s failed in %s s, %s listen queue overflows", w[1], g[1], w[5], o; found = 1 }
    END {if (!found) print "join-flood said: " $0}' <<<"$out")
}

measure 1 direct
for s in $servers_list; do measure "$s" front; done
if [ -n "$servers_list" ] && command -v haproxy >/dev/null; then measure 1 haproxy; fi
burst_line=""
if [ "$burst" -gt 0 ]; then joinburst; fi

echo
echo "front: maze-bot load, $bots bots, ${seconds} s per row; CPU in % of one core; bots per process from its"
echo "own stats (upgrades); 'ok/failed' is the bots that connected and those that failed; in the haproxy"
echo "row the nginx columns are HAProxy's (installed by scripts/setup.sh bench; the row is left out without it)"
# shellcheck disable=SC2059
printf "$fmt" procs via "msgs/s" "MB/s" "p99 ms" "max ms" "server cpu %" "bots each" "nginx %" nginx/srv "bot %" \
  ok/failed
printf '%s\n' "${rows[@]}"

echo
echo "goals (figure, then goal):"
gfmt='  %-40s %-62s %s\n'
# shellcheck disable=SC2059
if [ -n "${ratios["1 front"]+x}" ]; then
  printf "$gfmt" "nginx CPU / server CPU, 1 process" "${ratios["1 front"]}" "at most 1.30 (at 1000 bots)"
  if [ -n "${ratios["1 haproxy"]+x}" ]; then
    printf "$gfmt" "HAProxy CPU / server CPU, 1 process" "${ratios["1 haproxy"]}" "(nginx's, beside it)"
  fi
  printf "$gfmt" "gap p99 through the front - direct" \
    "$(awk -v a="${p99s["1 front"]}" -v b="${p99s["1 direct"]}" 'BEGIN {printf "%+.1f ms", a - b}')" \
    "at most +10 ms"
fi
# shellcheck disable=SC2059
if [ -n "$burst_line" ]; then
  printf "$gfmt" "burst of $burst joins through the front" "$burst_line" "all within 2 s, none failed (2000)"
fi
