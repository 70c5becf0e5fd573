#!/usr/bin/env bash
# make bench: the tick benchmark (Google Benchmark, in-process), then the load runs against the release
# server, straight and through the nginx front. Figures vary with the machine's other load: compare medians
# and ratios, not single runs.
#   scripts/bench.sh            the parts make bench runs
#   scripts/bench.sh teardown   only the cost of one close with many connections open (scripts/bench-teardown.sh)
#   scripts/bench.sh failover   only the world through a failover of its Redis (scripts/bench-failover.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  "") ;;
  teardown) [ $# -eq 1 ] || { echo "bench: unexpected argument '$2'" >&2; echo "usage: scripts/bench.sh [teardown|failover]" >&2; exit 2; }
            exec scripts/bench-teardown.sh ;;
  failover) [ $# -eq 1 ] || { echo "bench: unexpected argument '$2'" >&2; echo "usage: scripts/bench.sh [teardown|failover]" >&2; exit 2; }
            exec scripts/bench-failover.sh ;;
  *) echo "bench: unknown mode '$1'" >&2; echo "usage: scripts/bench.sh [teardown|failover]" >&2; exit 2 ;;
esac
for part in scripts/bench-tick.sh scripts/bench-load.sh scripts/bench-capacity.sh scripts/bench-front.sh scripts/bench-join.sh \
  scripts/bench-world.sh; do
  if [ -x "$part" ]; then "$part"; fi
done
