#!/usr/bin/env bash
# The world's fault matrix (make chaos): hosts in network namespaces of their own, a Redis master with two
# replicas and three sentinels, two game processes and a client host; each row one fault, run once with each
# --world-replicas value. Prints per row the acknowledged joins and levels lost, the milliseconds in which a
# player was served by two processes, how long joins were refused, and how long the world stayed split
# (tests/system/chaos.py says how each is counted). Needs root (namespaces) and the release build.
#   scripts/chaos.sh [--rows "pause cut partition kill flush"] [--replicas "1 0"] [--no-delay] [--keep]
#                    [--min-replicas-to-write N [--min-replicas-max-lag S]]   (the masters refuse writes with
#                    fewer replicas: what the guide suggests beside --world-replicas 0)
set -euo pipefail
cd "$(dirname "$0")/.."
server=build/maze-server
[ -x "$server" ] || { echo "chaos.sh: $server is missing; run make build first" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "chaos.sh: the hosts are network namespaces, which only root may make" >&2; exit 1; }
# Debian's python, which has python3-websockets.
exec /usr/bin/python3 tests/system/chaos.py --server "$server" "$@"
