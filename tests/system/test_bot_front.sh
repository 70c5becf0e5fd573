#!/usr/bin/env bash
# maze-bot through the nginx front, with the page's requests: the front's paths reach the server (the join's
# number comes back in the pid's low 16 bits, the upgrade carries it again), play and load work through it,
# and with --rejoin the bots of a server killed mid-run join again once it is back on its port, finish their
# levels and are counted. Also the bot's errors for a bad --front and for a front with no server behind it.
set -u
. "$(dirname "$0")/lib.sh"
: "${MAZE_BOT:?path of maze-bot}" "${MAZE_SOURCE_DIR:?source folder}"
command -v nginx >/dev/null || fail "nginx is not installed; run scripts/setup.sh test"

# Bad arguments: this error line, a usage hint, status 2.
while IFS='|' read -r args want; do
    # shellcheck disable=SC2086
    timeout 10 "$MAZE_BOT" $args >/dev/null 2>"$work/args.err"
    rc=$?
    [ "$rc" = 2 ] || fail "'$args': status $rc, want 2"
    [ "$(head -1 "$work/args.err")" = "maze-bot: $want" ] && [ "$(wc -l <"$work/args.err")" = 2 ] ||
        fail "'$args': $(cat "$work/args.err")"
done <<'ARGS'
play --front 127.0.0.1|--front needs HOST:PORT with a PORT from 1 to 65535 (IPv6: [ADDRESS]:PORT), got '127.0.0.1'
load --front 127.0.0.1:0|--front needs HOST:PORT with a PORT from 1 to 65535 (IPv6: [ADDRESS]:PORT), got '127.0.0.1:0'
play --front ::1:8080|--front needs HOST:PORT with a PORT from 1 to 65535 (IPv6: [ADDRESS]:PORT), got '::1:8080'
play --front|--front needs a value
play --front 127.0.0.1:8080 --host 127.0.0.1|--front goes instead of --host and --port, not with them
load --port 50200 --front 127.0.0.1:8080|--front goes instead of --host and --port, not with them
play --rejoin --idle|unknown option '--idle' for play
ARGS

# The mazes the bots play here, made from a campaign of the server's own: every cell of the first room is
# its exit, so a bot that starts there finishes the level two ticks later without a step (a player spawned
# in the exit is sent back to its spawn, the exit again), and the second room has no exit, so no bot ever
# finishes it. What is tested here is the way through the front and the counting across a restart, not the
# solving: the bot solves a real maze in test_bot_play.sh.
start campaign --data "$work/campaign.db" || fail "the server did not start on a new file"
stop "$server"
"$PY" - "$work/campaign.db" <<'PY' || fail "could not write the campaign"
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
CELL_EXIT = 16
db.execute("UPDATE rooms SET cells = ? WHERE level = 0", (bytes([CELL_EXIT]) * 100,))
(cells,) = db.execute("SELECT cells FROM rooms WHERE level = 1").fetchone()
db.execute("UPDATE rooms SET cells = ? WHERE level = 1", (bytes(c & ~CELL_EXIT for c in cells),))
db.commit()
db.close()
PY

# Each server starts on a copy of that campaign with no player in it: a server started again does not
# know the bots of the one before.
started=0
startserver() {
    started=$((started + 1))
    cp "$work/campaign.db" "$work/game$started.db"
    start "server$started" --data "$work/game$started.db" || fail "the server did not start"
}
# Polls the server's own stats until it has had n WebSocket visitors.
visitors() {
    has() { [ "$(stats | grep -o '"nvisitors":[0-9]*')" = "\"nvisitors\":$1" ]; }
    within 60 has "$1" || fail "the server never had $1 visitors: $(stats)"
}

# The front, on this test's second port; the configuration sends everything to the server on its first.
front=127.0.0.1:$((port + 1))
run="$work/front"
"$MAZE_SOURCE_DIR/deploy/nginx/render.sh" --backends "127.0.0.1:$port" "$run" "$((port + 1))" || fail "render.sh failed"
nginx -p "$run" -c "$run/nginx.conf" -e stderr -g 'daemon off;' 2>"$work/nginx.err" &
nginx=$!
pids+=("$nginx")
frontup() { listening "$((port + 1))" || ! kill -0 "$nginx" 2>/dev/null; }
within 20 frontup
kill -0 "$nginx" 2>/dev/null && listening "$((port + 1))" || fail "nginx did not start"

