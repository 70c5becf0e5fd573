#!/bin/bash
# maze-server --data stops cleanly: SIGTERM and SIGINT each end it with status 0 and one line, with the log
# folded into the file (no -wal left, or an empty one), and a server started on that file takes every pid
# acknowledged before. Under the sanitizers status 0 also means no leak at exit, with players still connected.
# A file whose tables are there without its whole campaign is refused at start, with status 1 and one line,
# and left byte for byte as it was.
set -u
. "$(dirname "$0")/lib.sh"
port=24510

# Starts the server on the database $1 in the background, its output in $work/$2.*, and waits (at most ten
# seconds) for it to answer. Its pid in $server.
start() {
    "$MAZE_SERVER" --port $port --data "$1" > "$work/$2.out" 2> "$work/$2.err" &
    server=$!
    pids=("$server")
    stats "http://127.0.0.1:$port/stats" > /dev/null || fail "$2: the server does not answer"
}

# Sends signal $1 to the server and waits for it to end, at most ten seconds; its exit status in $status.
stop() {
    # bash reports a job ended by a signal ("Killed") when it reaps it: not a failure here.
    {
        kill "-$1" "$server"
        for _ in $(seq 200); do kill -0 "$server" 2>/dev/null || break; sleep 0.05; done
    } 2>/dev/null
    kill -0 "$server" 2>/dev/null && fail "the server still runs ten seconds after SIG$1"
    wait "$server" 2>/dev/null
    status=$?
    pids=()
}

# Opens an upgraded connection for pid $2 on descriptor $1 and reads the 101 line; false when refused.
upgrade() {
    printf 'GET /?pid=%s HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' "$2" > "$work/upgrade"
    eval "exec $1<> /dev/tcp/127.0.0.1/$port" || return 1
    # In one write, as the server takes each read for a whole greeting (bash's printf writes line by line).
    cat "$work/upgrade" >&"$1"
    local line=
    IFS= read -r -t 10 line <&"$1"
    [ "$line" = $'HTTP/1.1 101 Switching Protocols\r' ]
}

# 1. The clean stop, by each signal.
for sig in TERM INT; do
    db=$work/$sig.db
    start "$db" "$sig-first"
    acked=()
    for n in $(seq 20); do
        body=$(curl -s --max-time 5 "http://127.0.0.1:$port/join?canijoinpls=$n")
        [[ $body =~ ^Hello,\ ([0-9]+)$ ]] || fail "SIG$sig: join: '$body'"
        acked+=("${BASH_REMATCH[1]}")
    done
    # Two players still connected when the signal comes.
    upgrade 5 "${acked[0]}" || fail "SIG$sig: upgrade before the stop refused"
    upgrade 6 "${acked[1]}" || fail "SIG$sig: upgrade before the stop refused"
    stop "$sig"
    exec 5<&- 6<&-
    [ "$status" -eq 0 ] || fail "SIG$sig: status $status, expected 0"
    [ "$(grep -c '^Got SIG' "$work/$sig-first.out")" -eq 1 ] || fail "SIG$sig: not one closing line"
    [ "$(tail -n 1 "$work/$sig-first.out")" = "Got SIG$sig: every player is stored and the database is closed. Exiting." ] ||
        fail "SIG$sig: last line: $(tail -n 1 "$work/$sig-first.out")"
    [ -s "$db-wal" ] && fail "SIG$sig: a -wal of $(stat -c %s "$db-wal") bytes is left"
    [ -e "$db-shm" ] && fail "SIG$sig: the -shm is left"

    start "$db" "$sig-again"
    for pid in "${acked[@]}"; do
        upgrade 5 "$pid" || fail "SIG$sig: acknowledged pid $pid refused after the stop"
        exec 5<&-
    done
    stop TERM
    [ "$status" -eq 0 ] || fail "SIG$sig: the second stop: status $status"
done

# 2. A file with the tables but not the whole campaign: the one a server made, stopped, then cut by hand.
start "$work/made.db" made
stop TERM
while IFS='|' read -r name sql error; do
    mkdir "$work/$name"
    db=$work/$name/game.db
    cp "$work/made.db" "$db"
    "$PY" -c 'import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute(sys.argv[2]); c.commit(); c.close()' \
        "$db" "$sql" || fail "$name: cannot prepare the file"
    cp -p "$db" "$work/$name.before"
    ls -A "$work/$name" > "$work/$name.ls"
    timeout 30 "$MAZE_SERVER" --port $port --data "$db" > "$work/$name.out" 2> "$work/$name.err"
    status=$?
    [ "$status" -eq 1 ] || fail "$name: status $status, expected 1"
    cmp -s "$work/$name.err" <(printf 'maze-server: %s: %s\n' "$db" "$error") || fail "$name: stderr $(cat "$work/$name.err")"
    [ -s "$work/$name.out" ] && fail "$name: wrote to stdout"
    cmp -s "$db" "$work/$name.before" || fail "$name: the file changed"
    cmp -s <(ls -A "$work/$name") "$work/$name.ls" || fail "$name: files appeared beside it: $(ls -A "$work/$name")"
done <<'CASES'
nocampaign|DELETE FROM rooms|the stored campaign is missing
partial|DELETE FROM rooms WHERE level >= 3|the stored campaign has other maze sizes than this maze-server's
CASES
echo "PASS"
