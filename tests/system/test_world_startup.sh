#!/bin/bash
# A world process's start from the outside, with a Redis of this test's own on a port from 23100 to 23199:
# without Redis it says so in one line and exits 1; a Redis that wants a password gets it from
# MAZE_WORLD_PASSWORD, a missing or wrong one is one line and exit 1, and the password shows in no log line;
# a value under the campaign's key that is no campaign is refused the same way; bad --world values exit 2
# with the usage. sentinel:// asks the sentinels first: none reachable, or one that refuses its password
# (MAZE_WORLD_SENTINEL_PASSWORD) or the question, is one line and exit 1 too.
set -u
. "$(dirname "$0")/lib.sh"
command -v redis-server >/dev/null || fail "redis-server is not installed; run scripts/setup.sh test"

free() {  # the first port from $1 on that nothing listens on
    local p=$1
    while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do p=$((p + 1)); done
    echo "$p"
}
# Runs the server until it exits (at most 10 s); its status in $status, its output in $work/run.out and .err.
run() {
    timeout 10 env "$@" >"$work/run.out" 2>"$work/run.err"
    status=$?
}
oneline() {  # $1: what the line must say
    [ "$status" -eq 1 ] || fail "$1: status $status, expected 1"
    [ "$(wc -l <"$work/run.err")" -eq 1 ] || fail "$1: not one line on standard error"
    grep -q "$1" "$work/run.err" || fail "expected '$1', got: $(cat "$work/run.err")"
}

nobody=$(free 23100)
run "$MAZE_SERVER" --port "$(free $((nobody + 1)))" --world "127.0.0.1:$nobody/t"
oneline "^maze-server: cannot reach the world's Redis at 127.0.0.1:$nobody: Connection refused\$"

run "$MAZE_SERVER" --port "$(free $((nobody + 1)))" --world "sentinel://127.0.0.1:$nobody,127.0.0.1:$nobody/m/t"
oneline "^maze-server: no sentinel named the master m (sentinel at 127.0.0.1:$nobody: Connection refused)\$"

secret='s3cret-Pw#1'
rport=$(free 23110)
redis-server --port "$rport" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" --requirepass "$secret" \
    >"$work/redis.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    [ "$(redis-cli -p "$rport" -a "$secret" --no-auth-warning ping 2>/dev/null)" = PONG ] && break
    sleep 0.1
done
rcli() { redis-cli -p "$rport" -a "$secret" --no-auth-warning "$@"; }
gport=$(free $((rport + 1)))

run "$MAZE_SERVER" --port "$gport" --world "127.0.0.1:$rport/t"
oneline "^maze-server: the world's Redis at 127.0.0.1:$rport answered: NOAUTH"
run MAZE_WORLD_PASSWORD=wrong "$MAZE_SERVER" --port "$gport" --world "127.0.0.1:$rport/t"
oneline "^maze-server: the world's Redis at 127.0.0.1:$rport answered: WRONGPASS"
grep -q wrong "$work/run.err" && fail "the wrong password is in the error line"

# A Redis that is no sentinel, taken for one: its password is the sentinels' own variable, and it does not
# know the question.
run MAZE_WORLD_SENTINEL_PASSWORD=wrong "$MAZE_SERVER" --port "$gport" --world "sentinel://127.0.0.1:$rport/m/t"
oneline "^maze-server: no sentinel named the master m (sentinel at 127.0.0.1:$rport: it answered: WRONGPASS"
grep -q wrong "$work/run.err" && fail "the wrong sentinel password is in the error line"
run MAZE_WORLD_SENTINEL_PASSWORD="$secret" "$MAZE_SERVER" --port "$gport" --world "sentinel://127.0.0.1:$rport/m/t"
oneline "^maze-server: no sentinel named the master m (sentinel at 127.0.0.1:$rport: it answered: ERR"
grep -q "$secret" "$work/run.err" && fail "the sentinel password is in the error line"

rcli set junk:campaign 'not a campaign' >/dev/null
run MAZE_WORLD_PASSWORD="$secret" "$MAZE_SERVER" --port "$gport" --world "127.0.0.1:$rport/junk"
oneline "^maze-server: the world's Redis at 127.0.0.1:$rport holds a junk:campaign that is not a campaign of this maze-server\$"

# The right password: the process joins, stores its campaign, and never writes the password.
MAZE_WORLD_PASSWORD="$secret" "$MAZE_SERVER" --port "$gport" --world "127.0.0.1:$rport/t" >"$work/server.out" 2>&1 &
server=$!
pids+=("$server")
for _ in $(seq 100); do grep -q "^World: joined" "$work/server.out" && break; sleep 0.1; done
grep -q "^World: joined on Redis at 127.0.0.1:$rport as process [0-9a-f]\{16\}\$" "$work/server.out" ||
    fail "the server did not join the world"
[ "$(rcli strlen t:campaign)" -gt 5000 ] || fail "no campaign stored under t:campaign"
curl -s "http://127.0.0.1:$gport/stats" | grep -qx '{"nrooms":7,"nonline":0,"nvisitors":0}' || fail "stats of a world of one"
kill "$server"
wait "$server" 2>/dev/null
grep -q "$secret" "$work/server.out" && fail "the password is in the log"

while read -r value; do
    run "$MAZE_SERVER" --world "$value"
    [ "$status" -eq 2 ] || fail "--world '$value': status $status, expected 2"
    head -n 1 "$work/run.err" | grep -q "^maze-server: --world takes HOST:PORT\[/NAME\]" || fail "--world '$value': no error line"
    grep -q '^usage: maze-server ' "$work/run.err" || fail "--world '$value': no usage"
done <<'CASES'
127.0.0.1
127.0.0.1:0
127.0.0.1:6379/
127.0.0.1:6379/a.b
CASES
run "$MAZE_SERVER" --world "sentinel://127.0.0.1:26379"
[ "$status" -eq 2 ] || fail "--world without the master's name: status $status, expected 2"
head -n 1 "$work/run.err" | grep -q "^maze-server: --world takes sentinel://HOST:PORT" || fail "no sentinel:// error line"
echo "PASS"
