#!/usr/bin/env bash
# Memory that comes back: cycles of idle connections (maze-bot load --idle: joined and upgraded, never
# started) opened and all closed again, against the release server. After each cycle, once the server has
# torn every connection down, one line: the players it holds (every join makes one, and they are kept), its
# resident memory and, where gdb may attach to it, malloc's own figures (malloc_stats): the heap in use and
# the free heap malloc keeps (up to KEPT_HEAP, server/startup.cpp). The players' records grow by design;
# what the connections took must come back to the kept heap and stay within it.
#
# Environment: MAZE_BUILD_DIR (default build), BENCH_MEMORY_CYCLES (default 50), BENCH_MEMORY_BOTS
# (default 5000), BENCH_MEMORY_PORT (default 24520), BENCH_MEMORY_DATA (set to 1: the server runs with
# --data on a scratch file).
set -euo pipefail
. "$(dirname "$0")/benchlib.sh"
bench_open bench-memory "$@"
cycles=${BENCH_MEMORY_CYCLES:-50}
bots=${BENCH_MEMORY_BOTS:-5000}
port=${BENCH_MEMORY_PORT:-24520}
bench_built bench-memory build "$build/maze-server" "$build/maze-bot"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ "$bots" -gt $(($(ulimit -n) - 64)) ]; then
  echo "bench-memory: $bots bots need more than the open-files limit of $(ulimit -n)" >&2
  exit 1
fi
scratch=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# The stats reply's field $1, empty when the server does not answer.
stat() {
  local reply
  reply=$( (exec 3<>"/dev/tcp/127.0.0.1/$port" && printf 'GET /stats HTTP/1.1\r\n\r\n' >&3 && timeout 2 cat <&3) \
    2>/dev/null || true)
  sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p" <<<"$reply"
}
mib() { awk -v f="$1:" '$1 == f {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }
# "in-use kept" in MiB from malloc_stats, which the server prints on its standard error when gdb calls it.
heap() {
  : > "$scratch/err"
  # gdb may end with an error on detaching in a container; the figures are printed by then.
  gdb -p "$pid" -batch -ex 'call (void) malloc_stats()' > /dev/null 2>&1 || true
  awk '/^Total/ {t = 1} t && /system bytes/ {s = $NF} t && /in use bytes/ {u = $NF}
       END {if (s) printf "%.1f %.1f", u / 1048576, (s - u) / 1048576; else print "- -"}' "$scratch/err"
}
line() { printf '%6s %9s %10s %10s %10s\n' "$1" "$2" "$(mib VmRSS)" $(heap); }

args=(--port "$port")
[ -n "${BENCH_MEMORY_DATA:-}" ] && args+=(--data "$scratch/game.db")
"$build/maze-server" "${args[@]}" > /dev/null 2>> "$scratch/err" &
pid=$!
for _ in $(seq 100); do [ -n "$(stat nrooms)" ] && break; sleep 0.1; done
[ -n "$(stat nrooms)" ] || { echo "bench-memory: the server does not answer on port $port" >&2; exit 1; }

echo "memory: $cycles cycles of $bots idle connections opened and closed; port $port${BENCH_MEMORY_DATA:+, --data}"
echo "(MiB; heap in use and free heap kept by malloc after each cycle, from malloc_stats through gdb)"
printf '%6s %9s %10s %10s %10s\n' cycle visitors RSS "heap used" "heap kept"
line 0 0
for cycle in $(seq "$cycles"); do
  "$build/maze-bot" load --port "$port" --bots "$bots" --idle --seconds 1 --ramp 2 > /dev/null 2>&1 || true
  # Every connection torn down: only the stats request itself is online.
  for _ in $(seq 300); do [ "$(stat nonline)" = 0 ] && break; sleep 0.1; done
  [ "$(stat nonline)" = 0 ] || { echo "bench-memory: connections still open after cycle $cycle" >&2; exit 1; }
  line "$cycle" "$(stat nvisitors)"
done
