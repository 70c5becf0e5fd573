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
#include "commitqueue.h"
#include "conn.h"
#include "players.h"
#include "roomcopy.h"
#include "view.h"
#include "world.h"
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
    std::vector<Waiting> waiting;  // slot: the index in sest.walk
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
    sest.outputqueued += queued;
    sest.outputqueued -= conn.queued;
    conn.queued = queued;
}

// mem.waiting is a heap, the most waiting on top.
bool fewerbytes(const Waiting& a, const Waiting& b) { return a.bytes != b.bytes ? a.bytes < b.bytes : a.slot > b.slot; }

// Room within the budget for `queued` more bytes on conn: the connections furthest behind that the walk has
// passed go (a client that has stopped reading loses nothing it would still read; one that reads keeps its
// connection). False when those are not enough.
bool makeroom(ServerState& sest, TickMemory& mem, RoomCopies& copies, const ConnState& conn, size_t queued,
              size_t* waitingtotal) {
    while (sest.outputqueued - conn.queued + queued > sest.outputbudget) {
        if (mem.waiting.empty()) return false;
        std::pop_heap(mem.waiting.begin(), mem.waiting.end(), fewerbytes);
        const Waiting gone = mem.waiting.back();
        mem.waiting.pop_back();
        const WalkEntry entry = sest.walk[gone.slot];
        std::cout << "Clients' output over budget, " << sest.outputqueued - conn.queued + queued
                  << " bytes waiting: disconnecting one with " << gone.bytes << std::endl;
        sest.counters.budgetdrops++;
        *waitingtotal -= gone.bytes;
        const Room& room = sest.rooms[entry.conn->player->prid];
        disconnect(entry.bev, sest);
        copies.membershipchanged(room);
    }
    return true;
}
}  // namespace

