#!/usr/bin/env bash
# make fuzz: builds the libFuzzer targets in build-fuzz/ (clang, ASan, UBSan) and runs each for a bounded
# time, keeping what it finds in build-fuzz/corpus/<target>/ for the next run. Each run starts from the
# hand-made seeds (fuzz/seeds/<target>/) and the kept corpus of earlier long runs (fuzz/corpus/<target>/).
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_TARGETS   which targets (default "greeting frames game presence")
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-greeting frames game presence}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz.sh: FUZZ_SECONDS must be a positive whole number of seconds, not '$seconds'" >&2
  echo "usage: FUZZ_SECONDS=60 [FUZZ_TARGETS='greeting frames game presence'] scripts/fuzz.sh" >&2
  exit 2
fi
for t in $targets; do
  if [ ! -f "fuzz/${t}_fuzz.cpp" ]; then
    echo "fuzz.sh: no fuzz target '$t' (there are: greeting frames game presence)" >&2
    echo "usage: FUZZ_SECONDS=60 [FUZZ_TARGETS='greeting frames game presence'] scripts/fuzz.sh" >&2
    exit 2
  fi
done

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DMAZE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
for t in $targets; do
  cmake --build build-fuzz --target "fuzz_$t" -j "$(nproc 2>/dev/null || echo 2)"
done

for t in $targets; do
  corpus=build-fuzz/corpus/$t
  mkdir -p "$corpus" build-fuzz/crashes
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  kept=()
  [ -d "fuzz/corpus/$t" ] && kept=("fuzz/corpus/$t")
  echo "fuzz: $t for ${seconds}s"
  # The seeds and the kept corpus are read but not written; new inputs go to the first directory. A crash
  # stops the run and leaves its input in build-fuzz/crashes/.
  "build-fuzz/fuzz/fuzz_$t" "${dict[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=build-fuzz/crashes/ "$corpus" "fuzz/seeds/$t" "${kept[@]}"
done
