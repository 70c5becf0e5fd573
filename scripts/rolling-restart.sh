#!/usr/bin/env bash
# A rolling restart of one world under load, as a deploy does it: a redis-server, N server processes with
# --world behind the nginx front (as make play SERVERS=N runs them, on ports of their own), and maze-bot load
# --front --rejoin bots. Once every bot plays, each process in turn gets SIGTERM, is waited for and started
# again, and the next one follows once it is back in the world. Meanwhile maze-bot play --front --rejoin bots
# play the campaign, finishing a level every few seconds (the campaign is stored in Redis first, with every
# passage open, so that they do), and a new player joins through the front every 0.1 s. At the end every
# process is stopped the same way, so the world has every level, and the report says what the restarts cost:
#   levels lost     the levels each bot finished on its pid beyond what the world has for it, plus the
#                   levels of pids a bot gave up (goal 0)
#   joins refused   of the joins through the front during the restarts (goal 0)
#   longest outage  of a bot, from its lost session to its next upgrade (goal at most 1 s)
#   gap p99         between view messages of bots in a session: what the others notice
# and, per process, its exit status, how long its stop took and its last log line.
#   scripts/rolling-restart.sh [--servers N] [--bots B] [--players P]
#   (make rolling-restart [ROLL_SERVERS=N] [ROLL_BOTS=B]); defaults 3 processes, 300 load bots, 30 players.
# Ports: the front 31880, the servers 31800 to 31800+N-1, Redis 31899, all below the kernel's range for
# outgoing connections (32768 and up), so that no connection of the front or the bots can hold a stopped
# process's port when it starts again. Logs in build/rolling/.
set -euo pipefail
cd "$(dirname "$0")/.."

servers=3
bots=300
players=30
usage="usage: scripts/rolling-restart.sh [--servers N] [--bots B] [--players P]   (after make build)"
while [ $# -gt 0 ]; do
  case $1 in
    --servers|--bots|--players)
      [ $# -ge 2 ] || { echo "rolling-restart: $1 needs a value" >&2; echo "$usage" >&2; exit 2; }
      [[ "$2" =~ ^[1-9][0-9]{0,4}$ ]] || {
        echo "rolling-restart: $1 takes a positive number, not '$2'" >&2; echo "$usage" >&2; exit 2; }
      case $1 in --servers) servers=$2 ;; --bots) bots=$2 ;; *) players=$2 ;; esac
      shift 2 ;;
    *) echo "rolling-restart: unknown argument '$1'" >&2; echo "$usage" >&2; exit 2 ;;
  esac
done
[ "$servers" -ge 2 ] && [ "$servers" -le 16 ] || {
  echo "rolling-restart: --servers takes 2 to 16: one process restarting needs others to take its players" >&2
  echo "$usage" >&2; exit 2; }

server=build/maze-server
bot=build/maze-bot
for b in "$server" "$bot"; do
  [ -x "$b" ] || { echo "rolling-restart: $b is missing; run make build first" >&2; exit 1; }
done
for c in nginx redis-server redis-cli python3 curl; do
  command -v "$c" >/dev/null || {
    echo "rolling-restart: $c is not installed; run scripts/setup.sh bench" >&2; exit 1; }
done
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

front=31880
first=31800
redis=31899
world=roll
run=build/rolling
rm -rf "$run"
mkdir -p "$run"

