#!/usr/bin/env bash
# The game servers with nginx in front of them, all in the foreground; Ctrl-C stops them all. `make play`
# builds the release server first. --servers N (make play SERVERS=N) runs N server processes on ports 50200
# to 50200+N-1; the front sends each player to one of them by the number it joins with, and with N of 2 or
# more they are one world: a redis-server of their own on 127.0.0.1:50299 (its append-only file in
# build/play/) keeps the campaign and every player, and carries their presence between them: a player is
# not bound to the process that made it, and any process resumes it at its level. --ha (make play HA=1)
# makes that Redis a master with two replicas (50294, 50295) and three sentinels (50291 to 50293) under
# build/play/ha/, and the servers follow the master through a failover (sentinel://, --world-replicas 1):
# kill the master and the world goes on, joins too, with the other replica to wait on. The servers log in to
# Redis as a user limited to the world's keys, the replicas and
# the sentinels as users limited to their own jobs. The logs go to build/play/ (a server writes a line for
# every frame it reads). --tls (make play TLS=1) serves the same over https on port 8443 too, with a
# self-signed certificate made in build/play/tls/ on first use. A server may be stopped and another started
# in its place on its port by hand: the game ends on Ctrl-C, when nginx ends, or when no server listens on
# any of the servers' ports any more.
set -euo pipefail
cd "$(dirname "$0")/.."

# The ports and the folder can be moved (the test of make play runs it beside the other tests).
front=${MAZE_PLAY_FRONT:-8080}
tls_front=${MAZE_PLAY_TLS_FRONT:-8443}
metrics=${MAZE_PLAY_METRICS:-9100}  # server process i answers GET /metrics on 127.0.0.1:<metrics + i>
first=${MAZE_PLAY_FIRST:-50200}
redis=50299   # the world's bus, with two processes or more
replicas=(50294 50295)         # --ha: the master's replicas...
sentinels=(50291 50292 50293)  # ...and the sentinels that promote it
servers=1
ha=0
tls=0
usage="usage: make play [SERVERS=N] [HA=1] [TLS=1]   (or scripts/play.sh [--servers N] [--ha] [--tls] after make build)"
while [ $# -gt 0 ]; do
  case $1 in
    --ha) ha=1; shift ;;
    --tls) tls=1; shift ;;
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
server=${MAZE_PLAY_SERVER:-build/maze-server}
[ -x "$server" ] || { echo "play.sh: $server is missing; run make build first" >&2; exit 1; }
command -v nginx >/dev/null || { echo "play.sh: nginx is not installed; run scripts/setup.sh play" >&2; exit 1; }
# --ha is the world's layout: it makes one even of a single process.
world_on=0
{ [ "$servers" -gt 1 ] || [ "$ha" = 1 ]; } && world_on=1
if [ "$world_on" = 1 ]; then
  command -v redis-server >/dev/null || { echo "play.sh: redis-server is not installed; run scripts/setup.sh play" >&2; exit 1; }
fi
if [ "$ha" = 1 ]; then
  command -v redis-sentinel >/dev/null || { echo "play.sh: redis-sentinel is not installed; run scripts/setup.sh play" >&2; exit 1; }
fi

# A port that something already listens on (another web server on 8080, an earlier make play still running)
# stops the start with one line, before anything is started, rather than with nginx's retries and log.
want=("$front")
[ "$tls" = 1 ] && want+=("$tls_front")
for ((i = 0; i < servers; i++)); do want+=("$((first + i))" "$((metrics + i))"); done
[ "$world_on" = 1 ] && want+=("$redis")
[ "$ha" = 1 ] && want+=("${replicas[@]}" "${sentinels[@]}")
for p in "${want[@]}"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    holder=$(ss -Hltnp "sport = :$p" 2>/dev/null | grep -o 'users:(("[^"]*"' | head -n 1 | cut -d'"' -f2 || true)
    echo "play.sh: port $p is already taken${holder:+ by $holder}; stop what listens there, then run make play again" >&2
    exit 1
  fi
done

