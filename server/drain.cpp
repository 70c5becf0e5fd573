#include "drain.h"

#include <event2/event.h>

#include <csignal>
#include <iostream>
#include <memory>
#include <string>

#include "acceptpause.h"
#include "conn.h"
#include "roster.h"

namespace {
constexpr int DRAIN_POLL_MS = 20;   // how often the stop looks at what is left: a few times a tick
constexpr int CLOSE_WAIT_MS = 1000; // for the close frames to leave; a client that reads nothing is not waited for
}  // namespace

struct Drain {
    ServerState* sest{};
    std::string world;
    int seconds{};
    evconnlistener** listeners[2]{};
    event* signals[2]{};
    event* poll{};
    enum class Step { Playing, Storing, Releasing, Closing, Done } step = Step::Playing;
    int signal{};
    TimePoint deadline{};  // the bound on Redis
    TimePoint closedby{};  // the bound on the close frames
    uint64_t storedbefore{};
    uint64_t sentbefore{};
    uint64_t handedback{};
    int status{};
    // Expires with the drain: the release's answer may come while the bus is freed, after the loop.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
};

namespace {

const char* signalname(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// Every WebSocket gets its close frame and its player leaves the game here (the tick skips it from now on);
// the connection goes once the frame is out. A connection that has sent nothing yet goes now. Joins whose
// reply is on its way, and upgrades waiting for the world, stay; the latter are closed like the rest once
// they are players (called again at every poll).
void closeplayers(Drain& d) {
    ServerState& sest = *d.sest;
    std::vector<uint64_t> idle;
    for (auto& [key, conn] : sest.connst) {
        if (conn.connf & (Connf::DISCONNECTING | Connf::FAILED)) continue;
        bufferevent* bev = reinterpret_cast<bufferevent*>(key);
        if (conn.connf & Connf::WSACCEPTED) {
            sendaway(sest, bev, conn);
        } else if (conn.connf == Connf::RESET && conn.heldpid == 0) {
            idle.push_back(key);
        }
    }
    for (uint64_t key : idle) disconnect(reinterpret_cast<bufferevent*>(key), sest);
}

void finish(Drain& d) {
    const auto unstored = worldunstored(*d.sest);
    for (const auto& [pid, xp] : unstored) {
        std::cout << "World: could not store player " << pid << " at level " << (xp + 1) << "; by hand: SET "
                  << playerkey(d.world, pid) << " " << encodeplayer(xp) << std::endl;
    }
    // Every player closed with 1012 since the signal: those whose lease ran out while Redis was away too.
    d.handedback = d.sest->counters.sentaway - d.sentbefore;
    const uint64_t stored = worldlevelsstored(*d.sest) - d.storedbefore;
    std::cout << "Got " << signalname(d.signal) << ": " << d.handedback << " players handed back to the world, "
              << stored << " level changes stored";
    if (!unstored.empty()) std::cout << ", " << unstored.size() << " could not be (above)";
    std::cout << ". Exiting." << std::endl;
    d.status = unstored.empty() ? 0 : 1;
    d.step = Drain::Step::Done;
    event_del(d.poll);
    event_base_loopexit(d.sest->eb, nullptr);
}

void close(Drain& d, TimePoint at) {
    d.step = Drain::Step::Closing;
    d.closedby = at + std::chrono::milliseconds(CLOSE_WAIT_MS);
    closeplayers(d);
}

void pollcb(evutil_socket_t, short, void* ptr) {
    Drain& d = *static_cast<Drain*>(ptr);
    const TimePoint at = now();
    const bool late = at >= d.deadline;
    switch (d.step) {
    case Drain::Step::Storing:
        if (worldinflight(*d.sest).none()) {
            // Released before the close, so that a player coming back elsewhere at once finds its pid free.
            d.step = Drain::Step::Releasing;
            worldrelease(*d.sest, [&d, alive = std::weak_ptr<int>(d.alive)] {
                if (!alive.expired() && d.step == Drain::Step::Releasing) close(d, now());
            });
        } else if (late) {
            close(d, at);  // Redis is still away: the players go elsewhere with what the world has
        }
        return;
    case Drain::Step::Releasing:
        if (late) close(d, at);
        return;
    case Drain::Step::Closing:
        closeplayers(d);
        if ((d.sest->connst.empty() || at >= d.closedby) && (worldinflight(*d.sest).none() || late)) finish(d);
        return;
    default: return;
    }
}

void onsignal(evutil_socket_t sig, short, void* ptr) {
    Drain& d = *static_cast<Drain*>(ptr);
    if (d.step != Drain::Step::Playing) return;
    d.signal = int(sig);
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
    d.step = Drain::Step::Storing;
    d.deadline = now() + std::chrono::seconds(d.seconds);
    d.storedbefore = worldlevelsstored(*d.sest);
    d.sentbefore = d.sest->counters.sentaway;
    const timeval every{0, DRAIN_POLL_MS * 1000};
    event_add(d.poll, &every);
}

}  // namespace

Drain* opendrain(ServerState& sest, const Options& opts, evconnlistener** l4, evconnlistener** l6) {
    auto* d = new Drain;
    d->sest = &sest;
    d->world = opts.worldname;
    d->seconds = opts.drainseconds;
    d->listeners[0] = l4;
    d->listeners[1] = l6;
    d->signals[0] = evsignal_new(sest.eb, SIGTERM, onsignal, d);
    d->signals[1] = evsignal_new(sest.eb, SIGINT, onsignal, d);
    for (event* ev : d->signals) {
        if (ev != nullptr) event_add(ev, nullptr);
    }
    d->poll = event_new(sest.eb, -1, EV_PERSIST, pollcb, d);
    return d;
}

int closedrain(Drain* d) {
    if (d == nullptr) return 0;
    for (event* ev : d->signals) {
        if (ev != nullptr) event_free(ev);
    }
    if (d->poll != nullptr) event_free(d->poll);
    const int status = d->status;
    delete d;
    return status;
}
