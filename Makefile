# make run    set up, build the release server and run it in the foreground (Ctrl-C stops it)
# make test   set up, build with AddressSanitizer and UBSan in build-asan/, run every test through CTest
# make bench  benchmarks (release build)      make fuzz   the libFuzzer harnesses, each for a bounded time
# make play   the server behind nginx with the browser client on http://127.0.0.1:8080/ (SERVERS=N: N processes,
#             HA=1: their Redis with a replica and three sentinels; TLS=1: https://127.0.0.1:8443/ beside it)
# make rolling-restart   ROLL_SERVERS processes of one world behind the front under ROLL_BOTS bots, each
#             restarted in turn (scripts/rolling-restart.sh): what a deploy costs the players
# make chaos  a world over hosts in network namespaces, each fault of the matrix in turn, with
#             --world-replicas 1 and 0 (CHAOS_ROWS, CHAOS_REPLICAS pick; scripts/chaos.sh): what each loses
SERVERS ?= 1
# HA=1: the world's Redis as a master, a replica and three sentinels, followed through a failover.
HA ?= 0
# TLS=1: the same over https on port 8443 too, with a self-signed certificate made on first use.
TLS ?= 0
ROLL_SERVERS ?= 3
ROLL_BOTS ?= 300
CHAOS_ROWS ?= pause cut partition kill flush
CHAOS_REPLICAS ?= 1 0
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Most tests wait on sockets, timers and the game's own pace rather than use a core, so a few more than the cores
# run at once; not twice as many, since the world's, the browser's and the chaos tests each keep several
# sanitized processes busy, and a machine loaded past its cores makes their bounded waits run out.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))

.PHONY: run test bench fuzz play rolling-restart chaos build setup setup-test clean

setup:
	@scripts/setup.sh run

setup-test:
	@scripts/setup.sh test

# The server and the bot only: running them needs neither the tests nor the benchmarks built.
build: setup
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS) --target maze-server maze-bot

run: build
	./build/maze-server

test: setup-test
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMAZE_SANITIZE=ON -DMAZE_WERROR=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(TEST_JOBS)

bench: build
	@scripts/setup.sh bench
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS) --target bench_tick maze-floor join-flood
	@scripts/bench.sh

fuzz:
	@scripts/setup.sh fuzz
	@scripts/fuzz.sh

play: build
	@scripts/setup.sh play
	@scripts/play.sh --servers $(SERVERS) $(if $(filter 1,$(HA)),--ha) $(if $(filter 1,$(TLS)),--tls)

rolling-restart: build
	@scripts/setup.sh bench
	@scripts/rolling-restart.sh --servers $(ROLL_SERVERS) --bots $(ROLL_BOTS)

chaos: build
	@scripts/setup.sh chaos
	@scripts/chaos.sh --rows "$(CHAOS_ROWS)" --replicas "$(CHAOS_REPLICAS)"

clean:
	rm -rf build build-asan build-fuzz