pids=()
stop_all() {
  trap - EXIT
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT
trap 'exit 130' INT TERM

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$front" "$redis" $(seq "$first" $((first + servers - 1))); do
  if listening "$p"; then echo "rolling-restart: port $p is in use" >&2; exit 1; fi
done

redis-server --port "$redis" --bind 127.0.0.1 --save "" --appendonly no --logfile "$PWD/$run/redis.log" &
pids+=($!)
until [ "$(redis-cli -p "$redis" ping 2>/dev/null)" = PONG ]; do sleep 0.1; done
# The campaign, before any process offers its own: the server's sizes, every passage open, the exit in the
# middle (the value as the server stores it: version, count, then per room its id, width and cells).
python3 - <<'EOF' | redis-cli -p "$redis" -x SET "$world:campaign" >/dev/null
import sys
sizes = [10, 16, 21, 25, 30, 35, 40]
out = bytearray([1, len(sizes)])
for i, w in enumerate(sizes):
    out += (i + 1).to_bytes(4, "big") + w.to_bytes(2, "big")
    for y in range(w):
        for x in range(w):
            out.append((1 if y < w - 1 else 0) | (4 if y > 0 else 0) | (2 if x < w - 1 else 0) |
                       (8 if x > 0 else 0) | (16 if (x, y) == (w // 2, w // 2) else 0))
sys.stdout.buffer.write(bytes(out))
EOF

declare -A proc=()
# start i: process i on its port, returned once it is in the world.
start() {
  local port=$((first + $1)) log=$run/server-$((first + $1)).log joined
  joined=$(grep -c "World: joined" "$log" 2>/dev/null || true)
  "$server" --port "$port" --world "127.0.0.1:$redis/$world" >>"$log" 2>&1 &
  proc[$1]=$!
  pids+=($!)
  for _ in $(seq 200); do
    [ "$(grep -c "World: joined" "$log")" -gt "${joined:-0}" ] && listening "$port" && return 0
    kill -0 "${proc[$1]}" 2>/dev/null || {
      echo "rolling-restart: the server on port $port did not start" >&2; tail "$log" >&2; exit 1; }
    sleep 0.05
  done
  echo "rolling-restart: the server on port $port did not join the world" >&2
  exit 1
}
# stop i: SIGTERM, and a line with its status, the seconds it took and its last log line.
stop() {
  local port=$((first + $1)) t0 t1 status=0
  t0=$(date +%s.%N)
  kill -TERM "${proc[$1]}"
  wait "${proc[$1]}" || status=$?
  t1=$(date +%s.%N)
  printf '%-6s %-6s %8.2f   %s\n' "$port" "$status" "$(awk "BEGIN { print $t1 - $t0 }")" \
    "$(grep -E '^Got SIG' "$run/server-$port.log" | tail -n 1)" >>"$run/stops.txt"
}

backends=()
for ((i = 0; i < servers; i++)); do
  backends+=("127.0.0.1:$((first + i))")
  start "$i"
done
deploy/nginx/render.sh --backends "$(IFS=,; echo "${backends[*]}")" --trusted 127.0.0.0/8,::1 "$run" "$front" \
  >/dev/null
nginx -p "$PWD/$run" -c "$PWD/$run/nginx.conf" -e stderr -g 'daemon off;' 2>"$run/nginx.log" &
pids+=($!)
until listening "$front"; do sleep 0.1; done

# The bots play for as long as the restarts take, with time before and after.
per=8
seconds=$((10 + servers * per + 5))
"$bot" load --front "127.0.0.1:$front" --bots "$bots" --rejoin --ramp 2 --seconds "$seconds" --json \
  >"$run/bots.json" 2>"$run/bots.err" &
botpid=$!
pids+=($botpid)
# Six levels, not the campaign's seven: after the last the world puts a player back at the first.
"$bot" play --front "127.0.0.1:$front" --bots "$players" --rejoin --levels 6 --timeout 120 --json \
  >"$run/players.json" 2>"$run/players.err" &
playpid=$!
pids+=($playpid)
# Every bot plays: in a world any process's stats count the whole world's players online.
online() {
  local n
  n=$(curl -s --max-time 2 "http://127.0.0.1:$first/stats" | sed -n 's/.*"nonline":\([0-9]*\).*/\1/p')
  echo "${n:-0}"
}
for _ in $(seq 600); do
  [ "$(online)" -ge "$bots" ] && break
  sleep 0.1
done
sleep 5

# New players while the processes restart, numbers apart from the bots'.
(
  n=60000
  while :; do
    n=$((n + 1))
    if curl -s --max-time 5 "http://127.0.0.1:$front/join?canijoinpls=$n" | grep -q '^Hello, '; then
      echo ok
    else
      echo refused
    fi >>"$run/joins.txt"
    sleep 0.1
  done
) &
joiner=$!
pids+=($joiner)

printf '%-6s %-6s %8s   %s\n' port status "stop s" "its last line" >"$run/stops.txt"
for ((i = 0; i < servers; i++)); do
  stop "$i"
  start "$i"
  sleep $((per - 3))
done
kill "$joiner" 2>/dev/null || true
wait "$joiner" 2>/dev/null || true
wait "$botpid" || true
wait "$playpid" || true
# Everything stored: every process stopped the same way.
for ((i = 0; i < servers; i++)); do stop "$i"; done

redis-cli -p "$redis" --scan --pattern "$world:player:*" | while read -r key; do
  echo "$key $(redis-cli -p "$redis" GET "$key")"
done >"$run/levels.txt"

echo "Stops (the first $servers during the run, the rest at its end):"
cat "$run/stops.txt"
python3 - "$run" "$world" "$servers" "$bots" "$players" <<'EOF'
import json, sys
run, world, servers, bots, players = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
report = json.loads(open(f"{run}/bots.json").read().strip().splitlines()[-1])
play = json.loads(open(f"{run}/players.json").read().strip().splitlines()[-1])
levels = {}
for line in open(f"{run}/levels.txt"):
    key, value = line.split()
    levels[int(key.rsplit(":", 1)[1])] = int(value)
lost = changes = 0
for r in (report, play):
    lost += r.get("levels_abandoned", 0)
    for pid, finished in r.get("pids", {}).items():
        lost += max(0, 1 + finished - levels.get(int(pid), 0))
        changes += finished
joins = open(f"{run}/joins.txt").read().split()
print()
print(f"| {servers} processes, {bots} load bots, {players} players | figure | goal |")
print("|---|---:|---:|")
print(f"| levels lost (of {changes} level changes) | {lost} | 0 |")
print(f"| joins refused during the restarts | {joins.count('refused')} of {len(joins)} | 0 |")
outage = max(report.get("outage_max_ms", 0), play.get("outage_max_ms", 0))
print(f"| longest outage of a bot | {outage:.0f} ms | 1,000 ms |")
print(f"| gap p99 of the bots in a session | {report['gap_ms']['p99']:.0f} ms | |")
print(f"| sessions lost / on a 1012 / bots that joined anew / failed | {report.get('rejoins', 0)} / "
      f"{report.get('restarts', 0)} / {report.get('joined_anew', 0)} / {report.get('failed', 0)} | |")
print(f"| players: sessions lost / on a 1012 / finished 6 levels / failed | {play.get('rejoins', 0)} / "
      f"{play.get('restarts', 0)} / {play.get('finished', 0)} of {players} / {play.get('failed', 0)} | |")
EOF
