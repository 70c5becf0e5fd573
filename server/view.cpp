#include "view.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// Every record a view message carries is "x,y,vx,vy,idhigh,idlow,flags;". Only x and y depend on the
// receiver, so the rest (the tail) is formatted once per player and tick and copied into each message that
// shows the player. With a thousand players in one room a tick writes a million records: the copies below
// are fixed-size (one or two vector stores) and the buffer keeps SLACK bytes for what they write beyond
// the text.
constexpr size_t SLACK = 64;
constexpr size_t OWN_MAX = 49 + 44;       // window and own record with 32-bit velocities
constexpr size_t RECORD_MAX = 2 * 6 + 35;  // two table coordinates and the longest tail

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

}  // namespace

void Members::build() {
    const size_t n = room->players.size();
    pids.resize(n), xs.resize(n), ys.resize(n), tails.resize(n);
    size_t i = 0;
    for (const auto& [pid, q] : room->players) {
        pids[i] = pid;
        set(i++, *q);
    }
    stale = false;
}

void Members::set(size_t i, const Player& q) {
    xs[i] = q.pos.x;
    ys[i] = q.pos.y;
    tails[i] = mktail(q, int32_t(q.looped) + 2 * int32_t(q.marking));
}

void Members::update(const Player& q) {
    auto it = std::lower_bound(pids.begin(), pids.end(), q.pid);
    if (it != pids.end() && *it == q.pid) set(size_t(it - pids.begin()), q);
}

namespace {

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

}  // namespace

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


void viewmessage(std::string& roomdata, const Player& player, const Room& room, int32_t px, int32_t py) {
    Members m;
    m.room = &room;
    m.build();
    ViewBuffer vb;
    buildview(roomdata, vb, player, room, px, py, m);
}

