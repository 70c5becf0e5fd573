#!/usr/bin/env bash
# Installs what the project needs and is missing, and nothing else: a machine that already has every
# package is not touched (no apt-get update, no root needed).
#   scripts/setup.sh run    what building and running the server needs
#   scripts/setup.sh test   the above plus what the test suite drives (browser, proxy, WebSocket client)
#   scripts/setup.sh bench  the above for run plus Google Benchmark
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-run}
case "$mode" in
  run)  pkgs=(cmake g++ make pkg-config libevent-dev libsqlite3-dev) ;;
  test) pkgs=(cmake g++ make pkg-config libevent-dev libsqlite3-dev clang libclang-rt-14-dev googletest libgtest-dev
              libbenchmark-dev python3 python3-websockets nginx chromium nodejs npm) ;;
  bench) pkgs=(cmake g++ make pkg-config libevent-dev libsqlite3-dev libbenchmark-dev) ;;
  *) echo "setup.sh: unknown mode '$mode'" >&2; echo "usage: scripts/setup.sh run|test|bench" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm may come from outside Debian (a node install of the machine's own); count them as present then.
if [ ${#missing[@]} -gt 0 ]; then
  keep=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs) command -v node >/dev/null && continue ;; npm) command -v npm >/dev/null && continue ;; esac
    keep+=("$p")
  done
  missing=("${keep[@]+"${keep[@]}"}")
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$mode" = test ] && [ -f tests/browser/package.json ]; then
  # The browser test's npm packages, at the versions the lock file pins; npm ci only when they are absent.
  if [ ! -d tests/browser/node_modules ]; then
    (cd tests/browser && npm ci --no-audit --no-fund --silent)
  fi
fi
