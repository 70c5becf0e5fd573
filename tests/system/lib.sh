# Shared by the shell tests of the real binary: a scratch folder, the processes to stop on exit, a failure
# report with every captured output, and a poll for the stats reply.
: "${MAZE_SERVER:?MAZE_SERVER must name the server binary}"
PY=/usr/bin/python3
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*.out "$work"/*.err; do echo "--- $f"; cat "$f"; done; exit 1; }

# Polls until the stats reply comes (at most about ten seconds) and prints its body.
stats() {
    local url=${1:-http://127.0.0.1:50200/stats} body
    for _ in $(seq 100); do
        if body=$(curl -sg --max-time 2 "$url"); then echo "$body"; return 0; fi
        sleep 0.1
    done
    return 1
}
