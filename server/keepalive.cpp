/*
 * A persistent timer on the event loop runs pingquiet once a second with the quiet time fixed at
 * opening. The sweep walks the connection table and stamps each connection it pings, and that
 * stamp holds off the next ping for a full quiet time.
 */
#include "keepalive.h"

#include <event2/event.h>

#include "wswrite.h"

struct Keepalive {
    ServerState* sest{};
    event* timer{};
    std::chrono::seconds quiet{};
};

namespace {
void onsweep(evutil_socket_t, short, void* arg) {
    Keepalive& k = *static_cast<Keepalive*>(arg);
    pingquiet(*k.sest, now(), k.quiet);
}
}  // namespace

Keepalive* openkeepalive(ServerState& sest, int seconds) {
    if (seconds <= 0) return nullptr;
    auto* k = new Keepalive{&sest, nullptr, std::chrono::seconds(seconds)};
    k->timer = event_new(sest.eb, -1, EV_PERSIST, onsweep, k);
    const timeval second{1, 0};
    if (k->timer == nullptr || event_add(k->timer, &second) != 0) {
        // closekeepalive copes with a null timer, so both failures end here.
        closekeepalive(k);
        return nullptr;
    }
    return k;
}

void closekeepalive(Keepalive* k) {
    if (k == nullptr) return;
    if (k->timer != nullptr) event_free(k->timer);
    delete k;
}

size_t pingquiet(ServerState& sest, TimePoint at, std::chrono::nanoseconds quiet) {
    size_t pinged = 0;
    for (auto& [key, conn] : sest.connst) {
        if (!(conn.connf & Connf::WSACCEPTED) || (conn.connf & (Connf::DISCONNECTING | Connf::FAILED))) continue;
        const Player* p = conn.player;
        if (p != nullptr && !p->waiting && p->prid != 0) continue;  // the tick sends it a view every 100 ms
        // The later of the two counts: with a quiet time of 30 s, a last read at 100 and a ping at
        // 130, the next is due at 160, not at the next sweep.
        const TimePoint last = conn.last_active > conn.lastping ? conn.last_active : conn.lastping;
        if (at - last < quiet) continue;
        wsping(reinterpret_cast<bufferevent*>(key));
        conn.lastping = at;
        sest.counters.keepalivepings++;
        pinged++;
    }
    return pinged;
}