# The front is up, the server is not: the join gets the front's 502.
timeout 30 "$MAZE_BOT" play --front "$front" >"$work/noserver.out" 2>"$work/noserver.err"
rc=$?
[ "$rc" = 1 ] || fail "no server behind the front: status $rc, want 1"
want="maze-bot: join refused: join refused by $front (\"HTTP/1.1 502 Bad Gateway\" instead of \"Hello, <pid>\");"
want+=" is maze-server running behind it? (1 of 1 bots)"
[ "$(cat "$work/noserver.err")" = "$want" ] ||
    fail "no server behind the front: $(cat "$work/noserver.err")"

startserver

# Play through the front; without --rejoin the summary is what it always was.
timeout 60 "$MAZE_BOT" play --front "$front" --bots 2 --levels 1 --timeout 30 --json \
    >"$work/play.out" 2>"$work/play.err"
rc=$?
[ "$rc" = 0 ] || fail "play through the front: status $rc"
grep -q '"finished":2,"failed":0,"next_level_seen":2,"per_level":\[' "$work/play.out" ||
    fail "play through the front: summary"
for n in 0 1; do
    grep -q "\"GET /join?canijoinpls=$n HTTP/1.1\" 200 " "$run/access.log" ||
        fail "no join of bot $n in the front's log"
    line=$(grep -E "\"GET /ws\?pid=[0-9]+&n=$n HTTP/1.1\" 101 " "$run/access.log") ||
        fail "no upgrade of bot $n in the front's log"
    pid=$(echo "$line" | sed -E 's/.*pid=([0-9]+)&.*/\1/')
    [ $((pid % 65536)) = "$n" ] || fail "bot $n has pid $pid: the join's number did not reach the server"
done

# Load through the front.
timeout 60 "$MAZE_BOT" load --front "$front" --bots 3 --seconds 1 --ramp 0 --json \
    >"$work/load.out" 2>"$work/load.err"
rc=$?
[ "$rc" = 0 ] || fail "load through the front: status $rc"
grep -q '"connected":3,"failed":0,' "$work/load.out" || fail "load through the front: summary"

# --rejoin: kill the server once the bot has finished a level, start it again on its port. The new process
# does not know the pid: the bot joins again, starts over at its first level, and finishes two levels in
# all, counted across the rejoin. The server's own log is buffered, so the bot's progress line says when: it
# writes one to a terminal only, hence script(1).
stop "$server" KILL
startserver
cmd=$(printf '%q ' "$MAZE_BOT" play --front "$front" --bots 1 --levels 2 --timeout 30 --rejoin --json)
script -qefc "exec $cmd >$(printf '%q' "$work/rejoin.out")" "$work/rejoin.err" </dev/null >/dev/null &
bot=$!
pids+=("$bot")
leveldone() { grep -qE ', [1-9][0-9]* levels done' "$work/rejoin.err" 2>/dev/null || ! kill -0 "$bot" 2>/dev/null; }
within 60 leveldone
grep -qE '1/1 connected, 1 playing, 1 levels done, 0 finished' "$work/rejoin.err" || fail "play --rejoin: no level done"
stop "$server" KILL
# The server comes back once the bot's progress line counts the lost session: the level after the rejoin
# takes less than the half second between two progress lines.
rejoining() { grep -q ', 1 rejoins' "$work/rejoin.err" || ! kill -0 "$bot" 2>/dev/null; }
within 30 rejoining
grep -q ', 1 rejoins' "$work/rejoin.err" || fail "play --rejoin: progress line"
startserver
wait "$bot"
rc=$?
[ "$rc" = 0 ] || fail "play --rejoin across a restart: status $rc"
want='"finished":1,"failed":0,"next_level_seen":1,"rejoins":1,"outage_max_ms":[0-9.]*,"restarts":0,'
want+='"joined_anew":1,"levels_abandoned":1,"pids":{"[0-9]*":1},"per_level":\[{"level":1,"finished":1,.*{"level":2,"finished":1,'
grep -q "$want" "$work/rejoin.out" || fail "play --rejoin: summary"
visitors 1

# The same for load: the three bots come back to the new process and none counts as failed. Stopped by
# Ctrl-C, as an operator would; the bot reports what it reached.
stop "$server" KILL
startserver
"$MAZE_BOT" load --front "$front" --bots 3 --seconds 300 --ramp 0 --rejoin --json >"$work/loadrejoin.out" \
    2>"$work/loadrejoin.err" &
bot=$!
pids+=("$bot")
visitors 3
stop "$server" KILL
startserver
visitors 3
kill -INT "$bot"
wait "$bot"
rc=$?
[ "$rc" = 0 ] || fail "load --rejoin across a restart: status $rc"
grep -q '"connected":3,"failed":0,.*,"rejoins":3,"outage_max_ms":[0-9.]*,"restarts":0,"joined_anew":3,.*"failures":{}}' "$work/loadrejoin.out" ||
    fail "load --rejoin: summary"
echo PASS
