// What the fuzz targets share: one server state built once per process, connections without a socket, and
// a way to cut one input into several reads so that bytes carried from read to read are fuzzed too.
#pragma once

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "conn.h"
#include "connevents.h"
#include "feed.h"
#include "maze.h"
#include "records.h"
#include "state.h"

namespace fuzz {

// Swallows the log: writing it to a terminal would make every run many times slower.
struct NullBuf : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Players that an input can name: one free, one bound to a connection that lives for the whole process.
constexpr uint32_t FREE_PIDS[] = {1, 4242, 4294967295u};
constexpr uint32_t BOUND_PID = 65537;

inline void quiet() {
    // Never destroyed: the streams flush into it when the process exits.
    static NullBuf* const null = new NullBuf;
    std::cout.rdbuf(null);
    std::cerr.rdbuf(null);
}

inline ServerState& server() {
    static ServerState* sest = [] {
        quiet();
        mtwister.seed(1);  // reproducible runs
        auto* s = new ServerState;
        s->eb = event_base_new();
        mkcampaign(*s);
        for (uint32_t pid : FREE_PIDS) joined(*s, pid);
        joined(*s, BOUND_PID);
        return s;
    }();
    return *sest;
}

// A connection as onconnect makes it, but on no socket: what the server writes stays in its output buffer,
// and the loop never runs, so only the read callback drives it.
inline bufferevent* connect(ServerState& sest) {
    bufferevent* bev = bufferevent_socket_new(sest.eb, -1, 0);
    bufferevent_disable(bev, EV_READ | EV_WRITE);
    sest.connst[connkey(bev)] = ConnState{};
    bufferevent_setcb(bev, onsocketread, onsocketwrite, onsocketevent, &sest);
    return bev;
}

inline bool alive(ServerState& sest, bufferevent* bev) { return sest.connst.count(connkey(bev)) != 0; }

// The input as up to four reads. The cut lengths come from the end of the input (FuzzedDataProvider takes
// integers from there), so the bytes a mutation works on stay at the front.
inline std::vector<std::vector<uint8_t>> reads(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const int n = fdp.ConsumeIntegralInRange<int>(1, 4);
    std::vector<size_t> lengths;
    for (int i = 1; i < n; i++) lengths.push_back(fdp.ConsumeIntegralInRange<size_t>(0, fdp.remaining_bytes()));
    std::vector<std::vector<uint8_t>> out;
    for (size_t len : lengths) out.push_back(fdp.ConsumeBytes<uint8_t>(len));
    out.push_back(fdp.ConsumeRemainingBytes<uint8_t>());
    return out;
}

// Puts the state back as it was before the input: the connection goes (unbinding its player), and players
// that joins created are forgotten, or memory would grow with every run.
inline void cleanup(ServerState& sest, bufferevent* bev) {
    if (alive(sest, bev)) disconnect(bev, sest);
    // bufferevent_free only schedules the free; the loop runs the finalizer. Without this every run would
    // leak a bufferevent, and libFuzzer would run a leak scan after each one.
    event_base_loop(sest.eb, EVLOOP_NONBLOCK);
    for (auto it = sest.players.begin(); it != sest.players.end();) {
        const uint32_t pid = it->first;
        bool keep = pid == BOUND_PID;
        for (uint32_t f : FREE_PIDS) keep = keep || pid == f;
        it = keep ? std::next(it) : sest.players.erase(it);
    }
    for (uint32_t pid : FREE_PIDS) {
        if (sest.players[pid].connst != nullptr) std::abort();  // a teardown must unbind its player
    }
}

}  // namespace fuzz
