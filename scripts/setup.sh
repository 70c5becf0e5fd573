#!/usr/bin/env bash
# Installs what the project needs and is missing, and nothing else: a machine that already has every
# package is not touched (no apt-get update, no root needed).
#   scripts/setup.sh run    what building and running the server and the bot needs
#   scripts/setup.sh play   the above plus nginx, the front that serves the browser page, and redis-server, the bus
#                           between several processes, with redis-sentinel for the failover layout (make play)
#   scripts/setup.sh test   the above for run plus what the test suite builds and drives (make test)
#   scripts/setup.sh bench  the above for run plus Google Benchmark, nginx and what the load runs read figures with
#   scripts/setup.sh fuzz   the above for run plus clang and its libFuzzer runtime
#   scripts/setup.sh chaos  the above for run plus what the world's fault matrix runs on: Redis, Sentinel, the
#                           network namespaces' tools, nftables for the partitions, vde-switch and wirefilter
#                           for the links' delay (make chaos)
# Tools of every Debian machine (coreutils, mawk, util-linux, diffutils) are not listed.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: scripts/setup.sh run|play|test|bench|fuzz|chaos" >&2; exit 2; }
[ $# -le 1 ] || { echo "setup.sh: expected at most 1 argument, got $#" >&2; usage; }
mode=${1:-run}
# libhiredis-dev: the Redis client of --world, with its libevent adapter.
base=(cmake g++ make pkg-config libevent-dev libsqlite3-dev libhiredis-dev)
case "$mode" in
  run)   pkgs=("${base[@]}") ;;
  # redis-sentinel: make play SERVERS=N HA=1 runs a replica and three sentinels beside the world's Redis.
  # openssl: make play TLS=1 makes its self-signed certificate with it.
  play)  pkgs=("${base[@]}" nginx redis-server redis-sentinel openssl) ;;
  # libgmock-dev: the unit tests link GTest::gmock, and CMake finds that target only when it is installed.
  # libbenchmark-dev: the test build then compiles the benchmarks too, so they cannot rot unseen.
  # python3-prometheus-client: the metrics test reads a scrape with a real parser of the format.
  # curl: the shell tests poll the stats reply with it. nginx, chromium, nodejs and npm: the browser tests.
  # libclang-rt-dev: the fuzz targets are replayed over their corpus, and read it through a header it holds.
  # redis-server: the world's tests start their own (redis-cli, in redis-tools, comes with it).
  # redis-sentinel: the failover test starts a master, a replica and three sentinels.
  # openssl: the TLS test's make play makes its certificate. mmdebstrap and podman: the container image's
  # test builds one (systemd-analyze, in systemd, checks the unit where the machine has it).
  # iproute2, vde-switch, vde-wirefilter: the chaos test's hosts are network namespaces, their links delayed.
  test)  pkgs=("${base[@]}" libgtest-dev libgmock-dev libbenchmark-dev python3 python3-websockets python3-prometheus-client curl
               nginx chromium nodejs npm libclang-rt-dev redis-server redis-sentinel openssl mmdebstrap podman
               iproute2 vde-switch vde-wirefilter) ;;
  # python3: the load runs read maze-bot's JSON summary with it. nginx: scripts/bench-front.sh runs the front.
  # redis-server and python3-websockets: scripts/bench-world.sh runs the world's bus and its probe player.
  # redis-sentinel: scripts/bench-failover.sh kills the world's master under load and lets Sentinel promote.
  # haproxy: scripts/bench-front.sh measures it beside nginx on the same load.
  bench) pkgs=("${base[@]}" libbenchmark-dev liburing-dev python3 nginx haproxy redis-server python3-websockets redis-sentinel) ;;
  # libclang-rt-dev follows the default clang's version; it holds the libFuzzer runtime.
  fuzz)  pkgs=("${base[@]}" clang libclang-rt-dev) ;;
  # iproute2: the hosts are network namespaces on a bridge; nftables cuts them apart; vde-switch and
  # vde-wirefilter delay each host's link (the kernel's own delay, netem, may be missing); iputils-ping
  # measures the round trip the rows ran with.
  chaos) pkgs=("${base[@]}" python3 python3-websockets redis-server redis-sentinel iproute2 nftables vde-switch
               vde-wirefilter iputils-ping) ;;
  *) echo "setup.sh: unknown mode '$mode'" >&2; usage ;;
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
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || {
      echo "setup: ${missing[*]} missing, and no sudo to install them: as root, run apt-get install ${missing[*]}" >&2
      exit 1; }
    sudo="sudo"
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$mode" = test ]; then
  # The npm packages of the browser tests and of the deploy tests (the Kubernetes schemas), at the versions
  # their lock files pin; npm ci only when they are absent.
  for dir in tests/browser tests/deploy; do
    if [ -f "$dir/package.json" ] && [ ! -d "$dir/node_modules" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --silent)
    fi
  done
fi
