#!/bin/bash
# Two maze-server --data started at the same moment on one file, again and again: on a new path, on the file
# a killed server left (its -wal beside it) and on the file a stopped server left (no -wal). Each time exactly
# one of them runs and the other exits with status 1 and its one line; every pid the one that ran
# acknowledged upgrades on the next start, after a SIGKILL as after a SIGTERM.
set -u
. "$(dirname "$0")/lib.sh"
rounds=${RACE_ROUNDS:-30}
ports=("$MAZE_PORT_BASE" $((MAZE_PORT_BASE + 1)))

# Starts two servers on the database $1 at once and waits (at most ten seconds) for one of them to end. That
# one must have been refused with its line, the other must answer. The one that runs: $server on $sport.
race() {
    local db=$1 i first=-1 status
    local -a racer=()
    for i in 0 1; do
        "$MAZE_SERVER" --port "${ports[i]}" --data "$db" > "$work/racer$i.out" 2> "$work/racer$i.err" &
        racer[i]=$!
    done
    pids=("${racer[@]}")
    for _ in $(seq 200); do
        for i in 0 1; do kill -0 "${racer[i]}" 2>/dev/null || { first=$i; break 2; }; done
        sleep 0.05
    done
    [ "$first" -ge 0 ] || fail "$2: both servers on one file still run after ten seconds"
    wait "${racer[first]}"
    status=$?
    server=${racer[1 - first]}
    sport=${ports[1 - first]}
    pids=("$server")
    [ "$status" -eq 1 ] || fail "$2: the server that ended has status $status, expected 1"
    cmp -s "$work/racer$first.err" <(printf 'maze-server: %s: in use by another process\n' "$db") ||
        fail "$2: the server that ended said: $(cat "$work/racer$first.err")"
    [ -s "$work/racer$first.out" ] && fail "$2: the refused server wrote to stdout"
    for _ in $(seq 100); do
        curl -s --max-time 2 "http://127.0.0.1:$sport/stats" > /dev/null && return 0
        kill -0 "$server" 2>/dev/null || fail "$2: the other server ended too"
        sleep 0.05
    done
    fail "$2: the server that runs does not answer"
}

# Joins $1 players on the running server; their pids are added to $acked.
join() {
    local body
    for n in $(seq "$1"); do
        # A pid is the number and 16 random bits: over the rounds a draw can meet a pid joined before, which
        # the server refuses with "Error creating player". A client draws again, and so does this one.
        for _ in 1 2 3; do
            body=$(curl -s --max-time 5 "http://127.0.0.1:$sport/join?canijoinpls=$n")
            [ "$body" = "Error creating player" ] || break
        done
        [[ $body =~ ^Hello,\ ([0-9]+)$ ]] || fail "join: '$body'"
        acked+=("${BASH_REMATCH[1]}")
    done
}

# Every pid in $acked upgrades on the running server: "101 Switching Protocols", not a close.
upgrades() {
    local pid line
    for pid in "${acked[@]}"; do
        # In one write, as the server takes each read for a whole greeting (bash's printf writes line by line).
        printf 'GET /?pid=%s HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' "$pid" > "$work/upgrade"
        exec 3<> "/dev/tcp/127.0.0.1/$sport" || fail "$1: cannot connect"
        cat "$work/upgrade" >&3
        line=
        IFS= read -r -t 10 line <&3
        exec 3<&-
        [ "$line" = $'HTTP/1.1 101 Switching Protocols\r' ] || fail "$1: acknowledged pid $pid refused: '$line'"
    done
}

# Ends the running server with signal $1 and waits for it, at most ten seconds.
stop() {
    # bash reports a job ended by a signal ("Killed") when it reaps it: not a failure here.
    {
        kill "-$1" "$server"
        for _ in $(seq 200); do kill -0 "$server" 2>/dev/null || break; sleep 0.05; done
    } 2>/dev/null
    kill -0 "$server" 2>/dev/null && fail "the server is still running ten seconds after SIG$1"
    wait "$server" 2>/dev/null
    status=$?
    pids=()
}

for round in $(seq "$rounds"); do
    db=$work/game$round.db
    acked=()
    race "$db" "round $round, new path"
    join 2
    stop KILL
    race "$db" "round $round, the file of a killed server"
    upgrades "round $round, after SIGKILL"
    join 2
    stop TERM
    [ "$status" -eq 0 ] || fail "round $round: status $status after SIGTERM"
    [ -s "$db-wal" ] && fail "round $round: a -wal of $(stat -c %s "$db-wal") bytes after SIGTERM"
    race "$db" "round $round, the file of a stopped server"
    upgrades "round $round, after SIGTERM"
    stop KILL
    rm -f "$db" "$db"-*
done
echo "PASS: $rounds rounds of three races each, one server ran every time"
