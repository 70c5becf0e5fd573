#include "tick.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <iostream>
#include <vector>

#include "backlog.h"
#include "bus.h"
#include "saves.h"
#include "conn.h"
#include "players.h"
#include "roomcopy.h"
#include "view.h"
#include "rules.h"
#include "wswrite.h"

namespace {
constexpr size_t WALK_AHEAD = 8;  // the walk asks for the record this many connections on

// Kept from tick to tick, so a tick in a steady game allocates nothing: the message buffer and the list of
// the players whose connections the walk leaves open, the connections it leaves output waiting on (and the
// rooms' copies, roomcopies()).
struct TickMemory {
    ViewBuffer vb;
    std::vector<Player*> bound;
    std::vector<Waiting> waiting;  // slot: the index in sest.walk
};
TickMemory& tickmemory() {
    static TickMemory mem;
    return mem;
}

// What one walk sums up, added to the counters once, so the walk does not store to the state for every player.
struct WalkSums {
    uint64_t messages{}, bytes{}, drops{}, softdrops{};
    size_t waiting{};  // bytes left waiting by the connections walked and kept
};

// The tick's clock: this start and the previous ones. The step is measured, not assumed, and not clamped:
// a late timer moves players further. In seconds.
double steptick(ServerState& sest, TimePoint start) {
    sest.prev_dispatch_start = sest.dispatch_start;
    sest.prev_dispatch_end = sest.dispatch_end;
    sest.dispatch_start = start;
    const int64_t ms = (sest.dispatch_start - sest.prev_dispatch_start).count() / 1000000;
    return double(ms) / 1000.0;
}

// The flat list of connections, remade when connst has changed.
void refreshwalk(ServerState& sest) {
    if (!sest.walkstale && sest.walk.size() == sest.connst.size()) return;
    sest.walk.clear();
    for (auto& [key, conn] : sest.connst) sest.walk.push_back({reinterpret_cast<bufferevent*>(key), &conn});
    sest.walkstale = false;
}

// A connection with output waiting: whether it is let go, as judgebacklog says, with its line.
bool dropsbehind(ServerState& sest, bufferevent* bev, ConnState& conn, size_t backlog, WalkSums& sums) {
    const Backlog verdict = judgebacklog(backlog, &conn.overticks);
    if (verdict == Backlog::Keep) return false;
    if (verdict == Backlog::OverCap) {
        std::cout << "Client is not reading, " << backlog << " bytes waiting: disconnecting" << std::endl;
        sums.drops++;
    } else {
        std::cout << "Client is not keeping up, " << backlog << " bytes waiting for " << conn.overticks
                  << " ticks: disconnecting" << std::endl;
        sums.softdrops++;
    }
    disconnect(bev, sest);
    return true;
}

// The second arrival at the exit: "w", and the next level, or the campaign's end.
void finishlevel(ServerState& sest, bufferevent* bev, ConnState& conn, Player& player, const Room& room,
                 TickMemory& mem, RoomCopies& copies) {
    wstext(bev, "w");
    const bool placed = levelup(sest, player);
    if (!placed) player.xp = 0;  // the campaign starts again on the next connection
    // Saved as the mode keeps players (saves.h); the "w" reaches the socket no earlier than the next turn,
    // as the buffered socket writes when the loop finds it writable.
    notelevel(sest, player);
    if (!placed) {
        // The player goes now, the connection once the "w" is out (onsocketwrite): a teardown here would
        // discard it.
        unbind(sest, conn);
        conn.connf = Connf::DISCONNECTING;
    } else {
        copies.membershipchanged(sest.rooms[player.prid]);
        mem.bound.push_back(&player);
    }
    copies.membershipchanged(room);
}

// The walk over every connection: each started player is spawned or moved, handles the exit, and gets its
// view message.
void walkplayers(ServerState& sest, TickMemory& mem, RoomCopies& copies, double dt, WalkSums& sums) {
    // A teardown below erases the record walked and marks the list stale; the records after it stay where
    // they are, as the map's nodes do not move, and the walk goes on over them.
    const size_t nwalk = sest.walk.size();
    const WalkEntry* const walk = sest.walk.data();
    for (size_t w = 0; w < nwalk; w++) {
        // The records a few steps on, and their players, are asked for early: each lies somewhere else.
        if (w + WALK_AHEAD < nwalk) __builtin_prefetch(walk[w + WALK_AHEAD].conn);
        if (w + WALK_AHEAD / 2 < nwalk) {
            const ConnState& soon = *walk[w + WALK_AHEAD / 2].conn;
            if (soon.player != nullptr) __builtin_prefetch(soon.player);
            if (soon.output != nullptr) __builtin_prefetch(soon.output);  // its length is read first
        }
        ConnState& conn = *walk[w].conn;
        if (conn.cpid == 0) continue;
        Player& player = *conn.player;
        if (player.waiting) {
            mem.bound.push_back(&player);
            continue;
        }
        bufferevent* const bev = walk[w].bev;
        const Room& room = sest.rooms[player.prid];

        if (conn.output == nullptr) {
            conn.output = bufferevent_get_output(bev);
            conn.fd = bufferevent_getfd(bev);
        }
        evbuffer* const out = conn.output;
        const size_t backlog = evbuffer_get_length(out);
        // A client that keeps up has nothing waiting and never was over the soft cap: it costs one test.
        if ((backlog > 0 || conn.overticks > 0) && dropsbehind(sest, bev, conn, backlog, sums)) {
            copies.membershipchanged(room);
            continue;
        }

        if (player.pos == Vec{0, 0}) {
            spawn(player, room);  // no move in the tick of the spawn
        } else {
            move(player, room, dt);
        }

        // The window stays where the move left the player, on the exit cell in the tick of a first visit.
        const int32_t px = player.pos.x / 1000, py = player.pos.y / 1000;
        if (exitrule(player, room) == ExitVisit::Done) {
            finishlevel(sest, bev, conn, player, room, mem, copies);
            continue;  // no view message in the tick of a level change
        }
        size_t self;
        const RoomCopy& copy = copies.current(room, player, &self);
        const size_t n = buildview(mem.vb, player, px, py, copy, self);
        const size_t framelen = wstextinplace(out, conn.fd, mem.vb.text(), n);
        sums.bytes += framelen;
        sums.messages++;
        mem.bound.push_back(&player);
        // Behind something that waited, the frame was queued whole. One that went out at once, but for a part
        // the kernel did not take, is left out: less than a message, for a client that was keeping up.
        if (backlog > 0) {
            mem.waiting.push_back({backlog + framelen, w});
            sums.waiting += backlog + framelen;
        }
    }
}

// All that waits together over the budget: the connections furthest behind go first. Each was walked and
// left open, so its entry in the walk still holds.
void dropoverbudget(ServerState& sest, TickMemory& mem, RoomCopies& copies, size_t& waitingtotal) {
    const size_t over = overbudget(mem.waiting, waitingtotal, OUTPUT_BUDGET);
    for (size_t i = 0; i < over; i++) {
        const WalkEntry entry = sest.walk[mem.waiting[i].slot];
        std::cout << "Clients' output over budget, " << waitingtotal << " bytes waiting: disconnecting one with "
                  << mem.waiting[i].bytes << std::endl;
        waitingtotal -= mem.waiting[i].bytes;
        const Room& room = sest.rooms[entry.conn->player->prid];
        disconnect(entry.bev, sest);
        copies.membershipchanged(room);
    }
    sest.counters.budgetdrops += over;
    sest.counters.outputwaiting = waitingtotal;
}

}  // namespace

