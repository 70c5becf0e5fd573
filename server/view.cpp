#include "view.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "viewrecord.h"

namespace {

// With a thousand players in one room a tick writes half a million records, so a record is one fixed-size
// copy of a template and two digits written over it, with no branch that depends on where the member
// stands (but the rare slow road). The copies write past the text they carry: the buffer keeps SLACK bytes
// for that.
constexpr size_t SLACK = 64;
constexpr size_t OWN_MAX = 49 + 44;     // window and own record with 32-bit velocities
constexpr size_t RECORD_MAX = 64;       // two coordinates in any form and the longest tail
// A large room's slots are spread over more memory than the core's own caches hold, and the records of a
// message read them in pid order: the slot of the record this many places ahead is asked for early.
constexpr size_t AHEAD = 8;
constexpr int32_t WINDOW_MARGIN = 3;    // the window's cells on each side of its centre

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

}  // namespace

size_t buildview(ViewBuffer& vb, const Player& player, int32_t px, int32_t py, const RoomCopy& copy, size_t self) {
    const size_t n = copy.pids.size();
    const size_t cap = WS_HEADER_MAX + OWN_MAX + n * RECORD_MAX + SLACK;
    if (vb.bytes.size() < cap) vb.bytes.resize(cap);
    char* const begin = vb.text();
    char* out = putwindow(begin, copy, px, py);

    // Window coordinates: from the lower-left corner of the cell 3 below and 3 left of the own cell.
    const int32_t x0 = player.pos.x, y0 = player.pos.y;
    const int32_t basex = x0 - x0 % 1000 - 3000;
    const int32_t basey = y0 - y0 % 1000 - 3000;
    if (self < n && copy.slots[copy.home[self]].col != SLOW_COL) {
        out = putown(out, copy.slots[copy.home[self]], player.looped);
    } else {
        out = putint(out, x0 - basex);
        *out++ = ',';
        out = putint(out, y0 - basey);
        *out++ = ',';
        out = puttail(out, player, player.looped);
    }

    findreach(vb.reach, player, copy, self);
    const int32_t* xs = copy.xs.data();
    const int32_t* ys = copy.ys.data();
    const uint32_t* home = copy.home.data();
    const Slot* slots = copy.slots.data();
    // A member's column in the window plus one is its cell's column less that of the window's left edge
    // less one (for positions inside the maze, the only ones slots hold): 0 to 8 within reach. A receiver
    // outside the slots' span (only tests put one there) takes the slow road for every record.
    const int32_t col0 = inslots(player.pos) ? x0 / 1000 - 4 : INT32_MIN / 2, row0 = y0 / 1000 - 4;
    const auto record = [&](size_t i, size_t at) {
        const Slot& s = slots[at];
        const uint32_t kx = uint32_t(s.col - col0), ky = uint32_t(s.row - row0);
        if ((kx > 8) | (ky > 8)) [[unlikely]] {
            out = putslow(out, *copy.players[i], xs[i] - basex, ys[i] - basey);
            return;
        }
        out = putrecord(out, s, kx, ky);
    };
    if (copy.cells.on) {
        const size_t count = listreach(vb.reach, n);
        const uint32_t* near = vb.reach.near.data();
        for (size_t r = 0; r < count; r++) {
            __builtin_prefetch(&slots[home[near[std::min(r + AHEAD, count - 1)]]]);
            record(near[r], home[near[r]]);
        }
    } else {
        // Most bits of a word are set: a turn of the loop per record predicts well. A small room's members
        // are at home in pid order.
        const size_t words = (n + 63) / 64;
        for (size_t wd = 0; wd < words; wd++) {
            for (uint64_t bits = vb.reach.bits[wd]; bits != 0; bits &= bits - 1) {
                const size_t i = wd * 64 + size_t(std::countr_zero(bits));
                record(i, i);
            }
        }
    }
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
