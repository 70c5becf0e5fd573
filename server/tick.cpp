#include "tick.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iostream>
#include <vector>

#include "conn.h"
#include "world.h"
#include "ws.h"

void spawn(Player& player, const Room& room) {
    std::uniform_int_distribution<uint32_t> customdist(1, room.rwidth * 1000 - 1);
    for (int k = 0; k < SPAWN_TRIES; k++) {
        // Coordinates are never 0, so a spawned player is never taken for an unplaced one.
        player.initpos.x = player.pos.x = int32_t(customdist(mtwister));
        player.initpos.y = player.pos.y = int32_t(customdist(mtwister));
        const uint32_t px = uint32_t(player.pos.x) / 1000, py = uint32_t(player.pos.y) / 1000;
        if (!(room.rmaze[py * room.rwidth + px] & CELL_EXIT)) return;
    }
    // Ten draws in the exit cell: the tenth stays.
}

void move(Player& player, const Room& room, double dt) {
    const int32_t opx = player.pos.x / 1000, opy = player.pos.y / 1000;
    // Single precision on purpose: clients predict positions with the same rounding.
    const float x = float(double(float(player.pos.x)) + double(float(player.vel.x)) * dt);
    const float y = float(double(float(player.pos.y)) + double(float(player.vel.y)) * dt);
    const float w = float(room.rwidth * 1000u);
    // Against the outer border nothing moves, on either axis.
    if (!(0 < x && 0 < y && x < w && y < w)) return;

    const int32_t px = int32_t(x) / 1000, py = int32_t(y) / 1000;
    const uint8_t cell = room.rmaze[uint32_t(py) * room.rwidth + uint32_t(px)];
    // A candidate across a cell corner is refused on both axes. Otherwise only the candidate cell's passage
    // facing the old cell is looked at, however far away the candidate is; the other axis slides on.
    const bool straight = px == opx || py == opy;
    if (straight && (px == opx || (px < opx && (cell & CELL_RIGHT)) || (px > opx && (cell & CELL_LEFT)))) {
        player.pos.x = int32_t(x);
    }
    if (straight && (py == opy || (py < opy && (cell & CELL_UP)) || (py > opy && (cell & CELL_DOWN)))) {
        player.pos.y = int32_t(y);
    }
}

namespace {

// Every record a view message carries is "x,y,vx,vy,idhigh,idlow,flags;". Only x and y depend on the
// receiver, so the rest (the tail) is formatted once per player and tick and copied into each message that
// shows the player. With a thousand players in one room a tick writes a million records: the copies below
// are fixed-size (one or two vector stores) and the buffer keeps SLACK bytes for what they write beyond
// the text.
constexpr size_t SLACK = 64;
constexpr size_t OWN_MAX = 49 + 44;       // window and own record with 32-bit velocities
constexpr size_t RECORD_MAX = 2 * 6 + 35;  // two table coordinates and the longest tail

struct Tail {
    char text[40];
    uint8_t len;
};

char* putint(char* out, int64_t value) { return std::to_chars(out, out + 24, value).ptr; }

Tail mktail(const Player& q, int32_t flags) {
    Tail t{};
    char* out = t.text;
    out = putint(out, q.vel.x);
    *out++ = ',';
    out = putint(out, q.vel.y);
    *out++ = ',';
    out = putint(out, (q.pid >> 8) & 255);
    *out++ = ',';
    out = putint(out, q.pid & 255);
    *out++ = ',';
    out = putint(out, flags);
    *out++ = ';';
    t.len = uint8_t(out - t.text);
    return t;
}

// A neighbour's window coordinate is its distance (at most REACH) plus 3000 to 3999: -1000 to 7999. The text
// of each, with the comma after it, is looked up instead of converted.
constexpr int32_t COORD_LO = 3000 - REACH, COORD_HI = 3999 + REACH;
struct CoordText {
    char text[8];
    uint8_t len;
};
const CoordText* coordtable() {
    static const std::vector<CoordText> table = [] {
        std::vector<CoordText> t(size_t(COORD_HI - COORD_LO + 1));
        for (int32_t v = COORD_LO; v <= COORD_HI; v++) {
            CoordText& c = t[size_t(v - COORD_LO)];
            char* end = putint(c.text, v);
            *end++ = ',';
            c.len = uint8_t(end - c.text);
        }
        return t;
    }();
    return table.data();
}

char* putcoord(char* out, const CoordText* table, int32_t v) {
    if (v < COORD_LO || v > COORD_HI) {  // out of reach; cannot happen with positions inside the maze
        out = putint(out, v);
        *out++ = ',';
        return out;
    }
    const CoordText& c = table[v - COORD_LO];
    std::memcpy(out, c.text, sizeof c.text);
    return out + c.len;
}

// A room's members in ascending pid order as flat arrays, for the reach scan that every message of the room
// makes. It mirrors Room::players and the members' records: the tick refreshes a member's entry when it has
// moved it, and marks the whole copy stale when a teardown or a level change alters the membership.
struct Members {
    const Room* room{};
    bool stale = true;
    std::vector<uint32_t> pids;
    std::vector<int32_t> xs, ys;
    std::vector<Tail> tails;

