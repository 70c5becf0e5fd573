#include "startup.h"

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "acceptpause.h"
#include "bus.h"
#include "campaign.h"
#include "conn.h"
#include "drain.h"
#include "keepalive.h"
#include "link.h"
#include "log.h"
#include "maze.h"
#include "metricsport.h"
#include "persist.h"
#include "sentinel.h"
#include "store.h"
#include "tick.h"
#include "version.h"
#include "worldreply.h"

namespace {
// --data: SIGTERM and SIGINT end the loop, and what the loop's end leaves to do stores the rest. Which of
// them came is kept for the closing line.
struct Stop {
    event_base* eb{};
    int signal = 0;
};

void onstop(evutil_socket_t sig, short, void* ptr) {
    Stop& stop = *static_cast<Stop*>(ptr);
    stop.signal = int(sig);
    event_base_loopexit(stop.eb, nullptr);
}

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

// --world: the campaign of the world, taken from its Redis; a new one is offered, stored if Redis has none yet.
static bool joinworld(ServerState& sest, const Options& opts, const std::string& user, const std::string& password,
                      std::string* error) {
    // AUTH takes a user with a password: without one the process would log in as nobody it meant.
    if (!user.empty() && password.empty()) {
        *error = "MAZE_WORLD_USER needs MAZE_WORLD_PASSWORD";
        return false;
    }
    ServerState scratch;
    mkcampaign(scratch);
    std::vector<StoredRoom> campaign;
    if (!loadworld(opts, user, password, campaignrooms(scratch), &campaign, error)) return false;
    if (!installcampaign(sest, std::move(campaign))) {
        *error = "the world's campaign has a room id twice";
        return false;
    }
    return true;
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
    closebus(sest);
    if (sest.replyev != nullptr) {
        // Whatever the link's end answered is for connections that are gone.
        sest.worldreplies.clear();
        event_free(sest.replyev);
        sest.replyev = nullptr;
    }
    closemetrics(metrics);
    for (evconnlistener* l : {l6, l4}) {
        if (l == nullptr) continue;
        forgetpause(l);
        evconnlistener_free(l);
    }
    if (timer) event_free(timer);
    attachlog(nullptr);
    event_base_free(sest.eb);
    sest.eb = nullptr;
}

// The end of a clean stop, after the loop's last commit: the log folded into the file, the file closed, and
// one line that says so. 1 when levels of the last turns could not be stored.
static int closestore(std::unique_ptr<Store> store, const ServerState& sest, int signal) {
    const char* name = signal == SIGINT ? "SIGINT" : "SIGTERM";
    const size_t unstored = sest.levelchanges.size();
    std::string error;
    const bool folded = foldlog(*store, &error);
    store.reset();
    if (unstored != 0) {
        std::cout << "Got " << name << ": the levels of " << unstored
                  << " players could not be stored; the database is closed. Exiting." << std::endl;
        return 1;
    }
    if (!folded) {
        std::cout << "Got " << name << ": every player is stored; the database is closed with its -wal beside it ("
                  << error << "). Exiting." << std::endl;
        return 0;
    }
    std::cout << "Got " << name << ": every player is stored and the database is closed. Exiting." << std::endl;
    return 0;
}

std::string startline(const Options& opts) {
    std::string line = std::string("maze-server ") + MAZE_VERSION + " (commit " + MAZE_COMMIT + ") on port " +
                       std::to_string(opts.port) + ", ";
    if (!opts.data.empty()) return line + "keeping the players in " + opts.data;
    if (!worldgiven(opts)) return line + "alone";
    line += "in the world " + opts.worldname + " on ";
    if (opts.worldsentinels.empty()) return line + opts.worldhost + ":" + std::to_string(opts.worldport);
    line += "the master " + opts.worldmaster + " of the sentinels at ";
    for (size_t i = 0; i < opts.worldsentinels.size(); i++) {
        if (i > 0) line += ",";
        line += opts.worldsentinels[i].host + ":" + std::to_string(opts.worldsentinels[i].port);
    }
    return line;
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
    std::string error;
    if (!opts.data.empty()) {
        store = openstore(opts.data, &error);
        if (store == nullptr) {
            std::cerr << "maze-server: " << opts.data << ": " << error << std::endl;
            return 1;
        }
    }
    const char* secret = std::getenv("MAZE_WORLD_PASSWORD");
    const std::string password = secret != nullptr ? secret : "";
    const char* login = std::getenv("MAZE_WORLD_USER");
    const std::string user = login != nullptr ? login : "";
    // sentinel://: the master the sentinels name now is where the campaign is taken from and the link starts;
    // the link asks them again whenever it is lost.
    Options world = opts;
    if (!opts.worldsentinels.empty()) {
        MasterAddr master;
        if (!askmastersync(opts, sentinelpassword(), &master, &error)) {
            std::cerr << "maze-server: " << error << std::endl;
            return 1;
        }
        world.worldhost = master.host;
        world.worldport = master.port;
    }
    if (worldgiven(world) && !joinworld(sest, world, user, password, &error)) {
        std::cerr << "maze-server: " << error << std::endl;
        return 1;
    }
    if (store != nullptr) {
        if (!loadstate(sest, *store, &error)) {
            std::cerr << "maze-server: " << opts.data << ": " << error << std::endl;
            return 1;
        }
        sest.store = store.get();
    } else if (sest.campaign.empty()) {
        mkcampaign(sest);
    }

    sest.eb = event_base_new();
    if (sest.eb == nullptr) {
        std::cout << "Could not create event_base. Exiting." << std::endl;
        return -1;
    }
    attachlog(sest.eb);
    if (sest.store != nullptr) {
        sest.commitev = event_new(sest.eb, -1, 0, committurn, &sest);
        if (sest.commitev == nullptr) {
            // Joins would wait for a commit that never comes.
            std::cerr << "maze-server: cannot create the commit event" << std::endl;
            event_base_free(sest.eb);
            return 1;
        }
    }
    if (worldgiven(world)) {
        sest.replyev = event_new(sest.eb, -1, 0, worldrepliescb, &sest);
        if (sest.replyev == nullptr) {
            // Joins would wait for a reply that never comes.
            std::cerr << "maze-server: cannot create the world's reply event" << std::endl;
            if (sest.commitev != nullptr) event_free(sest.commitev);
            event_base_free(sest.eb);
            return 1;
        }
        openbus(sest, world, user, password);
    }
    // First, so that a metrics port in use stops the server before any player could have reached it.
    MetricsPort metrics;
    if (opts.metricsport != 0) {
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
                                                 LISTEN_BACKLOG, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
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
                                LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_BIND_IPV6ONLY, LISTEN_BACKLOG,
                                reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
    if (l6 == nullptr) {
        std::cout << "Couldn't listen ipv6. Moving on..." << std::endl;
    } else {
        evconnlistener_set_error_cb(l6, accept_error_cb6);
    }
    sest.listening = true;
    std::cerr << startline(opts) << std::endl;
    Keepalive* keepalive = openkeepalive(sest, opts.keepaliveseconds);

    // Alone there is nothing to keep: a signal ends the process as it would any other. In a world the players
    // are handed back to the other processes first (drain.h); --data has its clean stop.
    Drain* drain = worldgiven(opts) ? opendrain(sest, opts, &l4, &l6) : nullptr;
    Stop stop{sest.eb, 0};
    event* stops[] = {nullptr, nullptr};
    if (store != nullptr) {
        stops[0] = evsignal_new(sest.eb, SIGTERM, onstop, &stop);
        stops[1] = evsignal_new(sest.eb, SIGINT, onstop, &stop);
        for (event* ev : stops) {
            if (ev != nullptr) event_add(ev, nullptr);
        }
    }

    event_base_dispatch(sest.eb);
    // A second signal while the rest is stored ends the process at once: every commit is in the log already.
    for (event* ev : stops) {
        if (ev != nullptr) event_free(ev);
    }
    const int drained = closedrain(drain);
    closekeepalive(keepalive);
    freeall(sest, metrics, timer, l4, l6);
    if (drain != nullptr) return drained;
    if (stop.signal == 0) return 0;
    return closestore(std::move(store), sest, stop.signal);
}
