#include "tick.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <algorithm>
#include <chrono>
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
#include "wscodec.h"
#include "wswrite.h"

namespace {
constexpr size_t WALK_AHEAD = 8;  // the walk asks for the record this many connections on

// Kept from tick to tick, so a tick in a steady game allocates nothing: the message buffer and the list of
// the players whose connections the walk leaves open, the connections it leaves output waiting on (and the
// rooms' copies, roomcopies()).
struct TickMemory {
    ViewBuffer vb;
    std::vector<Player*> bound;
    std::vector<Waiting> waiting;  // slot: the index in sest.walk; a heap, the most waiting on top
    evbuffer* scratch = evbuffer_new();  // lent to takebacktail
};
TickMemory& tickmemory() {
    static TickMemory mem;
    return mem;
}

// Anything added to a connection's output after its newest view (a "w", a pong, a close, a later view) means
// that view is no longer at the end, where it could be taken back.
void ontail(evbuffer*, const evbuffer_cb_info* info, void* arg) {
    if (info->n_added > 0) static_cast<ConnState*>(arg)->viewtail = 0;
}

// What the tick left waiting on conn is now `queued` bytes.
void notequeued(ServerState& sest, ConnState& conn, size_t queued) {
    if (queued == conn.queued) return;  // a client that keeps up: nothing waited, nothing waits
    sest.outputqueued += queued;
    sest.outputqueued -= conn.queued;
    conn.queued = queued;
}

// The heap's order: behind for the most ticks in a row on top (a client that has stopped reading; one that
// reads empties its output now and then), then the most bytes.
bool lessbehind(const Waiting& a, const Waiting& b) {
    if (a.ticks != b.ticks) return a.ticks < b.ticks;
    return a.bytes != b.bytes ? a.bytes < b.bytes : a.slot > b.slot;
}

void notewaiting(TickMemory& mem, const ConnState& conn, size_t bytes, size_t slot) {
    mem.waiting.push_back({bytes, slot, conn.behindticks});
    std::push_heap(mem.waiting.begin(), mem.waiting.end(), lessbehind);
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

// A connection behind (backlog: the bytes waiting and the views left unsent since): whether it is let go, as
// judgebacklog says, with its line.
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

// One connection let go to keep the clients' output within the budget, with its line: `waiting` is what
// waited in all, `bytes` its own share.
void dropforbudget(ServerState& sest, RoomCopies& copies, bufferevent* bev, const Room& room, size_t waiting,
                   size_t bytes) {
    std::cout << "Clients' output over budget, " << waiting << " bytes waiting: disconnecting one with " << bytes
              << std::endl;
    sest.counters.budgetdrops++;
    disconnect(bev, sest);
    copies.membershipchanged(room);
}

// Room within the budget for `queued` more bytes on conn: the connections the walk has passed that have been
// behind the longest go (a client that has stopped reading loses nothing it would still read; one that reads
// keeps its connection). False when those are not enough.
bool makeroom(ServerState& sest, TickMemory& mem, RoomCopies& copies, const ConnState& conn, size_t queued,
              WalkSums& sums) {
    while (sest.outputqueued - conn.queued + queued > sest.outputbudget) {
        if (mem.waiting.empty()) return false;
        std::pop_heap(mem.waiting.begin(), mem.waiting.end(), lessbehind);
        const Waiting gone = mem.waiting.back();
        mem.waiting.pop_back();
        const WalkEntry entry = sest.walk[gone.slot];
        sums.waiting -= gone.bytes;
        dropforbudget(sest, copies, entry.bev, sest.rooms[entry.conn->player->prid],
                      sest.outputqueued - conn.queued + queued, gone.bytes);
    }
    return true;
}

// The view of n bytes in mem.vb for the connection at slot w, with backlog bytes waiting before it. The budget
// holds while the walk queues, not only after it: others is what the other connections left waiting when the
// tick last saw them (their output has only shrunk since, by what the kernel took). False when the
// connection was let go.
bool sendview(ServerState& sest, TickMemory& mem, RoomCopies& copies, const WalkEntry& entry, size_t w, size_t n,
              size_t backlog, const Room& room, WalkSums& sums) {
    ConnState& conn = *entry.conn;
    evbuffer* const out = conn.output;
    const size_t others = sest.outputqueued - conn.queued;
    if (backlog > 0) {
        uint8_t head[WS_HEADER_MAX];
        const size_t framelen = frameheader(WS_TEXT, n, head) + n;
        const Fit fit = fitview(others, backlog, conn.viewtail, framelen, sest.outputbudget);
        if (fit == Fit::Skip) {
            conn.skipped += framelen;
            notequeued(sest, conn, backlog);
            notewaiting(mem, conn, backlog, w);
            sums.waiting += backlog;
            return true;
        }
        if (fit == Fit::Replace) {
            takebacktail(out, conn.viewtail, mem.scratch);
            conn.skipped += conn.viewtail;
            sums.bytes -= conn.viewtail;  // counted when it was queued; the client never gets it
            sums.messages--;
            backlog -= conn.viewtail;
        }
    }
    size_t left = 0;
    const size_t framelen = wstextinplace(out, conn.fd, mem.vb.text(), n, &left);
    const size_t queued = backlog + left;  // what waits now: nothing else was added since backlog was read
    if (backlog == 0 && queued > 0 && !makeroom(sest, mem, copies, conn, queued, sums)) {
        // The kernel took only part of the frame, and the rest does not fit even with the connections behind
        // gone: it would have to wait, as a frame goes whole or the connection goes.
        dropforbudget(sest, copies, entry.bev, room, others + queued, queued);
        return false;
    }
    sums.bytes += framelen;
    sums.messages++;
    notequeued(sest, conn, queued);
    if (queued == backlog + framelen) {
        // Queued whole behind what waited, untouched until something else is added (ontail).
        if (conn.tailwatch == nullptr) conn.tailwatch = evbuffer_add_cb(out, ontail, &conn);
        conn.viewtail = framelen;
    }
    // Behind something that waited, the frame was queued whole. One that went out at once, but for a part the
    // kernel did not take, waits too and counts against the budget; but it is less than a message, for a
    // client that was keeping up, so it is not among those to go first.
    sums.waiting += queued;
    if (backlog > 0) notewaiting(mem, conn, queued, w);
    return true;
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
        const size_t backlog = evbuffer_get_length(conn.output);
        // Views left unsent count as waiting until the client has taken all that did wait.
        if (backlog == 0) {
            conn.skipped = 0;
            conn.behindticks = 0;
        } else if (conn.behindticks < UINT32_MAX) {
            conn.behindticks++;
        }
        const size_t behind = backlog + conn.skipped;
        // A client that keeps up has nothing waiting and never was over the soft cap: it costs one test.
        if ((behind > 0 || conn.overticks > 0) && dropsbehind(sest, bev, conn, behind, sums)) {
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
        if (sendview(sest, mem, copies, walk[w], w, n, backlog, room, sums)) mem.bound.push_back(&player);
    }
}

// All that waits together over the budget: the connections furthest behind go first. Each was walked and
// left open, so its entry in the walk still holds.
void dropoverbudget(ServerState& sest, TickMemory& mem, RoomCopies& copies, size_t& waitingtotal) {
    const size_t over = overbudget(mem.waiting, waitingtotal, sest.outputbudget);
    for (size_t i = 0; i < over; i++) {
        const WalkEntry entry = sest.walk[mem.waiting[i].slot];
        dropforbudget(sest, copies, entry.bev, sest.rooms[entry.conn->player->prid], waitingtotal,
                      mem.waiting[i].bytes);
        waitingtotal -= mem.waiting[i].bytes;
    }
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
    const TimePoint end = now();
    sest.tickdeadline = nextdeadline(sest.tickdeadline, end,
                                     std::chrono::microseconds(sest.desired_dispatch_interval_us));
    if (sest.tickev != nullptr) armnexttick(sest, end);
}

TimePoint nextdeadline(TimePoint deadline, TimePoint end, std::chrono::nanoseconds interval) {
    const TimePoint next = deadline + interval;
    if (next <= end) return end;
    if (next - end > interval) return end + interval;
    return next;
}

void armnexttick(ServerState& sest, TimePoint current) {
    const std::chrono::nanoseconds wait = std::max(sest.tickdeadline - current, std::chrono::nanoseconds(0));
    const int64_t us = wait.count() / 1000;
    const timeval tv{time_t(us / 1000000), suseconds_t(us % 1000000)};
    // libevent counts the wait from the time it read when this loop turn began, before the tick's work:
    // without a fresh reading the timer would fire early by as long as the tick took.
    event_base_update_cache_time(sest.eb);
    event_add(sest.tickev, &tv);
}
