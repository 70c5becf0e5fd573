/*
 * Keeps a flat copy of each room that the current tick meets and hands it out brought up to date
 * for one player. RoomCopies::current finds or claims a copy; a stale one is rebuilt from the
 * merged list of roommembers, and a fresh one has just that player's entry refreshed through
 * update. Both paths end in set, which remakes texts only when the record behind them changed.
 * newtick must run between ticks and membershipchanged after any change of members, since the copy
 * holds pointers to the players.
 */
#include "roomcopy.h"

#include <algorithm>
#include <bit>

namespace {

constexpr int32_t REACH_CELLS = REACH / 1000;
// Above this width the cells within reach are at most a quarter of the room, and visiting them beats
// testing every member.
constexpr uint32_t GRID_SIDE = 2 * (2 * REACH_CELLS + 1);

// Needs a side of at least 1, which build ensures. The 64-bit argument leaves room for adding or
// subtracting a margin before clamping.
int32_t clampcell(int64_t c, uint32_t side) { return int32_t(std::clamp<int64_t>(c, 0, int64_t(side) - 1)); }

}  // namespace

// Row-major: with side 40, position (3500, 2100) is column 3 of row 2, so cell 2 * 40 + 3 = 83.
uint32_t RoomCopy::cell(int32_t x, int32_t y) const {
    return uint32_t(clampcell(y / 1000, side)) * side + uint32_t(clampcell(x / 1000, side));
}

// A merge of two lists that must both ascend by pid. Local 2, 5 with remote 1, 5, 9 gives 1, 2, 5,
// 9, where 5 is the local record because an equal remote pid is skipped.
void roommembers(const Room& room, std::vector<const Player*>& members) {
    members.clear();
    auto far = room.remote.begin();
    const auto farend = room.remote.end();
    for (const auto& [pid, q] : room.players) {
        for (; far != farend && far->pid <= pid; ++far) {
            if (far->pid != pid) members.push_back(&*far);
        }
        members.push_back(q);
    }
    for (; far != farend; ++far) members.push_back(&*far);
}

// The bounds are inclusive and cut at the walls: were LOOK 5, a receiver in column 3 of a wide
// maze would get columns 0 to 8.
CellBlock cellblock(const Player& receiver, const RoomCopy& copy) {
    const int64_t cx = clampcell(receiver.pos.x / 1000, copy.side), cy = clampcell(receiver.pos.y / 1000, copy.side);
    constexpr int32_t LOOK = REACH_CELLS + 1;
    return {clampcell(cx - LOOK, copy.side), clampcell(cx + LOOK, copy.side), clampcell(cy - LOOK, copy.side),
            clampcell(cy + LOOK, copy.side)};
}

namespace {
// Fibonacci hashing: the pids of a room are often a run of neighbours, which this spreads over the table.
size_t pidhash(uint32_t pid, uint32_t shift) { return size_t(uint32_t(pid * 0x9E3779B1u) >> shift); }
}  // namespace

size_t RoomCopy::find(uint32_t pid) const {
    if (byhash.empty()) return pids.size();  // never built
    const size_t mask = byhash.size() - 1;
    // Ends without a counter because build leaves at least half of the table empty, so a probe
    // meets an empty entry.
    for (size_t h = pidhash(pid, hashshift);; h = (h + 1) & mask) {
        const PidIndex& e = byhash[h];
        if (e.index == PidIndex::EMPTY) return pids.size();
        if (e.pid == pid) return e.index;
    }
}

