# The opening every scripts/bench-*.sh shares, sourced after `set -euo pipefail`. Each function is given the
# script's name first, as its messages begin with it.

# bench_open NAME "$@": the script takes no arguments (one given: a line saying so, the usage, exit 2); the
# working directory becomes the checkout's root; $build is the build directory (MAZE_BUILD_DIR, default
# build) and $usage the usage line.
bench_open() {
  local name=$1
  shift
  usage="usage: scripts/$name.sh (no arguments; see the environment variables at the top of the script)"
  if [ $# -gt 0 ]; then
    echo "$name: unexpected argument '$1'" >&2
    echo "$usage" >&2
    exit 2
  fi
  cd "$(dirname "${BASH_SOURCE[0]}")/.."
  build=${MAZE_BUILD_DIR:-build}
}

# bench_built NAME TARGET BINARY...: every binary is built, or a line says which is not and that make TARGET
# builds it, and exit 1.
bench_built() {
  local name=$1 target=$2 b
  shift 2
  for b in "$@"; do
    [ -x "$b" ] || { echo "$name: $b not built; run make $target (or set MAZE_BUILD_DIR)" >&2; exit 1; }
  done
}

# bench_installed NAME COMMAND...: every command is installed, or a line says which is not, and exit 1.
bench_installed() {
  local name=$1 c
  shift
  for c in "$@"; do
    command -v "$c" >/dev/null || { echo "$name: $c is not installed; run scripts/setup.sh bench" >&2; exit 1; }
  done
}
