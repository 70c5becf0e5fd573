#include "view.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "viewrecord.h"

namespace {

// With a thousand players in one room a tick writes half a million records, so a record is a few fixed-size
// copies of texts made when the member last changed, with no branch that depends on where the member stands
// (but the rare slow road). The copies write past the text they carry: the buffer keeps SLACK bytes for that.
constexpr size_t SLACK = 64;
constexpr size_t OWN_MAX = 49 + 44;     // window and own record with 32-bit velocities
constexpr size_t RECORD_MAX = 64;       // two coordinates in any form and the longest tail
// A large room's slots are spread over more memory than the core's own caches hold, and the records of a
// message read them in pid order: the slot of the record this many places ahead is asked for early.
constexpr size_t AHEAD = 8;

// The 49 characters of the window around cell (px, py).
char* putwindow(char* out, const RoomCopy& copy, int32_t px, int32_t py) {
    const Room& room = *copy.room;
    const int64_t w = room.rwidth;
    if (px >= 0 && px < w && py >= 0 && py < w) {
        // Rows of the bordered copy of the maze: the border supplies the spaces outside.
        const size_t padded = size_t(w) + 2 * WINDOW_MARGIN;
        const char* row = copy.maze.data() + size_t(py) * padded + size_t(px);
        for (int32_t j = 0; j < 2 * WINDOW_MARGIN + 1; j++, row += padded, out += 2 * WINDOW_MARGIN + 1) {
            std::memcpy(out, row, 2 * WINDOW_MARGIN + 1);
        }
        return out;
    }
    for (int32_t j = -WINDOW_MARGIN; j <= WINDOW_MARGIN; j++) {
        const int64_t row = int64_t(py) + j;
        for (int32_t i = -WINDOW_MARGIN; i <= WINDOW_MARGIN; i++) {
            const int64_t col = int64_t(px) + i;
            const bool inside = col >= 0 && col < w && row >= 0 && row < w;
            *out++ = inside ? char(room.rmaze[size_t(row * w + col)] + 32) : ' ';
        }
    }
    return out;
}

// The own record when the texts cannot give it: from the receiver itself.
char* putownslow(char* out, const Player& player) {
    const int32_t x0 = player.pos.x, y0 = player.pos.y;
    out = putint(out, x0 % 1000 + 3000);
    *out++ = ',';
    out = putint(out, y0 % 1000 + 3000);
    *out++ = ',';
    return puttail(out, player, player.looped);
}

// Window coordinates: from the lower-left corner of the cell 3 below and 3 left of the receiver's own cell.
struct Base {
    int32_t x, y;
    explicit Base(const Player& p) : x(p.pos.x - p.pos.x % 1000 - 3000), y(p.pos.y - p.pos.y % 1000 - 3000) {}
};

// The own record and the records of a small room's members within reach (vb.reach), from the texts of the
// receiver's column and row; those the texts cannot give, and all of them for a receiver outside the maze,
// from the members themselves.
char* putsmall(char* out, const ViewBuffer& vb, const Player& player, const RoomCopy& copy, size_t self) {
    const size_t n = copy.pids.size();
    const Base base(player);
    const int64_t col = player.pos.x / 1000, row = player.pos.y / 1000;
    const bool inside = player.pos.x >= 0 && player.pos.y >= 0 && col < copy.side && row < copy.side;
    const XText* xtext = inside ? copy.xtext.data() + size_t(col) * n : nullptr;
    const YText* ytext = inside ? copy.ytext.data() + size_t(row) * n : nullptr;
    if (inside && self < n && (copy.slow[self / 64] >> (self % 64) & 1) == 0) {
        // One's own mark is not shown to oneself: the flags are the lap flag alone.
        out = putcolumns(out, xtext[self], ytext[self]);
        out[-2] = char('0' + player.looped);
    } else {
        out = putownslow(out, player);
    }
    // Most bits of a word are set: a turn of the loop per record predicts well. A word with a member the
    // texts cannot give (rare: only tests put players outside the maze) goes member by member.
    const uint64_t* slow = copy.slow.data();
    const size_t words = (n + 63) / 64;
    for (size_t wd = 0; wd < words; wd++) {
        uint64_t bits = vb.reach.bits[wd];
        if (!inside || (bits & slow[wd]) != 0) [[unlikely]] {
            for (; bits != 0; bits &= bits - 1) {
                const size_t i = wd * 64 + uint32_t(std::countr_zero(bits));
                out = inside && (slow[wd] >> (i % 64) & 1) == 0
                          ? putcolumns(out, xtext[i], ytext[i])
                          : putslow(out, *copy.players[i], copy.xs[i] - base.x, copy.ys[i] - base.y);
            }
            continue;
        }
        out = putwords(out, bits, xtext + wd * 64, ytext + wd * 64);
    }
    return out;
}

// The same for a large room, from the slots of the members the scan found near the receiver.
char* putlarge(char* out, ViewBuffer& vb, const Player& player, const RoomCopy& copy, size_t self) {
    const size_t n = copy.pids.size();
    const Base base(player);
    const Slot* slots = copy.slots.data();
    if (self < n && slots[self].col != SLOW_COL) {
        out = putown(out, slots[self], player.looped);
    } else {
        out = putownslow(out, player);
    }
    // A member's column in the window plus one is its cell's column less that of the window's left edge
    // less one (for positions inside the maze, the only ones slots hold): 0 to 8 within reach. A receiver
    // outside the slots' span (only tests put one there) takes the slow road for every record.
    const int32_t col0 = inslots(player.pos) ? player.pos.x / 1000 - 4 : INT32_MIN / 2;
    const int32_t row0 = player.pos.y / 1000 - 4;
    const size_t count = listreach(vb.reach, n);
    const uint32_t* near = vb.reach.near.data();
    for (size_t r = 0; r < count; r++) {
        __builtin_prefetch(&slots[near[std::min(r + AHEAD, count - 1)]]);
        const size_t i = near[r];
        const Slot& s = slots[i];
        const uint32_t kx = uint32_t(s.col - col0), ky = uint32_t(s.row - row0);
        if ((kx > 8) | (ky > 8)) [[unlikely]] {
            out = putslow(out, *copy.players[i], copy.xs[i] - base.x, copy.ys[i] - base.y);
            continue;
        }
        out = putrecord(out, s, kx, ky);
    }
    return out;
}

}  // namespace

size_t buildview(ViewBuffer& vb, const Player& player, int32_t px, int32_t py, const RoomCopy& copy, size_t self) {
    const size_t n = copy.pids.size();
    const size_t cap = WS_HEADER_MAX + OWN_MAX + n * RECORD_MAX + SLACK;
    if (vb.bytes.size() < cap) vb.bytes.resize(cap);
    char* const begin = vb.text();
    char* out = putwindow(begin, copy, px, py);
    findreach(vb.reach, player, copy, self);
    out = copy.cells.on ? putlarge(out, vb, player, copy, self) : putsmall(out, vb, player, copy, self);
    return size_t(out - begin);
}

void viewmessage(std::string& roomdata, const Player& player, const Room& room, int32_t px, int32_t py) {
    std::vector<const Player*> members;
    roommembers(room, members);
    RoomCopy copy;
    copy.build(room, members);
    ViewBuffer vb;
    const size_t n = buildview(vb, player, px, py, copy, copy.find(player.pid));
    roomdata.assign(vb.text(), n);
}