void runtick(ServerState& sest, TimePoint start) {
    sest.prev_dispatch_start = sest.dispatch_start;
    sest.prev_dispatch_end = sest.dispatch_end;
    sest.dispatch_start = start;
    // Measured, not assumed, and not clamped: a late timer moves players further.
    const int64_t ms = (sest.dispatch_start - sest.prev_dispatch_start).count() / 1000000;
    const double dt = double(ms) / 1000.0;

    TickMemory& mem = tickmemory();
    RoomCopies& copies = roomcopies();
    copies.newtick();
    mem.bound.clear();
    mem.waiting.clear();
    size_t waitingtotal = 0;
    // Summed here and added to the counters once, so the walk does not store to the state for every player.
    uint64_t nmessages = 0, nbytes = 0, ndrops = 0, nsoftdrops = 0;
    if (sest.walkstale || sest.walk.size() != sest.connst.size()) {
        sest.walk.clear();
        for (auto& [key, conn] : sest.connst) sest.walk.push_back({reinterpret_cast<bufferevent*>(key), &conn});
        sest.walkstale = false;
    }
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
        size_t backlog = evbuffer_get_length(out);
        // Views left unsent count as waiting until the client has taken all that did wait.
        if (backlog == 0) conn.skipped = 0;
        const size_t behind = backlog + conn.skipped;
        // A client that keeps up has nothing waiting and never was over the soft cap: it costs one test.
        if (behind > 0 || conn.overticks > 0) {
            const Backlog verdict = judgebacklog(behind, &conn.overticks);
            if (verdict != Backlog::Keep) {
                if (verdict == Backlog::OverCap) {
                    std::cout << "Client is not reading, " << behind << " bytes waiting: disconnecting" << std::endl;
                    ndrops++;
                } else {
                    std::cout << "Client is not keeping up, " << behind << " bytes waiting for " << conn.overticks
                              << " ticks: disconnecting" << std::endl;
                    nsoftdrops++;
                }
                disconnect(bev, sest);
                copies.membershipchanged(room);
                continue;
            }
        }

        if (player.pos == Vec{0, 0}) {
            spawn(player, room);  // no move in the tick of the spawn
        } else {
            move(player, room, dt);
        }

        // The window stays where the move left the player, on the exit cell in the tick of a first visit.
        const int32_t px = player.pos.x / 1000, py = player.pos.y / 1000;
        if (exitrule(player, room) == ExitVisit::Done) {
            wstext(bev, "w");
            const bool placed = levelup(sest, player);
            if (!placed) player.xp = 0;  // the campaign starts again on the next connection
            // Stored by the commit that ends this loop turn; the "w" reaches the socket no earlier than the
            // next turn, as the buffered socket writes when the loop finds it writable.
            notelevel(sest, player);
            if (!placed) {
                // The player goes now, the connection once the "w" is out (onsocketwrite): a teardown here
                // would discard it.
                unbind(sest, conn);
                conn.connf = Connf::DISCONNECTING;
            } else {
                copies.membershipchanged(sest.rooms[player.prid]);
                mem.bound.push_back(&player);
            }
            copies.membershipchanged(room);
            continue;  // no view message in the tick of a level change
        }
        size_t self;
        const RoomCopy& copy = copies.current(room, player, &self);
        const size_t n = buildview(mem.vb, player, px, py, copy, self);
        mem.bound.push_back(&player);
        // The budget holds while the walk queues, not only after it: others is what the other connections
        // left waiting when the tick last saw them (their output has only shrunk since, by what the kernel took).
        const size_t others = sest.outputqueued - conn.queued;
        if (backlog > 0) {
            uint8_t head[WS_HEADER_MAX];
            const size_t framelen = frameheader(WS_TEXT, n, head) + n;
            const Fit fit = fitview(others, backlog, conn.viewtail, framelen, sest.outputbudget);
            if (fit == Fit::Skip) {
                conn.skipped += framelen;
                notequeued(sest, conn, backlog);
                mem.waiting.push_back({backlog, w});
                std::push_heap(mem.waiting.begin(), mem.waiting.end(), fewerbytes);
                waitingtotal += backlog;
                continue;
            }
            if (fit == Fit::Replace) {
                takebacktail(out, conn.viewtail, mem.scratch);
                conn.skipped += conn.viewtail;
                nbytes -= conn.viewtail;  // counted when it was queued; the client never gets it
                nmessages--;
                backlog -= conn.viewtail;
            }
        }
        const size_t framelen = wstextinplace(out, conn.fd, mem.vb.text(), n);
        const size_t queued = evbuffer_get_length(out);
        if (backlog == 0 && queued > 0 && !makeroom(sest, mem, copies, conn, queued, &waitingtotal)) {
            // The kernel took only part of the frame, and the rest does not fit even with the connections
            // behind gone: it would have to wait, as a frame goes whole or the connection goes.
            std::cout << "Clients' output over budget, " << sest.outputqueued - conn.queued + queued
                      << " bytes waiting: disconnecting one with " << queued << std::endl;
            sest.counters.budgetdrops++;
            disconnect(bev, sest);
            copies.membershipchanged(room);
            mem.bound.pop_back();
            continue;
        }
        nbytes += framelen;
        nmessages++;
        notequeued(sest, conn, queued);
        if (queued == backlog + framelen) {
            // Queued whole behind what waited, untouched until something else is added (ontail).
            if (conn.tailwatch == nullptr) conn.tailwatch = evbuffer_add_cb(out, ontail, &conn);
            conn.viewtail = framelen;
        }
        // Behind something that waited, the frame was queued whole. One that went out at once, but for a part
        // the kernel did not take, waits too and counts against the budget; but it is less than a message,
        // for a client that was keeping up, so it is not among those to go first.
        waitingtotal += queued;
        if (backlog > 0) {
            mem.waiting.push_back({queued, w});
            std::push_heap(mem.waiting.begin(), mem.waiting.end(), fewerbytes);
        }
    }
    sest.counters.viewmessages += nmessages;
    sest.counters.viewbytes += nbytes;
    sest.counters.slowconsumerdrops += ndrops;
    sest.counters.softlimitdrops += nsoftdrops;

    // All that waits together over the budget: the connections furthest behind go first. Each was walked
    // above and left open, so its entry in the walk still holds.
    const size_t over = overbudget(mem.waiting, waitingtotal, sest.outputbudget);
    for (size_t i = 0; i < over; i++) {
        const WalkEntry entry = walk[mem.waiting[i].slot];
        std::cout << "Clients' output over budget, " << waitingtotal << " bytes waiting: disconnecting one with "
                  << mem.waiting[i].bytes << std::endl;
        waitingtotal -= mem.waiting[i].bytes;
        const Room& room = sest.rooms[entry.conn->player->prid];
        disconnect(entry.bev, sest);
        copies.membershipchanged(room);
    }
    sest.counters.budgetdrops += over;
    sest.counters.outputwaiting = waitingtotal;

    // A mark shows in exactly one tick: cleared for every connection still open, waiting players included.
    // Nothing but the walk's own teardowns closes one during the tick.
    for (Player* player : mem.bound) player->marking = false;
    sest.dispatch_end = now();
}

TimePoint nextdeadline(TimePoint deadline, TimePoint end, std::chrono::nanoseconds interval) {
    const TimePoint next = deadline + interval;
    if (next <= end) return end;
    if (next - end > interval) return end + interval;
    return next;
}

void armtick(ServerState& sest, TimePoint current) {
    const std::chrono::nanoseconds wait = std::max(sest.tickdeadline - current, std::chrono::nanoseconds(0));
    const int64_t us = wait.count() / 1000;
    const timeval tv{time_t(us / 1000000), suseconds_t(us % 1000000)};
    // libevent counts the wait from the time it read when this loop turn began, before the tick's work:
    // without a fresh reading the timer would fire early by as long as the tick took.
    event_base_update_cache_time(sest.eb);
    event_add(sest.tickev, &tv);
}

void dispatch(evutil_socket_t fd, short what, void* ptr) {
    (void)fd;
    (void)what;
    ServerState& sest = *static_cast<ServerState*>(ptr);
    const TimePoint start = now();
    if (sest.bus != nullptr) busbeforetick(sest, start);
    runtick(sest, start);
    if (sest.bus != nullptr) busaftertick(sest, start);
    sest.counters.tickduration.observe((sest.dispatch_end - sest.dispatch_start).count());
    const int64_t gap = (sest.dispatch_start - sest.prev_dispatch_start).count();
    sest.counters.ticklateness.observe(gap - int64_t(sest.desired_dispatch_interval_us) * 1000);
    const TimePoint end = now();
    sest.tickdeadline = nextdeadline(sest.tickdeadline, end,
                                     std::chrono::microseconds(sest.desired_dispatch_interval_us));
    if (sest.tickev != nullptr) armtick(sest, end);
}
