#!/usr/bin/env bash
# The tick benchmark: one tick for 100, 1,000 and 2,000 players in the level-0 room and for 10,000 players
# over the whole campaign, with the bytes queued per tick, one metrics scrape with 10,000 players (it runs
# in the tick's loop), and the send path alone: 1,000 frames one send(2) each, and batched through io_uring. Medians of repeated runs, since the machine is shared: compare medians, not single runs.
# Ends with the tick's goals, each beside its median.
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
# The goal table below reads the medians from Google Benchmark's JSON output: to a file of our own unless the
# caller asked for one.
out="" format=json
for arg in "$@"; do
  case "$arg" in
    --benchmark_out=*) out=${arg#*=} ;;
    --benchmark_out_format=*) format=${arg#*=} ;;
  esac
done
own=()
if [ -z "$out" ]; then
  out=$(mktemp)
  trap 'rm -f "$out"' EXIT
  own=(--benchmark_out="$out" --benchmark_out_format=json)
fi
echo "== tick benchmark ($bin)"
"$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "${own[@]+"${own[@]}"}" "$@"
if [ "$format" != json ]; then
  echo "bench-tick.sh: no goal table (it reads JSON output, not $format)" >&2
  exit 0
fi

# Each goal beside the median CPU time of its benchmark (of the single runs when there were too few
# repetitions for aggregates); "not run" when a filter left it out. A BM_CopyFloor benchmark, where there is
# one, copies as many bytes as the spread tick writes: the machine's own floor for that tick, shown beside.
python3 - "$out" <<'PY'
import json, statistics, sys

to_ms = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
medians, singles, order = {}, {}, []
for b in json.load(open(sys.argv[1])).get("benchmarks", []):
    if b.get("error_occurred"):
        continue
    name = b.get("run_name", b["name"])
    ms = b["cpu_time"] * to_ms[b.get("time_unit", "ns")]
    if name not in order:
        order.append(name)
    if b.get("run_type") == "aggregate":
        if b.get("aggregate_name") == "median":
            medians[name] = ms
    else:
        singles.setdefault(name, []).append(ms)

def median(name):
    if name in medians:
        return medians[name]
    return statistics.median(singles[name]) if name in singles else None

def figure(name):
    v = median(name)
    return "not run" if v is None else f"{v:.2f} ms"

print()
print("goals (figure, then goal): CPU time per tick, medians")
goals = [("BM_TickSpread/10000", "10,000 players spread", "at most 5 ms"),
         ("BM_TickCrowded/2000", "2,000 players crowded", "at most 5 ms"),
         ("BM_TickCrowded/1000", "1,000 players crowded", "at most 1.5 ms")]
for name, what, goal in goals:
    print(f"  {name + ', ' + what:<46} {figure(name):<10} {goal}")
for name in order:
    if name.startswith("BM_CopyFloor/"):
        print(f"  {name + ', machine reference':<46} {figure(name):<10} (a copy of the spread tick's bytes)")
# The send path: 1,000 frames over loopback TCP, one send(2) each (the server's way) and in one io_uring
# submission; batching is worth keeping only if it saves a fifth.
each, batched = median("BM_SendPath/0"), median("BM_SendPath/1")
print(f"  {'BM_SendPath/0, 1,000 sends, one send(2) each':<46} {figure('BM_SendPath/0'):<10} (what the server does)")
if each is not None and batched is not None:
    saved = 100 * (1 - batched / each)
    print(f"  {'BM_SendPath/1, the same in one io_uring batch':<46} {figure('BM_SendPath/1'):<10} "
          f"saves {saved:.0f} %: worth keeping at 20 % or more")
else:
    print(f"  {'BM_SendPath/1, the same in one io_uring batch':<46} {'not run':<10} (needs liburing and the kernel's io_uring)")
PY
