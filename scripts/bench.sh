#!/usr/bin/env bash
# make bench: the tick benchmark (Google Benchmark, in-process), then the load runs against the release
# server, straight and through the nginx front. Figures vary with the machine's other load: compare medians
# and ratios, not single runs.
set -euo pipefail
cd "$(dirname "$0")/.."
for part in scripts/bench-tick.sh scripts/bench-load.sh scripts/bench-front.sh scripts/bench-join.sh; do
  if [ -x "$part" ]; then "$part"; fi
done