void runtick(ServerState& sest, TimePoint start) {
    const double dt = steptick(sest, start);
    TickMemory& mem = tickmemory();
    RoomCopies& copies = roomcopies();
    copies.newtick();
    mem.bound.clear();
    mem.waiting.clear();
    refreshwalk(sest);
    WalkSums sums;
    walkplayers(sest, mem, copies, dt, sums);
    sest.counters.viewmessages += sums.messages;
    sest.counters.viewbytes += sums.bytes;
    sest.counters.slowconsumerdrops += sums.drops;
    sest.counters.softlimitdrops += sums.softdrops;
    dropoverbudget(sest, mem, copies, sums.waiting);
    // A mark shows in exactly one tick: cleared for every connection still open, waiting players included.
    // Nothing but the walk's own teardowns closes one during the tick.
    for (Player* player : mem.bound) player->marking = false;
    sest.dispatch_end = now();
}

void dispatch(evutil_socket_t fd, short what, void* ptr) {
    (void)fd;
    (void)what;
    ServerState& sest = *static_cast<ServerState*>(ptr);
    const TimePoint start = now();
    const bool world = sest.home == Home::World;
    if (world) busbeforetick(sest, start);
    runtick(sest, start);
    if (world) busaftertick(sest, start);
    sest.counters.tickduration.observe((sest.dispatch_end - sest.dispatch_start).count());
    const int64_t gap = (sest.dispatch_start - sest.prev_dispatch_start).count();
    sest.counters.ticklateness.observe(gap - int64_t(sest.desired_dispatch_interval_us) * 1000);
}