    void build() {
        const size_t n = room->players.size();
        pids.resize(n), xs.resize(n), ys.resize(n), tails.resize(n);
        size_t i = 0;
        for (const auto& [pid, q] : room->players) {
            pids[i] = pid;
            set(i++, *q);
        }
        stale = false;
    }
    void set(size_t i, const Player& q) {
        xs[i] = q.pos.x;
        ys[i] = q.pos.y;
        tails[i] = mktail(q, int32_t(q.looped) + 2 * int32_t(q.marking));
    }
    void update(const Player& q) {
        auto it = std::lower_bound(pids.begin(), pids.end(), q.pid);
        if (it != pids.end() && *it == q.pid) set(size_t(it - pids.begin()), q);
    }
};

struct ViewBuffer {
    std::vector<char> bytes;
    std::vector<uint8_t> inreach;  // per member: within reach on both axes; padded to whole words
    std::vector<uint32_t> near;    // indices into Members of those within reach, nnear of them
    size_t nnear = 0;
};

// Every message of a room scans all its members: 10,000 players over the campaign make some twenty million
// tests a tick. The test runs branch-free over the flat arrays (the compiler vectorises it); the members
// within reach are then picked out a word of flags at a time, which skips the far ones cheaply.
void scanreach(ViewBuffer& vb, const Player& player, const Members& m) {
    const size_t n = m.pids.size();
    const size_t padded = (n + 7) & ~size_t(7);
    if (vb.inreach.size() < padded) vb.inreach.resize(padded);
    if (vb.near.size() < padded) vb.near.resize(padded);
    // |d| <= REACH as one unsigned comparison per axis. Positions lie below 65536 cells, so the wrapping
    // difference is the true one.
    const uint32_t x0 = uint32_t(player.pos.x), y0 = uint32_t(player.pos.y);
    const int32_t* xs = m.xs.data();
    const int32_t* ys = m.ys.data();
    uint8_t* inreach = vb.inreach.data();
    for (size_t i = 0; i < n; i++) {
        inreach[i] = uint8_t((uint32_t(xs[i]) - x0 + uint32_t(REACH) <= uint32_t(2 * REACH)) &
                             (uint32_t(ys[i]) - y0 + uint32_t(REACH) <= uint32_t(2 * REACH)));
    }
    for (size_t i = n; i < padded; i++) inreach[i] = 0;
    size_t k = 0;
    for (size_t base = 0; base < padded; base += 8) {
        uint64_t word;
        std::memcpy(&word, inreach + base, 8);
        if (word == 0) continue;
        for (size_t i = base; i < base + 8; i++) {
            vb.near[k] = uint32_t(i);
            k += inreach[i] & (m.pids[std::min(i, n - 1)] != player.pid);
        }
    }
    vb.nnear = k;
}

void buildview(std::string& roomdata, ViewBuffer& vb, const Player& player, const Room& room, int32_t px,
               int32_t py, const Members& m) {
    const int32_t x0 = player.pos.x, y0 = player.pos.y;
    scanreach(vb, player, m);
    const size_t cap = OWN_MAX + vb.nnear * RECORD_MAX + SLACK;
    if (vb.bytes.size() < cap) vb.bytes.resize(cap);
    char* const begin = vb.bytes.data();
    char* out = begin;

    const int64_t w = room.rwidth;
    for (int32_t j = -3; j <= 3; j++) {
        const int64_t row = int64_t(py) + j;
        for (int32_t i = -3; i <= 3; i++) {
            const int64_t col = int64_t(px) + i;
            const bool inside = col >= 0 && col < w && row >= 0 && row < w;
            *out++ = inside ? char(room.rmaze[size_t(row * w + col)] + 32) : ' ';
        }
    }
    // Window coordinates: from the lower-left corner of the cell 3 below and 3 left of the own cell.
    const int32_t basex = x0 - x0 % 1000 - 3000;
    const int32_t basey = y0 - y0 % 1000 - 3000;
    out = putint(out, x0 - basex);
    *out++ = ',';
    out = putint(out, y0 - basey);
    *out++ = ',';
    const Tail own = mktail(player, player.looped);  // one's own mark is not shown to oneself
    std::memcpy(out, own.text, own.len);
    out += own.len;

    const CoordText* table = coordtable();
    for (size_t r = 0; r < vb.nnear; r++) {
        const uint32_t i = vb.near[r];
        out = putcoord(out, table, m.xs[i] - basex);
        out = putcoord(out, table, m.ys[i] - basey);
        const Tail& t = m.tails[i];
        if (t.len <= 32) {
            std::memcpy(out, t.text, 32);
        } else {
            std::memcpy(out, t.text, t.len);
        }
        out += t.len;
    }
    roomdata.assign(begin, size_t(out - begin));
}

}  // namespace

