#!/usr/bin/env bash
# The server with nginx in front of it, both in the foreground; Ctrl-C stops both. `make play` builds the
# release server first. The logs go to build/play/ (the server writes a line for every frame it reads).
set -euo pipefail
cd "$(dirname "$0")/.."

port=8080
if [ $# -ne 0 ]; then
  echo "play.sh: takes no arguments" >&2
  echo "usage: make play   (or scripts/play.sh after make build)" >&2
  exit 2
fi
server=build/maze-server
[ -x "$server" ] || { echo "play.sh: $server is missing; run make build first" >&2; exit 1; }
command -v nginx >/dev/null || { echo "play.sh: nginx is not installed; run scripts/setup.sh test" >&2; exit 1; }

run=build/play
deploy/nginx/render.sh "$run" "$port"
nginx -t -q -p "$PWD/$run" -c "$PWD/$run/nginx.conf" -e stderr

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

# The players and the campaign live in this file across runs; remove it (and its -wal) to start afresh.
"$server" --data "$run/maze.db" >"$run/server.log" 2>&1 &
pids+=($!)
nginx -p "$PWD/$run" -c "$PWD/$run/nginx.conf" -e stderr -g 'daemon off;' 2>"$run/nginx.log" &
pids+=($!)

echo "Open http://127.0.0.1:$port/ to play   (Ctrl-C stops; logs in $run/)"
# Whichever ends first takes the other with it.
set +e
wait -n
status=$?
echo "play.sh: a process ended (status $status); stopping" >&2
exit "$status"
