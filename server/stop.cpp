#include "stop.h"

#include <event2/event.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include "acceptpause.h"
#include "conn.h"
#include "roster.h"
#include "store.h"
#include "worldstop.h"

namespace {
}  // namespace

struct Stop {
    ServerState* sest{};
    bool world{};  // else --data
    event* signals[2]{};
    int signal{};  // the one that came, for the closing line
    // --world: the drain.
    std::string name;  // the world's: its keys' prefix
    int seconds{};
    evconnlistener** listeners[2]{};
    event* poll{};
    enum class Step { Playing, Storing, Releasing, Closing, Done } step = Step::Playing;
    TimePoint deadline{};  // the bound on Redis
    TimePoint closedby{};  // the bound on the close frames
    uint64_t storedbefore{};
    uint64_t sentbefore{};
    uint64_t handedback{};
    int status{};
    // Expires with the stop: the release's answer may come while the bus is freed, after the loop.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

namespace {

const char* signalname(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// ---- --world: the drain ------------------------------------------------------------------------------------

// Every WebSocket gets its close frame and its player leaves the game here (the tick skips it from now on);
// the connection goes once the frame is out. A connection that has sent nothing yet goes now. Joins whose
// reply is on its way, and upgrades waiting for the world, stay; the latter are closed like the rest once
// they are players (called again at every poll).
void closeplayers(Stop& d) {
    ServerState& sest = *d.sest;
    std::vector<bufferevent*> idle;
    for (auto& entry : sest.connst) {
        ConnState& conn = entry.second;
        if (conn.connf & (Connf::DISCONNECTING | Connf::FAILED)) continue;
        if (conn.connf & Connf::WSACCEPTED) {
            sendaway(sest, conn.bev, conn);
        } else if (conn.connf == Connf::RESET && conn.heldpid == 0) {
            idle.push_back(conn.bev);
        }
    }
    for (bufferevent* bev : idle) disconnect(bev, sest);
}

void finish(Stop& d) {
    const auto unstored = worldunstored(*d.sest);
    for (const auto& [pid, xp] : unstored) {
        std::cout << "World: could not store player " << pid << " at level " << (xp + 1) << "; by hand: SET "
                  << playerkey(d.name, pid) << " " << encodeplayer(xp) << std::endl;
    }
    // Every player closed with 1012 since the signal: those whose lease ran out while Redis was away too.
    d.handedback = d.sest->counters.sentaway - d.sentbefore;
    const uint64_t stored = worldlevelsstored(*d.sest) - d.storedbefore;
    std::cout << "Got " << signalname(d.signal) << ": " << d.handedback << (d.handedback == 1 ? " player" : " players")
              << " handed back to the world, " << stored << (stored == 1 ? " level change" : " level changes")
              << " stored";
    if (!unstored.empty()) std::cout << ", " << unstored.size() << " could not be (above)";
    std::cout << ". Exiting." << std::endl;
    d.status = unstored.empty() ? 0 : 1;
    d.step = Stop::Step::Done;
    event_del(d.poll);
    event_base_loopexit(d.sest->eb, nullptr);
}

void close(Stop& d, TimePoint at) {
    d.step = Stop::Step::Closing;
    d.closedby = at + std::chrono::milliseconds(CLOSE_WAIT_MS);
    closeplayers(d);
}

void pollcb(evutil_socket_t, short, void* ptr) {
    Stop& d = *static_cast<Stop*>(ptr);
    const TimePoint at = now();
    const bool late = at >= d.deadline;
    switch (d.step) {
    case Stop::Step::Storing:
        if (worldinflight(*d.sest).none()) {
            // Released before the close, so that a player coming back elsewhere at once finds its pid free.
            d.step = Stop::Step::Releasing;
            worldkeepplaces(*d.sest);  // before the release: stored by the time it is answered
            worldrelease(*d.sest, [&d, alive = std::weak_ptr<int>(d.alive)] {
                if (!alive.expired() && d.step == Stop::Step::Releasing) close(d, now());
            });
        } else if (late) {
            close(d, at);  // Redis is still away: the players go elsewhere with what the world has
        }
        return;
    case Stop::Step::Releasing:
        if (late) close(d, at);
        return;
    case Stop::Step::Closing:
        closeplayers(d);
        if ((d.sest->connst.empty() || at >= d.closedby) && (worldinflight(*d.sest).none() || late)) finish(d);
        return;
    default: return;
    }
}

void startdrain(Stop& d) {
    // From now on a signal has its default effect: a second one ends the process at once.
    for (event* ev : d.signals) {
        if (ev != nullptr) event_del(ev);
    }
    // Refused from now on, on both families: the front takes the next process at once.
    for (evconnlistener** l : d.listeners) {
        if (*l == nullptr) continue;
        forgetpause(*l);
        evconnlistener_free(*l);
        *l = nullptr;
    }
    d.step = Stop::Step::Storing;
    d.sest->draining = true;
    d.sest->listening = false;
    d.deadline = now() + std::chrono::seconds(d.seconds);
    d.storedbefore = worldlevelsstored(*d.sest);
    d.sentbefore = d.sest->counters.sentaway;
    const timeval every{0, DRAIN_POLL_MS * 1000};
    event_add(d.poll, &every);
}

// ---- --data: the clean stop --------------------------------------------------------------------------------

// The end of a clean stop, after the loop's last commit: the log folded into the file, the file closed, and
// one line that says so. 1 when levels of the last turns could not be stored.
int closestore(std::unique_ptr<Store> store, const ServerState& sest, int signal) {
    const char* name = signalname(signal);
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

void onsignal(evutil_socket_t sig, short, void* ptr) {
    Stop& d = *static_cast<Stop*>(ptr);
    if (!d.world) {
        // The loop ends, and what its end leaves to do stores the rest; a second signal while it does ends
        // the process at once: every commit is in the log already.
        d.signal = int(sig);
        event_base_loopexit(d.sest->eb, nullptr);
        return;
    }
    if (d.step != Stop::Step::Playing) return;
    d.signal = int(sig);
    startdrain(d);
}

}  // namespace

Stop* openstop(ServerState& sest, const Options& opts, evconnlistener** l4, evconnlistener** l6) {
    if (sest.home == Home::Memory) return nullptr;
    const bool world = sest.home == Home::World;
    auto* d = new Stop;
    d->sest = &sest;
    d->world = world;
    d->signals[0] = evsignal_new(sest.eb, SIGTERM, onsignal, d);
    d->signals[1] = evsignal_new(sest.eb, SIGINT, onsignal, d);
    for (event* ev : d->signals) {
        if (ev != nullptr) event_add(ev, nullptr);
    }
    if (world) {
        d->name = opts.worldname;
        d->seconds = opts.drainseconds;
        d->listeners[0] = l4;
        d->listeners[1] = l6;
        d->poll = event_new(sest.eb, -1, EV_PERSIST, pollcb, d);
    }
    return d;
}

void quietstop(Stop* d) {
    if (d == nullptr) return;
    for (event*& ev : d->signals) {
        if (ev != nullptr) event_free(ev);
        ev = nullptr;
    }
    if (d->poll != nullptr) event_free(d->poll);
    d->poll = nullptr;
}

int closestop(Stop* d, const ServerState& sest, std::unique_ptr<Store> store) {
    if (d == nullptr) return 0;
    const std::unique_ptr<Stop> owned(d);
    quietstop(d);
    if (d->world) return d->status;
    if (d->signal == 0) return 0;
    return closestore(std::move(store), sest, d->signal);
}