void viewmessage(std::string& roomdata, const Player& player, const Room& room, int32_t px, int32_t py) {
    Members m;
    m.room = &room;
    m.build();
    ViewBuffer vb;
    buildview(roomdata, vb, player, room, px, py, m);
}

void runtick(ServerState& sest, TimePoint start) {
    sest.prev_dispatch_start = sest.dispatch_start;
    sest.prev_dispatch_end = sest.dispatch_end;
    sest.dispatch_start = start;
    // Measured, not assumed, and not clamped: a late timer moves players further.
    const int64_t ms = (sest.dispatch_start - sest.prev_dispatch_start).count() / 1000000;
    const double dt = double(ms) / 1000.0;

    std::vector<Members> copies;  // one per room met in this tick; a handful
    const auto members = [&copies](const Room& room) -> Members& {
        for (Members& m : copies)
            if (m.room == &room) return m;
        copies.emplace_back().room = &room;
        return copies.back();
    };
    const auto membershipchanged = [&copies](const Room* room) {
        for (Members& m : copies)
            if (m.room == room) m.stale = true;
    };

    std::string roomdata;
    ViewBuffer vb;
    for (auto it = sest.connst.begin(); it != sest.connst.end();) {
        // Step past the record first: a teardown below erases it.
        const auto entry = it++;
        ConnState& conn = entry->second;
        if (conn.cpid == 0) continue;
        Player& player = sest.players[conn.cpid];
        if (player.waiting) continue;
        bufferevent* bev = reinterpret_cast<bufferevent*>(entry->first);
        const Room& room = sest.rooms[player.prid];

        const size_t backlog = evbuffer_get_length(bufferevent_get_output(bev));
        if (backlog > OUTPUT_CAP) {
            std::cout << "Client is not reading, " << backlog << " bytes waiting: disconnecting" << std::endl;
            disconnect(bev, sest);
            membershipchanged(&room);
            continue;
        }

        if (player.pos == Vec{0, 0}) {
            spawn(player, room);  // no move in the tick of the spawn
        } else {
            move(player, room, dt);
        }

        const int32_t px = player.pos.x / 1000, py = player.pos.y / 1000;
        if (room.rmaze[uint32_t(py) * room.rwidth + uint32_t(px)] & CELL_EXIT) {
            if (player.looped) {
                wstext(bev, "w");
                if (!levelup(sest, player)) {
                    player.xp = 0;  // the campaign starts again on the next connection
                    disconnect(bev, sest);
                } else {
                    membershipchanged(&sest.rooms[player.prid]);
                }
                membershipchanged(&room);
                continue;  // no view message in the tick of a level change
            }
            // First visit: back to the start for the second lap. The window stays on the exit this tick.
            player.looped = true;
            player.pos = player.initpos;
            player.vel = {0, 0};
        }
        Members& m = members(room);
        if (m.stale) {
            m.build();
        } else {
            m.update(player);  // those after it in the walk see it where it is now
        }
        buildview(roomdata, vb, player, room, px, py, m);
        wstext(bev, roomdata);
    }

    // A mark shows in exactly one tick.
    for (auto& [key, conn] : sest.connst) {
        if (conn.cpid != 0) sest.players[conn.cpid].marking = false;
    }
    sest.dispatch_end = now();
}

void dispatch(evutil_socket_t fd, short what, void* ptr) {
    (void)fd;
    (void)what;
    runtick(*static_cast<ServerState*>(ptr), now());
}
