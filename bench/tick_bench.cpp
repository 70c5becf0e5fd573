// One tick with many players: spawn/move for each, and a view message built and sent on a real socket
// bufferevent for each. The messages go to a sink in place of the kernel (the load benchmark measures the
// kernel's part, against a floor that pays it too), or, in the ToSockets runs, into socket pairs whose client
// ends are read out between ticks (outside the timing). Either way every tick does the same work.
#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef MAZE_BENCH_URING
#include <liburing.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cell.h"
#include "conn.h"
#include "maze.h"
#include "metrics.h"
#include "presence.h"
#include "records.h"
#include "remote.h"
#include "roomcopy.h"
#include "startup.h"
#include "state.h"
#include "tick.h"
#include "rules.h"
#include "wswrite.h"

namespace {

size_t sunk = 0;
ssize_t sink(int, const void*, size_t n) {
    sunk += n;
    return ssize_t(n);
}

struct Crowd {
    ServerState sest;
    std::vector<int> clients;  // client ends, when the messages go to sockets

    // players[i] players go to campaign room i. Exits are filled in so that nobody changes rooms while
    // the benchmark runs; walls stay, so some players are held against them, as in play.
    Crowd(const std::vector<uint32_t>& players, bool sockets) {
        static ssize_t (*const kernel)(int, const void*, size_t) = sendcall;
        sendcall = sockets ? kernel : sink;
        sest.eb = event_base_new();
        mtwister.seed(7);
        mkcampaign(sest);
        for (Room* room : sest.campaign)
            for (uint8_t& cell : room->rmaze) cell &= uint8_t(~CELL_EXIT);
        std::uniform_int_distribution<int> dir(-1, 1);
        uint32_t pid = 1;
        for (size_t r = 0; r < players.size(); r++) {
            for (uint32_t i = 0; i < players[r]; i++, pid++) {
                int sv[2];
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
                    std::perror("socketpair");
                    std::exit(1);
                }
                if (sockets) {
                    fcntl(sv[0], F_SETFL, O_NONBLOCK);
                    fcntl(sv[1], F_SETFL, O_NONBLOCK);
                    clients.push_back(sv[1]);
                } else {
                    // Nothing reaches the client end: closing it keeps 10,000 connections within the
                    // descriptor limit.
                    close(sv[1]);
                }
                bufferevent* bev = bufferevent_socket_new(sest.eb, sv[0], BEV_OPT_CLOSE_ON_FREE);
                Player& player = joined(sest, pid);
                upgraded(sest.connst[connkey(bev)], player);
                player.xp = uint16_t(r);
                place(sest, player, *sest.campaign[r], {0, 0});  // started and unplaced: the first tick spawns it
                player.vel = {dir(mtwister) * SPEED, dir(mtwister) * SPEED};
            }
        }
        sest.dispatch_start = sest.dispatch_end = std::chrono::system_clock::now();
        tick();  // spawns everyone
        drain();
    }
    ~Crowd() {
        closeall(sest);
        for (int fd : clients) close(fd);
        event_base_free(sest.eb);
    }

    void tick() { runtick(sest, sest.dispatch_start + std::chrono::milliseconds(100)); }

    size_t drain() {
        size_t total = sunk;
        sunk = 0;
        static char buf[1 << 16];
        for (int fd : clients)
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) total += size_t(n);
        for (auto& entry : sest.connst) {
            evbuffer* out = bufferevent_get_output(reinterpret_cast<bufferevent*>(entry.first));
            const size_t n = evbuffer_get_length(out);
            total += n;
            // A socket bufferevent keeps the front of its output frozen outside its own writes.
            evbuffer_unfreeze(out, 1);
            evbuffer_drain(out, n);
            evbuffer_freeze(out, 1);
        }
        return total;
    }
};

void run(benchmark::State& state, const std::vector<uint32_t>& players, bool sockets = false) {
    Crowd crowd(players, sockets);
    double bytes = 0;
    for (auto _ : state) {
        crowd.tick();
        state.PauseTiming();
        bytes += double(crowd.drain());
        state.ResumeTiming();
    }
    state.counters["bytes_per_tick"] = benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
    state.counters["players"] = double(crowd.sest.connst.size());  // all of them still connected
}

// All players in the level-0 room, the smallest: nearly everyone is within reach of everyone.
void BM_TickCrowded(benchmark::State& state) { run(state, {uint32_t(state.range(0))}); }

// The same with the messages written into socket pairs: what the kernel adds to the tick.
void BM_TickCrowdedToSockets(benchmark::State& state) { run(state, {uint32_t(state.range(0))}, true); }

// Players over the campaign's rooms in proportion to their areas: the same density everywhere.
void BM_TickSpread(benchmark::State& state) {
    const uint32_t total = uint32_t(state.range(0));
    uint32_t area = 0;
    for (uint32_t w : ROOM_SIZES) area += w * w;
    std::vector<uint32_t> players;
    uint32_t placed = 0;
    for (uint32_t w : ROOM_SIZES) {
        players.push_back(uint32_t(uint64_t(total) * w * w / area));
        placed += players.back();
    }
    players.back() += total - placed;
    run(state, players);
}

