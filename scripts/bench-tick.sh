#!/usr/bin/env bash
# The tick benchmark: one tick for 100, 1,000 and 2,000 players in the level-0 room and for 10,000 players
# over the whole campaign, with the bytes queued per tick, and one metrics scrape with 10,000 players (it runs
# in the tick's loop). Medians of repeated runs, since the machine is shared: compare medians, not single runs.
#   scripts/bench-tick.sh [--benchmark_...]   extra Google Benchmark flags are passed on
#   BUILD_DIR=<dir> picks the release build to run (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
for arg in "$@"; do
  case "$arg" in
    --benchmark_*) ;;
    *) echo "bench-tick.sh: unknown argument '$arg'" >&2
       echo "usage: scripts/bench-tick.sh [--benchmark_<flag>=<value> ...]" >&2
       exit 2 ;;
  esac
done
bin="${BUILD_DIR:-build}/bench/bench_tick"
if [ ! -x "$bin" ]; then
  echo "bench-tick.sh: $bin is not built (it needs libbenchmark-dev; run 'make bench')" >&2
  exit 1
fi
echo "== tick benchmark ($bin)"
"$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@"
