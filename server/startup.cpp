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
#include "connevents.h"
#include "keepalive.h"
#include "log.h"
#include "maze.h"
#include "metricsport.h"
#include "persist.h"
#include "sentinel.h"
#include "stop.h"
#include "store.h"
#include "tick.h"
#include "version.h"
#include "worldreply.h"
#include "worldstart.h"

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

namespace {

// What the loop runs on besides the state: freed by freeall.
struct Running {
    MetricsPort metrics;
    event* timer{};
    evconnlistener* l4{};
    evconnlistener* l6{};
    Keepalive* keepalive{};
};

// Connections still open when the loop ends are not torn down one by one; their resources go with the
// process, freed here only so that leak checkers see a clean exit.
void freeall(ServerState& sest, Running& run) {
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
    closemetrics(run.metrics);
    for (evconnlistener* l : {run.l6, run.l4}) {
        if (l == nullptr) continue;
        forgetpause(l);
        evconnlistener_free(l);
    }
    if (run.timer != nullptr) event_free(run.timer);
    closekeepalive(run.keepalive);
    run.keepalive = nullptr;
    attachlog(nullptr);
    event_base_free(sest.eb);
    sest.eb = nullptr;
}

// What the process needs of the system before it serves anyone.
void tuneprocess() {
    // A peer that vanishes mid-write must cost one connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Every player holds a descriptor: allow as many as the hard limit permits.
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    tunememory();
}

std::string envtext(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The game before the loop runs: from the --data file, from the world's Redis, or afresh. *world gets the
// options the link uses (sentinel://: the master the sentinels name now, where the campaign is taken from and
// the link starts; the link asks them again whenever it is lost). False with the line said.
bool loadgame(ServerState& sest, const Options& opts, std::unique_ptr<Store>* store, Options* world) {
    std::string error;
    if (!opts.data.empty()) {
        *store = openstore(opts.data, &error);
        if (*store == nullptr) {
            std::cerr << "maze-server: " << opts.data << ": " << error << std::endl;
            return false;
        }
    }
    *world = opts;
    if (!opts.worldsentinels.empty()) {
        MasterAddr master;
        if (!askmastersync(opts, sentinelpassword(), &master, &error)) {
            std::cerr << "maze-server: " << error << std::endl;
            return false;
        }
        world->worldhost = master.host;
        world->worldport = master.port;
    }
    if (worldgiven(*world)) {
        if (!joinworld(sest, *world, envtext("MAZE_WORLD_USER"), envtext("MAZE_WORLD_PASSWORD"), &error)) {
            std::cerr << "maze-server: " << error << std::endl;
            return false;
        }
        sest.home = Home::World;
    }
    if (*store != nullptr) {
        if (!loadstate(sest, **store, &error)) {
            std::cerr << "maze-server: " << opts.data << ": " << error << std::endl;
            return false;
        }
        sest.store = store->get();
        sest.home = Home::Store;
    } else if (sest.campaign.empty()) {
        mkcampaign(sest);
    }
    return true;
}

// The one-shot events the mode's answers go out with, and a world's bus. False with the line said, and
// nothing left to free but the event base.
bool openmode(ServerState& sest, const Options& world) {
    if (sest.home == Home::Store) {
        sest.commitev = event_new(sest.eb, -1, 0, committurn, &sest);
        if (sest.commitev == nullptr) {
            // Joins would wait for a commit that never comes.
            std::cerr << "maze-server: cannot create the commit event" << std::endl;
            return false;
        }
    }
    if (sest.home == Home::World) {
        sest.replyev = event_new(sest.eb, -1, 0, worldrepliescb, &sest);
        if (sest.replyev == nullptr) {
            // Joins would wait for a reply that never comes.
            std::cerr << "maze-server: cannot create the world's reply event" << std::endl;
            if (sest.commitev != nullptr) event_free(sest.commitev);
            sest.commitev = nullptr;
            return false;
        }
        openbus(sest, world, envtext("MAZE_WORLD_USER"), envtext("MAZE_WORLD_PASSWORD"));
    }
    return true;
}

// The tick every TICK_INTERVAL_US. False with the line said. One-shot: every tick arms it for the next
// deadline (nextdeadline), so that a late tick is followed at once rather than after a whole interval, as a
// repeating timer would.
bool armtick(ServerState& sest, Running& run) {
    run.timer = event_new(sest.eb, -1, EV_TIMEOUT, dispatch, &sest);
    if (run.timer == nullptr) {
        // Nobody would move or see anything.
        std::cerr << "maze-server: cannot create the tick timer" << std::endl;
        return false;
    }
    sest.desired_dispatch_interval_us = TICK_INTERVAL_US;
    sest.tickev = run.timer;
    const TimePoint armed = now();
    sest.tickdeadline = armed + std::chrono::microseconds(sest.desired_dispatch_interval_us);
    armnexttick(sest, armed);
    return true;
}

// Both listeners of the game port. False (with its line) when the IPv4 one cannot be made; the IPv6 one is
// done without.
bool listengame(ServerState& sest, uint16_t port, Running& run) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(0);
    sin.sin_port = htons(port);
    run.l4 = evconnlistener_new_bind(sest.eb, onconnect, &sest, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE,
                                     LISTEN_BACKLOG, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    if (run.l4 == nullptr) {
        std::cout << "Couldn't create listener. Exiting." << std::endl;
        return false;
    }
    evconnlistener_set_error_cb(run.l4, accept_error_cb);

    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    inet_pton(AF_INET6, "::", &sin6.sin6_addr);
    run.l6 = evconnlistener_new_bind(sest.eb, onconnect, &sest,
                                     LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_BIND_IPV6ONLY,
                                     LISTEN_BACKLOG, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
    if (run.l6 == nullptr) {
        std::cout << "Couldn't listen ipv6. Moving on..." << std::endl;
    } else {
        evconnlistener_set_error_cb(run.l6, accept_error_cb6);
    }
    return true;
}

}  // namespace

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
    tuneprocess();
    ServerState sest;
    sest.nvisitors = 0;
    const TimePoint t = now();
    sest.dispatch_end = sest.dispatch_start = sest.prev_dispatch_end = sest.prev_dispatch_start = t;
    std::unique_ptr<Store> store;
    Options world;
    if (!loadgame(sest, opts, &store, &world)) return 1;

    sest.eb = event_base_new();
    if (sest.eb == nullptr) {
        std::cout << "Could not create event_base. Exiting." << std::endl;
        return -1;
    }
    attachlog(sest.eb);
    if (!openmode(sest, world)) {
        attachlog(nullptr);
        event_base_free(sest.eb);
        return 1;
    }
    Running run;
    std::string error;
    // First, so that a metrics port in use stops the server before any player could have reached it.
    if (opts.metricsport != 0 && !openmetrics(run.metrics, sest, opts.metricshost, opts.metricsport, &error)) {
        std::cerr << "maze-server: " << error << std::endl;
        freeall(sest, run);
        return 1;
    }
    if (!armtick(sest, run) || !listengame(sest, opts.port, run)) {
        freeall(sest, run);
        return 1;
    }
    sest.listening = true;
    std::cerr << startline(opts) << std::endl;
    run.keepalive = openkeepalive(sest, opts.keepaliveseconds);
    Stop* stop = openstop(sest, opts, &run.l4, &run.l6);

    gatherlog(true);
    event_base_dispatch(sest.eb);
    gatherlog(false);
    quietstop(stop);
    freeall(sest, run);
    return closestop(stop, sest, std::move(store));
}