run=${MAZE_PLAY_RUN:-build/play}
mkdir -p "$run"
backends=()
for ((i = 0; i < servers; i++)); do backends+=("127.0.0.1:$((first + i))"); done
# Loopback only is trusted: a load test on this machine is not limited, a phone on the network still is.
tls_args=()
if [ "$tls" = 1 ]; then
  command -v openssl >/dev/null || { echo "play.sh: openssl is not installed; run scripts/setup.sh play" >&2; exit 1; }
  # Made once and kept, so that a browser told to trust it keeps trusting it; remove build/play/tls/ for a new
  # one. The key is this user's only (nginx's master reads it before its workers give up root).
  if [ ! -s "$run/tls/cert.pem" ] || [ ! -s "$run/tls/key.pem" ]; then
    mkdir -p "$run/tls"
    (umask 077
     openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=maze-server make play" \
       -addext "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost" \
       -keyout "$run/tls/key.pem" -out "$run/tls/cert.pem" 2>"$run/tls/openssl.log") ||
      { echo "play.sh: openssl could not make a certificate:" >&2; cat "$run/tls/openssl.log" >&2; exit 1; }
    chmod 644 "$run/tls/cert.pem"
    echo "play.sh: made a self-signed certificate in $run/tls/ (the browser warns about it once)"
  fi
  tls_args=(--tls "$run/tls/cert.pem" "$run/tls/key.pem" --tls-port "$tls_front")
fi
deploy/nginx/render.sh --backends "$(IFS=,; echo "${backends[*]}")" --trusted 127.0.0.0/8,::1 "${tls_args[@]}" \
  "$run" "$front"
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
world_user= world_password=
redis_pid=
declare -A redis_pids=()  # --ha: every Redis of the world, the master and its replicas
declare -A sentinel_pids=()
# Waits until redis-cli -p $1 ping answers, or ends the game when the process $2 ($3) ends first. A Redis
# answers anybody not logged in with a refusal (NOAUTH), which is an answer too.
until_pong() {
  until [[ "$(redis-cli -p "$1" ping 2>&1)" =~ PONG|NOAUTH ]]; do
    kill -0 "$2" 2>/dev/null || { echo "play.sh: $3 did not start:" >&2; cat "${logs[$2]}" >&2; exit 1; }
    sleep 0.1
  done
}
# A Redis of the world: port, directory (its append-only file), log, then redis-server's own arguments.
start_redis() {
  local port=$1 dir=$2 log=$3
  shift 3
  mkdir -p "$dir"
  # The players live here: every write is on disk before it is answered (appendfsync always; Redis syncs
  # once per turn of its loop, so joins are committed in groups), so stopping and starting everything keeps
  # every player. users.conf holds the users (and, with --ha, how a replica logs in to its master): a file
  # of this user's only, so no password is on a command line. Each Redis reads a copy of its own, which a
  # failover rewrites (CONFIG REWRITE) with that Redis's own role and port.
  (umask 077; cp "$run_abs/users.conf" "$dir/redis.conf")
  redis-server "$dir/redis.conf" --port "$port" --bind 127.0.0.1 --dir "$dir" --dbfilename world.rdb \
    --save "" --appendonly yes --appendfsync always --logfile "$log" "$@" &
  pids+=($!)
  names[$!]="redis-server on port $port"
  ports[$!]=$port
  logs[$!]=$log
}
run_abs=$PWD/$run
if [ "$world_on" = 1 ]; then
  # The servers log in as the world's user, which reaches the world's keys and channels and the commands
  # they send, nothing else (deploy/redis/world-acl.sh); nobody else may log in. With --ha the replicas log
  # in to its master as a user that may only replicate, and the sentinels as one that may only watch and
  # promote (the rules Redis's own guide gives them). The passwords are drawn afresh for each game, kept in
  # build/play/ (readable by this user only) and handed to the servers in their environment; the ACL rules
  # hold only their SHA-256. To look inside:
  #   REDISCLI_AUTH=$(cat build/play/world.secret) redis-cli -p 50299 --user maze get maze:visitors
  old_umask=$(umask)
  umask 077
  rm -f "$run/world.secret" "$run/ha.secret" "$run/users.acl" "$run/users.conf"
  secret() { head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
  sha() { printf %s "$1" | sha256sum | cut -d' ' -f1; }
  secret >"$run/world.secret"
  world_user=maze
  world_password=$(cat "$run/world.secret")
  { echo "user default off"
    echo "user $world_user $(deploy/redis/world-acl.sh maze) #$(sha "$world_password")"
  } >"$run/users.acl"
  echo "aclfile $run_abs/users.acl" >"$run/users.conf"
  if [ "$ha" = 1 ]; then
    secret >"$run/ha.secret"
    ha_password=$(cat "$run/ha.secret")
    { echo "user replica reset on #$(sha "$ha_password") +psync +replconf +ping"
      echo "user sentinel reset on #$(sha "$ha_password") allchannels +multi +slaveof +ping +exec +subscribe" \
        "+config|rewrite +role +publish +info +client|setname +client|kill +script|kill"
    } >>"$run/users.acl"
    # Any may be a replica: after a failover the old master comes back as one.
    printf '%s\n' "masteruser replica" "masterauth $ha_password" >>"$run/users.conf"
  fi
  umask "$old_umask"
fi
if [ "$world_on" = 1 ] && [ "$ha" = 0 ]; then
  # Remove build/play/appendonlydir to start afresh.
  start_redis "$redis" "$PWD/$run" "$PWD/$run/redis.log"
  redis_pid=$!
  until_pong "$redis" "$redis_pid" redis-server
  world=(--world "127.0.0.1:$redis/maze")
elif [ "$ha" = 1 ]; then
  # A master and two replicas, each with its own append-only file under build/play/ha/<port>/, and three
  # sentinels that promote a replica when the master has been silent for a second. With --world-replicas 1
  # a join waits for one replica: two, so that a failover still leaves the new master one. After a failover
  # the master is another: the sentinels' files (which they rewrite as they learn) say which, and that one
  # starts as the master next time, so the copy with the newer players is the one the others follow.
  # Remove build/play/ha/ to start afresh.
  ha_dir=$PWD/$run/ha
  mkdir -p "$ha_dir"
  master=$redis
  if [ -f "$ha_dir/sentinel-0.conf" ]; then
    last=$(awk '$1 == "sentinel" && $2 == "monitor" && $3 == "maze-master" { print $5 }' "$ha_dir/sentinel-0.conf")
    for p in "${replicas[@]}"; do [ "$last" = "$p" ] && master=$p; done
  fi
  others=()
  for p in "$redis" "${replicas[@]}"; do [ "$p" != "$master" ] && others+=("$p"); done
  start_redis "$master" "$ha_dir/$master" "$ha_dir/redis-$master.log"
  redis_pid=$!
  redis_pids[$!]=1
  until_pong "$master" "$redis_pid" "the world's master"
  for other in "${others[@]}"; do
    start_redis "$other" "$ha_dir/$other" "$ha_dir/redis-$other.log" --replicaof 127.0.0.1 "$master"
    replica_pid=$!
    redis_pids[$!]=1
    until_pong "$other" "$replica_pid" "the world's replica on port $other"
    # In sync before anything can fail over to it: a replica promoted before its first copy would be empty.
    until REDISCLI_AUTH=$ha_password redis-cli --user sentinel -p "$other" info replication 2>/dev/null |
      grep -q '^master_link_status:up'; do
      kill -0 "$replica_pid" 2>/dev/null || { echo "play.sh: the world's replica on port $other ended:" >&2; cat "${logs[$replica_pid]}" >&2; exit 1; }
      sleep 0.1
    done
  done
  urls=()
  for i in "${!sentinels[@]}"; do
    port=${sentinels[$i]}
    conf=$ha_dir/sentinel-$i.conf
    # Written afresh each run: a file of an earlier run would carry its epochs and the sentinels it knew.
    # It holds the sentinels' password: this user's only.
    (umask 077
     printf '%s\n' "port $port" "bind 127.0.0.1" "dir $ha_dir" "logfile $ha_dir/sentinel-$i.log" \
       "sentinel monitor maze-master 127.0.0.1 $master 2" "sentinel down-after-milliseconds maze-master 1000" \
       "sentinel failover-timeout maze-master 10000" "sentinel auth-user maze-master sentinel" \
       "sentinel auth-pass maze-master $ha_password" >"$conf")
    redis-sentinel "$conf" &
    pids+=($!)
    sentinel_pids[$!]=1
    names[$!]="the sentinel on port $port"
    ports[$!]=$port
    logs[$!]=$ha_dir/sentinel-$i.log
    until_pong "$port" "$!" "the sentinel on port $port"
    urls+=("127.0.0.1:$port")
  done
  world=(--world "sentinel://$(IFS=,; echo "${urls[*]}")/maze-master/maze" --world-replicas 1)
fi
# One server process per port; its own arguments go here.
for ((i = 0; i < servers; i++)); do
  port=$((first + i))
  # Alone, the players and the campaign live in this file across runs (remove it and its -wal to start
  # afresh); in a world they live in its Redis.
  home=(--data "$run/maze-$port.db")
  [ "${#world[@]}" -gt 0 ] && home=("${world[@]}")
  # The credentials in the server's environment only (empty when alone: none), never on a command line.
  MAZE_WORLD_USER=$world_user MAZE_WORLD_PASSWORD=$world_password \
    "$server" --port "$port" --metrics "127.0.0.1:$((metrics + i))" "${home[@]}" >"$run/server-$port.log" 2>&1 &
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
[ "$tls" = 1 ] && echo "Over TLS: https://127.0.0.1:$tls_front/   (the certificate is self-signed: $run/tls/cert.pem)"
echo "Metrics: http://127.0.0.1:$metrics/metrics and up, one port per server   (Prometheus: deploy/prometheus/prometheus.yml)"
if [ "$ha" = 1 ]; then
  echo "One world through a failover: master on 127.0.0.1:$master, replicas on ${others[*]}, sentinels on" \
    "${sentinels[*]} (kill -9 the master and a replica takes over; logs in $run/ha/)"
elif [ -n "$redis_pid" ]; then
  echo "One world: the servers share one campaign and see each other's players through redis-server on 127.0.0.1:$redis"
fi
# Whether a server listens on any of the servers' ports: one started here, or one started by hand in its place.
serving() {
  local i
  for ((i = 0; i < servers; i++)); do
    [ -n "$(ss -Hltn "sport = :$((first + i))" 2>/dev/null)" ] && return 0
  done
  return 1
}
# nginx ending, or the servers' ports all falling silent, ends the game. A server that ends before that is only
# reported: the front moves its players to the others (or to one started again on its port), which is how a
# crash looks to them. The watch below is a child of this script, so waiting for any child sees it end.
( while serving; do sleep 1; done ) &
watch_pid=$!
pids+=("$watch_pid")
set +e
while :; do
  wait -n -p ended
  status=$?
  for i in "${!pids[@]}"; do [ "${pids[$i]}" = "$ended" ] && unset 'pids[i]'; done
  if [ "$ended" = "$watch_pid" ]; then
    echo "play.sh: no server listens on ports $first to $((first + servers - 1)) any more: stopping" >&2
    exit 0
  fi
  echo "play.sh: ${names[$ended]} ended (status $status)" >&2
  if [ "$ha" = 1 ] && [ -n "${redis_pids[$ended]:-}" ]; then
    # Started again as its machine would be: the sentinels, which have promoted a replica by then if this
    # was the master, make it a replica of the new master. Joins went on meanwhile with the other replica.
    port=${ports[$ended]}
    echo "play.sh: the world goes on (the sentinels promote a replica when it was the master that ended);" \
      "the Redis on port $port starts again in 3 s and becomes the master's replica" >&2
    sleep 3
    start_redis "$port" "$ha_dir/$port" "$ha_dir/redis-$port.log"
    unset "redis_pids[$ended]"
    redis_pids[$!]=1
    continue
  fi
  if [ -n "${sentinel_pids[$ended]:-}" ]; then
    echo "play.sh: the world goes on with the other sentinels" >&2
    continue
  fi
  if [ "$ended" = "$redis_pid" ]; then
    echo "play.sh: the servers play on, each with its own players only, until it is started again on port $redis" >&2
    continue
  fi
  if [ "$ended" = "$nginx_pid" ]; then
    echo "play.sh: stopping" >&2
    exit "$status"
  fi
  echo "play.sh: the game goes on while a server listens on ports $first to $((first + servers - 1))" \
    "(start one again there by hand, if you like: the front sends players to it)" >&2
done
