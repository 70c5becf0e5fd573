#!/usr/bin/env bash
# The game servers with nginx in front of them, all in the foreground; Ctrl-C stops them all. `make play`
# builds the release server first. --servers N (make play SERVERS=N) runs N server processes on ports 50200
# to 50200+N-1; the front sends each player to one of them by the number it joins with, and with N of 2 or
# more they are one world: a redis-server of their own on 127.0.0.1:50299 (its append-only file in
# build/play/) keeps the campaign and every player, and carries their presence between them: a player is
# not bound to the process that made it, and any process resumes it at its level. The logs go to
# build/play/ (a server writes a line for every frame it reads).
set -euo pipefail
cd "$(dirname "$0")/.."

front=8080
metrics=9100  # server process i answers GET /metrics on 127.0.0.1:<metrics + i>
first=50200
redis=50299   # the world's bus, with two processes or more
servers=1
usage="usage: make play [SERVERS=N]   (or scripts/play.sh [--servers N] after make build)"
while [ $# -gt 0 ]; do
  case $1 in
    --servers)
      [ $# -ge 2 ] || { echo "play.sh: --servers needs a value" >&2; echo "$usage" >&2; exit 2; }
      servers=$2
      shift 2 ;;
    *) echo "play.sh: unknown argument '$1'" >&2; echo "$usage" >&2; exit 2 ;;
  esac
done
# More processes than cores only share the cores; the cap keeps a typo from starting hundreds.
[[ "$servers" =~ ^[1-9][0-9]?$ ]] && [ "$servers" -le 64 ] || {
  echo "play.sh: --servers takes a number from 1 to 64, not '$servers'" >&2; echo "$usage" >&2; exit 2; }
server=build/maze-server
[ -x "$server" ] || { echo "play.sh: $server is missing; run make build first" >&2; exit 1; }
command -v nginx >/dev/null || { echo "play.sh: nginx is not installed; run scripts/setup.sh play" >&2; exit 1; }
if [ "$servers" -gt 1 ]; then
  command -v redis-server >/dev/null || { echo "play.sh: redis-server is not installed; run scripts/setup.sh play" >&2; exit 1; }
fi

# A port that something already listens on (another web server on 8080, an earlier make play still running)
# stops the start with one line, before anything is started, rather than with nginx's retries and log.
want=("$front")
for ((i = 0; i < servers; i++)); do want+=("$((first + i))" "$((metrics + i))"); done
[ "$servers" -gt 1 ] && want+=("$redis")
for p in "${want[@]}"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    holder=$(ss -Hltnp "sport = :$p" 2>/dev/null | grep -o 'users:(("[^"]*"' | head -n 1 | cut -d'"' -f2 || true)
    echo "play.sh: port $p is already taken${holder:+ by $holder}; stop what listens there, then run make play again" >&2
    exit 1
  fi
done

run=build/play
backends=()
for ((i = 0; i < servers; i++)); do backends+=("127.0.0.1:$((first + i))"); done
# Loopback only is trusted: a load test on this machine is not limited, a phone on the network still is.
deploy/nginx/render.sh --backends "$(IFS=,; echo "${backends[*]}")" --trusted 127.0.0.0/8,::1 "$run" "$front"
nginx -t -q -p "$PWD/$run" -c "$PWD/$run/nginx.conf" -e stderr

pids=()
declare -A names=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

declare -A ports=() logs=()
world=()
redis_pid=
if [ "$servers" -gt 1 ]; then
  # Loopback only, so no password. The players live here: every write is on disk before it is answered
  # (appendfsync always; Redis syncs once per turn of its loop, so joins are committed in groups), so
  # stopping and starting everything keeps every player. Remove build/play/appendonlydir to start afresh.
  redis-server --port "$redis" --bind 127.0.0.1 --dir "$PWD/$run" --dbfilename world.rdb --save "" \
    --appendonly yes --appendfsync always --logfile "$PWD/$run/redis.log" &
  redis_pid=$!
  pids+=("$redis_pid")
  names[$redis_pid]=redis-server
  ports[$redis_pid]=$redis
  logs[$redis_pid]=$run/redis.log
  until [ "$(redis-cli -p "$redis" ping 2>/dev/null)" = PONG ]; do
    kill -0 "$redis_pid" 2>/dev/null || { echo "play.sh: redis-server did not start:" >&2; cat "$run/redis.log" >&2; exit 1; }
    sleep 0.1
  done
  world=(--world "127.0.0.1:$redis/maze")
fi
# One server process per port; its own arguments go here.
for ((i = 0; i < servers; i++)); do
  port=$((first + i))
  # Alone, the players and the campaign live in this file across runs (remove it and its -wal to start
  # afresh); in a world they live in its Redis.
  home=(--data "$run/maze-$port.db")
  [ "${#world[@]}" -gt 0 ] && home=("${world[@]}")
  "$server" --port "$port" --metrics "127.0.0.1:$((metrics + i))" "${home[@]}" \
    >"$run/server-$port.log" 2>&1 &
  pids+=($!)
  names[$!]="the server on port $port"
  ports[$!]=$port
  logs[$!]=$run/server-$port.log
done
nginx -p "$PWD/$run" -c "$PWD/$run/nginx.conf" -e stderr -g 'daemon off;' 2>"$run/nginx.log" &
nginx_pid=$!
pids+=("$nginx_pid")
names[$nginx_pid]=nginx
ports[$nginx_pid]=$front
logs[$nginx_pid]=$run/nginx.log

# One that cannot start (its port taken) ends everything, rather than leaving a game one short.
for pid in "${pids[@]}"; do
  until (exec 3<>"/dev/tcp/127.0.0.1/${ports[$pid]}") 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "play.sh: ${names[$pid]} did not start:" >&2; cat "${logs[$pid]}" >&2; exit 1; }
    sleep 0.1
  done
done

echo "Open http://127.0.0.1:$front/ to play   (servers on ports $first to $((first + servers - 1));" \
  "Ctrl-C stops all; logs in $run/)"
echo "Metrics: http://127.0.0.1:$metrics/metrics and up, one port per server   (Prometheus: deploy/prometheus/prometheus.yml)"
[ -n "$redis_pid" ] && echo "One world: the servers share one campaign and see each other's players through redis-server on 127.0.0.1:$redis"
# nginx ending, or the last server, ends the game. A server that ends before that is only reported: the
# front moves its players to the others, which is how a crash looks to them.
set +e
left=$servers
while :; do
  wait -n -p ended
  status=$?
  echo "play.sh: ${names[$ended]} ended (status $status)" >&2
  for i in "${!pids[@]}"; do [ "${pids[$i]}" = "$ended" ] && unset 'pids[i]'; done
  if [ "$ended" = "$redis_pid" ]; then
    echo "play.sh: the servers play on, each with its own players only, until it is started again on port $redis" >&2
    continue
  fi
  [ "$ended" != "$nginx_pid" ] && left=$((left - 1))
  if [ "$ended" = "$nginx_pid" ] || [ "$left" -eq 0 ]; then
    echo "play.sh: stopping" >&2
    exit "$status"
  fi
  echo "play.sh: servers left: $left; their players play on, the front sends the others' to them" >&2
done
