#!/usr/bin/env bash
# Three bots play the first level against the real server: each solves the 10x10 maze on two laps, gets "w",
# starts level 2 and receives a view message there. Also the bot's own failure paths: bad arguments (status
# 2) and a server that is not there (status 1), each with a one-line error.
set -uo pipefail
. "$(dirname "$0")/lib.sh"
: "${MAZE_BOT:?path of maze-bot}"

# Nothing listens yet: unreachable, said in one line. On the default port too, in a network of its own
# (unshare: as root, or else in a user namespace of its own), where nothing of anyone else's listens.
unreachable() {
  local where=$1
  shift
  timeout 30 "$@" >"$work/unreachable.out" 2>"$work/unreachable.err"
  rc=$?
  [ "$rc" = 1 ] || fail "unreachable server: status $rc, want 1"
  [ "$(wc -l <"$work/unreachable.err")" = 1 ] && grep -q "cannot connect to $where" "$work/unreachable.err" ||
    fail "unreachable server: $(cat "$work/unreachable.err")"
}
if unshare -n true 2>/dev/null; then
  unreachable 127.0.0.1:50200 unshare -n "$MAZE_BOT" play --bots 2
elif unshare -rn true 2>/dev/null; then
  unreachable 127.0.0.1:50200 unshare -rn "$MAZE_BOT" play --bots 2
else
  echo "no network namespace to be had: the default port is not tried"
fi
unreachable "127.0.0.1:$port" "$MAZE_BOT" play --port "$port" --bots 2

# Bad arguments: one error line, a usage hint, status 2.
while read -r args; do
  # shellcheck disable=SC2086
  timeout 10 "$MAZE_BOT" $args >/dev/null 2>"$work/args.err"
  rc=$?
  [ "$rc" = 2 ] || fail "'$args': status $rc, want 2"
  [ "$(wc -l <"$work/args.err")" = 2 ] && grep -q "^maze-bot: " "$work/args.err" && grep -q "maze-bot --help" "$work/args.err" ||
    fail "'$args': $(cat "$work/args.err")"
done <<'ARGS'
fly
play --bots 0
play --levels 8
play --timeout
load --levels 2
play --bots 2 --pid 5
load --pid 5
ARGS

# The tools' messages say what failed and why, each as an operator reads it.
"$MAZE_BOT" load --pids /nonexistent >/dev/null 2>"$work/pids.err"
[ "$(head -n 1 "$work/pids.err")" = "maze-bot: --pids: cannot read '/nonexistent': No such file or directory" ] ||
  fail "--pids of a missing file: $(cat "$work/pids.err")"
"$MAZE_BUILD_DIR/join-flood" --port "$port" --seconds 1 >"$work/flood.out" 2>&1 && fail "join-flood without a server succeeded"
# Byte for byte but for the time it took, a measure (a loaded machine takes a hundredth of a second or more).
[ "$(sed -E 's/ in [0-9]+\.[0-9]{2} s: / in T s: /' "$work/flood.out")" = "0 joins answered in T s: 0 joins/s; 64 failed (connect to 127.0.0.1:$port: Connection refused: is a server listening there?)" ] ||
  fail "join-flood without a server: $(cat "$work/flood.out")"

start server || fail "the server did not start"

# A level that cannot be done in half a second: the bound as it was given.
timeout 30 "$MAZE_BOT" play --port "$port" --bots 1 --levels 1 --timeout 0.5 >"$work/short.out" 2>&1 &&
  fail "a level finished within half a second"
grep -q "level 1 not finished within 0.5 s" "$work/short.out" || fail "the level's timeout: $(cat "$work/short.out")"

# The one test that plays a real maze from the first cell to the exit, twice, as a player would: the bots
# explore at the players' speed, so this takes most of a minute. The per-level bound keeps a stuck bot from
# hanging.
timeout 100 "$MAZE_BOT" play --port "$port" --bots 3 --levels 1 --timeout 90 --json >"$work/play.out" 2>"$work/play.err"
rc=$?
cat "$work/play.out" "$work/play.err"
[ "$rc" = 0 ] || fail "play: status $rc"
grep -q '"finished":3,"failed":0,"next_level_seen":3,' "$work/play.out" || fail "play: summary"
grep -q '"per_level":\[{"level":1,"finished":3,' "$work/play.out" || fail "play: level 1"
# The server saw three levels finished: each "w" is followed by a level change.
[ "$(grep -c '^Levelup' "$work/server.out")" -ge 6 ] || fail "server log: fewer level changes than expected"
echo PASS
