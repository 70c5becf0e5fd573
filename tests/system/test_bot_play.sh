#!/usr/bin/env bash
# Three bots play the first level against the real server: each solves the 10x10 maze on two laps, gets "w",
# starts level 2 and receives a view message there. Also the bot's own failure paths: bad arguments (status
# 2) and a server that is not there (status 1), each with a one-line error.
set -uo pipefail
: "${MAZE_SERVER:?path of maze-server}" "${MAZE_BOT:?path of maze-bot}"
work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Nothing listens yet: unreachable, said in one line.
timeout 30 "$MAZE_BOT" play --bots 2 >"$work/out" 2>"$work/err"
rc=$?
[ "$rc" = 1 ] || fail "unreachable server: status $rc, want 1"
[ "$(wc -l <"$work/err")" = 1 ] && grep -q "cannot connect to 127.0.0.1:50200" "$work/err" ||
  fail "unreachable server: $(cat "$work/err")"

# Bad arguments: one error line, a usage hint, status 2.
while read -r args; do
  # shellcheck disable=SC2086
  timeout 10 "$MAZE_BOT" $args >/dev/null 2>"$work/err"
  rc=$?
  [ "$rc" = 2 ] || fail "'$args': status $rc, want 2"
  [ "$(wc -l <"$work/err")" = 2 ] && grep -q "^maze-bot: " "$work/err" && grep -q "maze-bot --help" "$work/err" ||
    fail "'$args': $(cat "$work/err")"
done <<'ARGS'
fly
play --bots 0
play --levels 8
play --timeout
load --levels 2
play --bots 2 --pid 5
load --pid 5
ARGS

"$MAZE_SERVER" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/50200) 2>/dev/null && break
  sleep 0.1
done

# A 10x10 level takes each bot well under a minute; the per-level bound keeps a stuck bot from hanging.
timeout 400 "$MAZE_BOT" play --bots 3 --levels 1 --timeout 300 --json >"$work/out" 2>"$work/err"
rc=$?
cat "$work/out" "$work/err"
[ "$rc" = 0 ] || fail "play: status $rc"
grep -q '"finished":3,"failed":0,"next_level_seen":3,' "$work/out" || fail "play: summary"
grep -q '"per_level":\[{"level":1,"finished":3,' "$work/out" || fail "play: level 1"
# The server saw three levels finished: each "w" is followed by a level change.
[ "$(grep -c '^Levelup' "$work/server.log")" -ge 6 ] || fail "server log: fewer level changes than expected"
echo PASS
