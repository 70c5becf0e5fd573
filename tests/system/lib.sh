# Shared by the shell tests of the real binary: a scratch folder, this test's ports, starting and stopping
# the processes it runs (every one is stopped and waited for on exit), waits with a bound, and a failure
# report with every captured output.
: "${MAZE_SERVER:?MAZE_SERVER must name the server binary}"
: "${MAZE_PORT_BASE:?MAZE_PORT_BASE must name the first of the ten ports of this test (CTest sets it)}"
PY=/usr/bin/python3
# This test's ports: port is the game server's; the others are port + 1 to port + 9.
port=$MAZE_PORT_BASE
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
# The end of each output is enough: a server's log has a line for every frame it reads.
fail() {
    echo "FAIL: $*"
    for f in "$work"/*.out "$work"/*.err; do [ -e "$f" ] && { echo "--- $f (last 40 lines)"; tail -n 40 "$f"; }; done
    exit 1
}

# Runs "$@" every tenth of a second until it succeeds (status 0), for at most $1 seconds (status 1 then).
within() {
    local seconds=$1 n
    shift
    for ((n = 0; n < seconds * 10; n++)); do
        "$@" && return 0
        sleep 0.1
    done
    "$@"
}

# True when something accepts connections on 127.0.0.1:$1.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Polls until the stats reply comes (at most about ten seconds) and prints its body.
stats() {
    local url=${1:-http://127.0.0.1:$port/stats} body
    for _ in $(seq 100); do
        if body=$(curl -sg --max-time 2 "$url"); then echo "$body"; return 0; fi
        sleep 0.1
    done
    return 1
}

# start NAME [ARGS...]: the server on $port with ARGS in the background, its output in $work/NAME.out and
# $work/NAME.err, its pid in $server. Returns once it listens (status 0) or has ended (status 1); one that
# does neither within twenty seconds fails the test.
start() {
    local name=$1 n
    shift
    "$MAZE_SERVER" --port "$port" "$@" >"$work/$name.out" 2>"$work/$name.err" &
    server=$!
    pids+=("$server")
    for ((n = 0; n < 200; n++)); do
        listening "$port" && return 0
        kill -0 "$server" 2>/dev/null || { wait "$server"; return 1; }
        sleep 0.1
    done
    fail "$name: the server neither listens on port $port nor ends"
}

# stop PID [SIGNAL]: ends the process (SIGTERM unless told) and waits for it, so that its port is free.
stop() {
    local pid=$1 keep=() p
    kill "-${2:-TERM}" "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    for p in "${pids[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
    pids=("${keep[@]+"${keep[@]}"}")
}
