#!/bin/bash
# maze-server --data at start-up: a new file and the same file again start the game; a file that is not a
# database, another program's database, a newer schema, a path that cannot be created or written and a
# file held by a running server are each refused with one line on stderr and status 1, and left as they were.
set -u
. "$(dirname "$0")/lib.sh"
port=50300
url=http://127.0.0.1:$port/stats

# True once the server answers, false as soon as it has ended; a server that neither answers nor ends
# within ten seconds counts as up, and what follows finds out.
up() {
    for _ in $(seq 100); do
        curl -s --max-time 2 "http://127.0.0.1:$port/stats" > /dev/null && return 0
        kill -0 "$server" 2>/dev/null || return 1
        sleep 0.1
    done
}

# Starts the server on $1 in the background; its pid in $server. The port lies in the range the kernel hands
# out to outgoing connections, so a busy machine may hold it for a moment: try again then.
run() {
    for _ in $(seq 50); do
        "$MAZE_SERVER" --port "$port" --data "$1" > "$work/run.out" 2> "$work/run.err" &
        server=$!
        up && break
        wait "$server"
        grep -q "Couldn't create listener" "$work/run.out" || break
        sleep 0.2
    done
    pids+=("$server")
}
stop() { kill -9 "$server"; wait "$server" 2>/dev/null; }

# 1. A new file, then the same file again after a kill.
run "$work/game.db"
body=$(stats "$url") || fail "no stats reply with a new file"
[ "$body" = '{"nrooms":7,"nonline":0,"nvisitors":0}' ] || fail "stats with a new file: $body"
[ -s "$work/game.db" ] || fail "no database written"
stop
run "$work/game.db"
body=$(stats "$url") || fail "no stats reply with the existing file"
[ "$body" = '{"nrooms":7,"nonline":0,"nvisitors":0}' ] || fail "stats with the existing file: $body"

# 2. The same file while that server runs.
"$MAZE_SERVER" --port $((port + 1)) --data "$work/game.db" > "$work/second.out" 2> "$work/second.err"
status=$?
[ "$status" -eq 1 ] || fail "a second server on the same file: status $status, expected 1"
cmp -s "$work/second.err" <(printf 'maze-server: %s: in use by another process\n' "$work/game.db") ||
    fail "a second server on the same file: $(cat "$work/second.err")"
kill -0 "$server" || fail "the first server ended"
stop

# 3. Files that are refused. Each case: a name, how to make the file, the error after "maze-server: PATH: ".
cases=$(mktemp -d)
chmod 755 "$cases"  # the unprivileged cases below must reach it
mk_text() { printf 'players: 3\n' > "$1"; }
mk_other() { "$PY" -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute("CREATE TABLE notes (body)"); c.commit()' "$1"; }
mk_newer() {
    "$PY" -c 'import sqlite3, sys
c = sqlite3.connect(sys.argv[1])
c.execute("PRAGMA application_id = %d" % 0x4D415A45)
c.execute("PRAGMA user_version = 2")
c.execute("CREATE TABLE later (x)")
c.commit()' "$1"
}
while IFS='|' read -r name make path error; do
    dir="$cases/$name"
    mkdir -p "$dir"
    target="$dir/$path"
    [ "$make" = none ] || "mk_$make" "$target"
    [ -e "$target" ] && cp -p "$target" "$cases/$name.before"
    ls -A "$dir" > "$cases/$name.ls"
    timeout 30 "$MAZE_SERVER" --port "$port" --data "$target" > "$work/refused.out" 2> "$work/refused.err"
    status=$?
    [ "$status" -eq 1 ] || fail "$name: status $status, expected 1"
    cmp -s "$work/refused.err" <(printf 'maze-server: %s: %s\n' "$target" "$error") ||
        fail "$name: stderr $(cat "$work/refused.err")"
    [ -s "$work/refused.out" ] && fail "$name: wrote to stdout"
    if [ -e "$cases/$name.before" ]; then cmp -s "$target" "$cases/$name.before" || fail "$name: the file changed"; fi
    cmp -s <(ls -A "$dir") "$cases/$name.ls" || fail "$name: files appeared beside it: $(ls -A "$dir")"
done <<'CASES'
text|text|notes.txt|not an SQLite database
other|other|other.db|another program's SQLite database (application id 0), not a maze-server one
newer|newer|newer.db|schema version 2 is newer than this maze-server's (1): run a newer maze-server
nofolder|none|missing/game.db|cannot be created or opened: No such file or directory
CASES

# 4. Paths it may not write. Root may write anywhere, so those cases run as nobody when the test is root.
asuser=()
[ "$(id -u)" -eq 0 ] && asuser=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
mkdir -m 777 "$cases/readonlyfile"
cp "$work/game.db" "$cases/readonlyfile/game.db"
chmod 444 "$cases/readonlyfile/game.db"
mkdir -m 555 "$cases/readonlyfolder"
while IFS='|' read -r name path error; do
    target="$cases/$name/$path"
    [ -e "$target" ] && cp -p "$target" "$cases/$name.before"
    ls -A "$cases/$name" > "$cases/$name.ls"
    timeout 30 "${asuser[@]}" "$MAZE_SERVER" --port "$port" --data "$target" > "$work/refused.out" 2> "$work/refused.err"
    status=$?
    [ "$status" -eq 1 ] || fail "$name: status $status, expected 1"
    cmp -s "$work/refused.err" <(printf 'maze-server: %s: %s\n' "$target" "$error") ||
        fail "$name: stderr $(cat "$work/refused.err")"
    if [ -e "$cases/$name.before" ]; then cmp -s "$target" "$cases/$name.before" || fail "$name: the file changed"; fi
    cmp -s <(ls -A "$cases/$name") "$cases/$name.ls" || fail "$name: files appeared beside it"
done <<'CASES'
readonlyfile|game.db|cannot be written: Permission denied
readonlyfolder|game.db|cannot be written: its folder takes no new files (Permission denied)
CASES
rm -rf "$cases"
echo "PASS"
