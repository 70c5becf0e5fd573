#include "startup.h"

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "acceptpause.h"
#include "conn.h"
#include "maze.h"
#include "metricsport.h"
#include "persist.h"
#include "store.h"
#include "tick.h"

namespace {
// Free heap that malloc keeps instead of handing back to the kernel: about twice what one tick queues for
// ten thousand players spread over the campaign (bench_tick measures some 30 MB).
constexpr int KEPT_HEAP = 64 << 20;
}  // namespace

void tunememory() {
    // Every tick builds and queues a view message per player and frees it once the socket has taken it:
    // megabytes a tick with a crowded room. Returning that memory to the kernel after each tick and
    // faulting it in again on the next cost several times the tick itself, so keep up to KEPT_HEAP of it.
    mallopt(M_TRIM_THRESHOLD, KEPT_HEAP);
    // Messages up to the output cap come from the heap too, rather than from a fresh mapping each time.
    mallopt(M_MMAP_THRESHOLD, int(OUTPUT_CAP));
}

// Counted for the operators and logged, unlike the metrics port's pauses.
static bool pause_if_starved(evconnlistener* listener, int err, ServerState& sest) {
    if (!lackofresources(err)) return false;
    sest.counters.acceptpauses++;
    std::cout << "Got an error " << err << " (" << evutil_socket_error_to_string(err)
              << ") on the listener. Pausing accepts for a second." << std::endl;
    pauseaccepting(listener);
    return true;
}

void accept_error_cb(evconnlistener* listener, void* ptr) {
    event_base* base = evconnlistener_get_base(listener);
    const int err = EVUTIL_SOCKET_ERROR();
    if (pause_if_starved(listener, err, *static_cast<ServerState*>(ptr))) return;
    std::cout << "Got an error " << err << " (" << evutil_socket_error_to_string(err)
              << ") on the listener. Shutting down.\n";
    event_base_loopexit(base, nullptr);
}

void accept_error_cb6(evconnlistener* listener, void* ptr) {
    const int err = EVUTIL_SOCKET_ERROR();
    // Other errors on the IPv6 listener are passed over, as they always were: the IPv4 one decides.
    if (!pause_if_starved(listener, err, *static_cast<ServerState*>(ptr))) {
        std::cout << "Got an error " << err << " (" << evutil_socket_error_to_string(err)
                  << ") on the ipv6 listener. Moving on...\n";
    }
}

// Connections still open when the loop ends are not torn down one by one; their resources go with the
// process, freed here only so that leak checkers see a clean exit.
static void freeall(ServerState& sest, MetricsPort& metrics, event* timer, evconnlistener* l4,
                    evconnlistener* l6) {
    if (sest.commitev != nullptr) {
        // A turn cut short by the loop's exit may have left its commit undone.
        committurn(-1, 0, &sest);
        event_free(sest.commitev);
        sest.commitev = nullptr;
    }
    closeall(sest);
    closemetrics(metrics);
    if (l6) evconnlistener_free(l6);
    if (l4) evconnlistener_free(l4);
    if (timer) event_free(timer);
    event_base_free(sest.eb);
    sest.eb = nullptr;
}

int startserver(const Options& opts) {
    // A peer that vanishes mid-write must cost one connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every player holds a descriptor: allow as many as the hard limit permits.
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }

    tunememory();

    ServerState sest;
    sest.nvisitors = 0;
    const TimePoint t = now();
    sest.dispatch_end = sest.dispatch_start = sest.prev_dispatch_end = sest.prev_dispatch_start = t;
    std::unique_ptr<Store> store;
    if (opts.data.empty()) {
        mkcampaign(sest);
    } else {
        std::string error;
        store = openstore(opts.data, &error);
        if (store == nullptr || !loadstate(sest, *store, &error)) {
            std::cerr << "maze-server: " << opts.data << ": " << error << std::endl;
            return 1;
        }
        sest.store = store.get();
    }

    sest.eb = event_base_new();
    if (sest.eb == nullptr) {
        std::cout << "Could not create event_base. Exiting." << std::endl;
        return -1;
    }
    if (sest.store != nullptr) {
        sest.commitev = event_new(sest.eb, -1, 0, committurn, &sest);
        if (sest.commitev == nullptr) {
            // Joins would wait for a commit that never comes.
            std::cerr << "maze-server: cannot create the commit event" << std::endl;
            event_base_free(sest.eb);
            return 1;
        }
    }
    // First, so that a metrics port in use stops the server before any player could have reached it.
    MetricsPort metrics;
    if (opts.metricsport != 0) {
        std::string error;
        if (!openmetrics(metrics, sest, opts.metricshost, opts.metricsport, &error)) {
            std::cerr << "maze-server: " << error << std::endl;
            freeall(sest, metrics, nullptr, nullptr, nullptr);
            return 1;
        }
    }
    event* timer = event_new(sest.eb, -1, EV_TIMEOUT | EV_PERSIST, dispatch, &sest);
    sest.desired_dispatch_interval_us = TICK_INTERVAL_US;
    const timeval interval{0, suseconds_t(sest.desired_dispatch_interval_us)};
    event_add(timer, &interval);

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0);
    sin.sin_port = htons(opts.port);
    evconnlistener* l4 = evconnlistener_new_bind(sest.eb, onconnect, &sest, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE,
                                                 -1, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    if (l4 == nullptr) {
        std::cout << "Couldn't create listener. Exiting." << std::endl;
        freeall(sest, metrics, timer, nullptr, nullptr);
        return 1;
    }
    evconnlistener_set_error_cb(l4, accept_error_cb);

    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(opts.port);
    inet_pton(AF_INET6, "::", &sin6.sin6_addr);
    evconnlistener* l6 =
        evconnlistener_new_bind(sest.eb, onconnect, &sest,
                                LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_BIND_IPV6ONLY, -1,
                                reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
    if (l6 == nullptr) {
        std::cout << "Couldn't listen ipv6. Moving on..." << std::endl;
    } else {
        evconnlistener_set_error_cb(l6, accept_error_cb6);
    }

    event_base_dispatch(sest.eb);
    freeall(sest, metrics, timer, l4, l6);
    return 0;
}