void RoomCopy::build(const Room& r, const std::vector<const Player*>& members) {
    room = &r;
    const size_t n = members.size();
    side = std::max<uint32_t>(r.rwidth, 1);
    const size_t w = r.rwidth, padded = w + 2 * WINDOW_MARGIN;
    maze.assign(padded * padded, ' ');
    for (size_t row = 0; row < w; row++)
        for (size_t col = 0; col < w; col++)
            maze[(row + WINDOW_MARGIN) * padded + col + WINDOW_MARGIN] = char(r.rmaze[row * w + col] + 32);

    pids.resize(n), players.resize(n), xs.resize(n), ys.resize(n), home.resize(n), tails.resize(n);
    for (size_t i = 0; i < n; i++) {
        const Player* q = members[i];
        pids[i] = q->pid;
        players[i] = q;
        xs[i] = q->pos.x;
        ys[i] = q->pos.y;
        home[i] = uint32_t(i);
    }
    const size_t cap = std::bit_ceil(std::max<size_t>(2 * n, 16));
    // The hash keeps its top bits, as many as index the table: 20 members give cap 64 and shift
    // 26, so hashes run from 0 to 63.
    hashshift = uint32_t(32 - std::countr_zero(cap));
    byhash.assign(cap, {0, PidIndex::EMPTY});
    for (size_t i = 0; i < n; i++) {
        size_t h = pidhash(pids[i], hashshift);
        while (byhash[h].index != PidIndex::EMPTY) h = (h + 1) & (cap - 1);
        byhash[h] = {pids[i], uint32_t(i)};
    }
    cells.on = side > GRID_SIDE;
    const uint32_t layout = cells.on ? LARGE_LAYOUT : side;
    // The small-room texts are placed by both side and n, so a change of either makes the old ones
    // unusable.
    if (textlayout != layout || madefrom.size() != n) {
        if (cells.on) {
            slots.resize(n);
        } else {
            xtext.resize(size_t(side) * n);
            ytext.resize(size_t(side) * n);
            slow.assign((n + 63) / 64, 0);
        }
        madefrom.assign(n, {0, {-1, -1}, {}, -1});  // matches no member
        textlayout = layout;
    }
    if (cells.on) {
        // Filed by cell with a counting sort; homes follow the files.
        const size_t ncells = size_t(side) * side;
        cells.start.assign(ncells + 1, 0);
        cells.filed.resize(n), cells.filedcol.resize(n), cells.filedrow.resize(n);
        for (size_t i = 0; i < n; i++) {
            cells.filedcol[i] = clampcell(xs[i] / 1000, side);
            cells.filedrow[i] = clampcell(ys[i] / 1000, side);
            cells.filed[i] = uint32_t(cells.filedrow[i]) * side + uint32_t(cells.filedcol[i]);
            cells.start[cells.filed[i] + 1]++;
        }
        // Turns counts into starts: cells holding 2, 0 and 3 members go from 0, 2, 0, 3 to 0, 2,
        // 2, 5.
        for (size_t c = 0; c < ncells; c++) cells.start[c + 1] += cells.start[c];
        cells.x.assign(n + CellFiles::PAD, 0), cells.y.assign(n + CellFiles::PAD, 0);
        cells.index.assign(n + CellFiles::PAD, 0);
        // A separate cursor per cell, so that start stays intact for the scans.
        cells.next.assign(cells.start.begin(), cells.start.end() - 1);
        for (size_t i = 0; i < n; i++) home[i] = cells.next[cells.filed[i]]++;
        cells.strays.clear();
        cells.strayed.assign(n, false);
    }
    // Comes last, as set reads the homes and filed cells worked out above.
    for (size_t i = 0; i < n; i++) set(i, *players[i]);
}

void RoomCopy::set(size_t i, const Player& q) {
    xs[i] = q.pos.x;
    ys[i] = q.pos.y;
    const MadeFrom from{q.pid, q.pos, q.vel, markflags(q)};
    if (madefrom[i] != from) {
        madefrom[i] = from;
        if (cells.on) {
            fillslot(slots[i], tails[i], q);
        } else {
            const bool fits = fillcolumns(xtext.data(), ytext.data(), pids.size(), i, side, tails[i], q);
            const uint64_t bit = uint64_t(1) << (i % 64);
            slow[i / 64] = fits ? slow[i / 64] & ~bit : slow[i / 64] | bit;
        }
    }
    if (!cells.on) return;
    const uint32_t h = home[i];
    cells.x[h] = uint32_t(q.pos.x);
    cells.y[h] = uint32_t(q.pos.y);
    cells.index[h] = uint32_t(i);
    // A message looks one cell beyond reach, for those who moved from their file's cell in this tick; a member
    // further off (a late tick moves it several cells) is looked at by every message.
    const bool near = uint32_t(clampcell(q.pos.x / 1000, side) - cells.filedcol[i] + 1) <= 2 &&
                      uint32_t(clampcell(q.pos.y / 1000, side) - cells.filedrow[i] + 1) <= 2;
    // The unsigned test above takes differences of -1, 0 and 1 as 0 to 2, while anything lower
    // wraps to a huge number. The flag keeps a member from being listed twice.
    if (!near && !cells.strayed[i]) {
        cells.strayed[i] = true;
        cells.strays.push_back(uint32_t(i));
    }
}

size_t RoomCopy::update(const Player& q) {
    const size_t i = find(q.pid);
    if (i < pids.size()) set(i, q);
    return i;
}

void RoomCopies::newtick() {
    // Only the room is forgotten: the arrays keep their memory, and madefrom still spares
    // unchanged texts.
    for (Kept& k : kept) k.copy.room = nullptr;
}

void RoomCopies::membershipchanged(const Room& room) {
    for (Kept& k : kept)
        if (k.copy.room == &room) k.stale = true;
}

// The reference holds only until the next call, which may grow kept and move the copies.
const RoomCopy& RoomCopies::current(const Room& room, const Player& player, size_t* self) {
    Kept* found = nullptr;
    Kept* spare = nullptr;
    for (Kept& k : kept) {
        if (k.copy.room == &room) {
            found = &k;
            break;
        }
        if (k.copy.room == nullptr && spare == nullptr) spare = &k;
    }
    if (found == nullptr) {
        found = spare != nullptr ? spare : &kept.emplace_back();
        found->copy.room = &room;
        // A claimed copy still holds another room's data, so it must go through build.
        found->stale = true;
    }
    RoomCopy& copy = found->copy;
    if (!found->stale) {
        *self = copy.update(player);
        return copy;
    }
    roommembers(room, members);
    copy.build(room, members);
    found->stale = false;
    *self = copy.find(player.pid);
    return copy;
}

RoomCopies& roomcopies() {
    static RoomCopies copies;
    return copies;
}