// --world: forged presence floods one level, 20 players there. K senders of REMOTE_SENDER_CAP records each,
// every one a well-formed message that passes every check, come before each tick; the caps in total
// (remote.h) take at most REMOTE_LEVEL_SENDERS senders and REMOTE_LEVEL_RECORDS records of them and drop
// the rest after reading their headers. The tick with what was taken, and the messages' intake, are timed.
void BM_PresenceFlood(benchmark::State& state) {
    Crowd crowd({20}, false);
    ServerState& sest = crowd.sest;
    Remote remote;
    constexpr uint64_t SELF = 1, CAMPAIGN = 77;
    initremote(remote, sest, "w", SELF, CAMPAIGN);
    remote.following.assign(remote.following.size(), true);
    sest.remote = &remote;
    const size_t senders = size_t(state.range(0));
    std::vector<std::string> messages(senders);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int32_t> at(1, int32_t(sest.campaign[0]->rwidth) * 1000 - 1);
    for (size_t k = 0; k < senders; k++) {
        Presence msg{0, 1, 100 + k, CAMPAIGN, {}};
        for (uint32_t i = 0; i < REMOTE_SENDER_CAP; i++) {
            msg.records.push_back({uint32_t(k * REMOTE_SENDER_CAP + i + 1), {at(rng), at(rng)}, {}, 0});
        }
        encodepresence(msg, &messages[k]);
    }
    Counters counters;
    TimePoint t = sest.dispatch_start;
    double bytes = 0;
    for (auto _ : state) {
        t += std::chrono::milliseconds(100);
        for (const std::string& m : messages) receivemessage(remote, counters, "w:level:1", m, t);
        refreshremote(sest, remote, t);
        runtick(sest, t);
        state.PauseTiming();
        bytes += double(crowd.drain());
        state.ResumeTiming();
    }
    state.counters["bytes_per_tick"] = benchmark::Counter(bytes, benchmark::Counter::kAvgIterations);
    state.counters["taken_records"] = double(sest.campaign[0]->remote.size());
    state.counters["dropped_per_tick"] =
        benchmark::Counter(double(counters.worlddropped), benchmark::Counter::kAvgIterations);
    sest.remote = nullptr;
}

// A scrape of the metrics port runs in the same loop as the tick: its text for 10,000 players spread as above.
void BM_Scrape(benchmark::State& state) {
    std::vector<uint32_t> players(std::size(ROOM_SIZES), uint32_t(state.range(0)) / uint32_t(std::size(ROOM_SIZES)));
    Crowd crowd(players, false);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = exposition(crowd.sest.counters, readgauges(crowd.sest), readprocess());
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = double(bytes);
}

// The machine's reference: one copy, buffer to buffer, of as many bytes as a tick of 10,000 spread players
// writes (about 29.4 MB). A tick can be no cheaper than writing its bytes once; this shows what that costs on
// the machine at hand, so tick figures from different machines can be compared as multiples of it.
void BM_CopyFloor(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    std::vector<char> from(n, 'x'), to(n, 'y');
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = double(n);
}

}  // namespace

// The send path alone, as the tick takes it: one frame of a spread view's mean size (about 600 bytes) to
// each of 1,000 connections over loopback TCP, either one send(2) each (0, what the server does) or all of
// them in one io_uring submission (1). The kernel's own work (TCP, the loopback's delivery, the reader's
// wake-up) is the same both ways: the difference is what the system calls themselves cost, and whether
// batching them is worth its keep. The client ends are read out between iterations, outside the timing.
struct Loopback {
    std::vector<int> server, client;
    explicit Loopback(size_t n) {
        const int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        if (bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(l, 4096) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
            std::perror("loopback listener");
            std::exit(1);
        }
        for (size_t i = 0; i < n; i++) {
            const int c = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
                std::perror("connect");
                std::exit(1);
            }
            const int s = accept(l, nullptr, nullptr);
            fcntl(c, F_SETFL, O_NONBLOCK);
            fcntl(s, F_SETFL, O_NONBLOCK);
            client.push_back(c);
            server.push_back(s);
        }
        close(l);
    }
    ~Loopback() {
        for (int fd : server) close(fd);
        for (int fd : client) close(fd);
    }
    void readout() {
        static char buf[1 << 16];
        for (int fd : client)
            while (read(fd, buf, sizeof buf) > 0) {
            }
    }
};

void BM_SendPath(benchmark::State& state) {
    constexpr size_t CONNS = 1000, FRAME = 600;
    Loopback lb(CONNS);
    const std::vector<char> frame(FRAME, 'x');
#ifdef MAZE_BENCH_URING
    io_uring ring{};
    if (state.range(0) == 1 && io_uring_queue_init(CONNS, &ring, 0) != 0) {
        state.SkipWithError("io_uring is not available");
        return;
    }
#else
    if (state.range(0) == 1) {
        state.SkipWithError("built without liburing");
        return;
    }
#endif
    size_t short_sends = 0;
    for (auto _ : state) {
        if (state.range(0) == 0) {
            for (int fd : lb.server) {
                if (send(fd, frame.data(), FRAME, MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(FRAME)) short_sends++;
            }
        }
#ifdef MAZE_BENCH_URING
        if (state.range(0) == 1) {
            for (int fd : lb.server) {
                io_uring_sqe* sqe = io_uring_get_sqe(&ring);
                io_uring_prep_send(sqe, fd, frame.data(), FRAME, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            io_uring_submit_and_wait(&ring, CONNS);
            io_uring_cqe* cqe;
            unsigned head, seen = 0;
            io_uring_for_each_cqe(&ring, head, cqe) {
                if (cqe->res != int(FRAME)) short_sends++;
                seen++;
            }
            io_uring_cq_advance(&ring, seen);
        }
#endif
        state.PauseTiming();
        lb.readout();
        state.ResumeTiming();
    }
#ifdef MAZE_BENCH_URING
    if (state.range(0) == 1) io_uring_queue_exit(&ring);
#endif
    state.SetItemsProcessed(int64_t(state.iterations() * CONNS));
    state.counters["short_sends"] = double(short_sends);
}

BENCHMARK(BM_CopyFloor)->Arg(29360000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickCrowded)->Arg(100)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickCrowdedToSockets)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TickSpread)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scrape)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendPath)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresenceFlood)->Arg(1)->Arg(4)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    tunememory();  // as the server runs
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
