#include "view.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

namespace {

// With a thousand players in one room a tick writes half a million records, so a record is one fixed-size
// copy of a template and two digits written over it, with no branch that depends on where the member
// stands (but the rare slow road). The copies write past the text they carry: the buffer keeps SLACK bytes
// for that.
constexpr size_t SLACK = 64;
constexpr size_t OWN_MAX = 49 + 44;     // window and own record with 32-bit velocities
constexpr size_t RECORD_MAX = 64;       // two coordinates in any form and the longest tail
constexpr size_t COPY = 32;             // one or two vector stores: every record of the commands' velocities
constexpr int32_t WINDOW_MARGIN = 3;    // the window's cells on each side of its centre
constexpr int32_t REACH_CELLS = REACH / 1000;
// Above this width the cells within reach are at most a quarter of the room, and visiting them beats
// testing every member.
constexpr uint32_t GRID_SIDE = 2 * (2 * REACH_CELLS + 1);

char* putint(char* out, int64_t value) { return std::to_chars(out, out + 24, value).ptr; }

// "vx,vy,idhigh,idlow,flags;" into out; returns its end.
char* puttail(char* out, const Player& q, int32_t flags) {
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
    return out;
}

int32_t markflags(const Player& q) { return int32_t(q.looped) + 2 * int32_t(q.marking); }

// A coordinate's forms (see Slot) from its place in the cell, 0 to 999, each with its comma.
constexpr size_t FOUR = 5;  // "Dppp,"
char* putfour(char* out, int32_t place) {
    out[0] = '0';
    out[1] = char('0' + place / 100);
    out[2] = char('0' + place / 10 % 10);
    out[3] = char('0' + place % 10);
    out[4] = ',';
    return out + FOUR;
}
uint8_t stripped(int32_t place) { return uint8_t(place >= 100 ? 1 : place >= 10 ? 2 : 3); }
char* putform(char* out, int32_t place, Forms::Form form) {
    if (form == Forms::FOUR) return putfour(out, place);
    out = putint(out, form == Forms::ZERO ? place : place - 1000);
    *out++ = ',';
    return out;
}

// Copies a template, at least n bytes of it, in fixed-size pieces: a copy of variable size would be a call
// or a string instruction, several times the cost of the vector stores.
void copytemplate(char* out, const char* from, size_t n, size_t room) {
    std::memcpy(out, from, COPY);
    if (n > COPY) [[unlikely]] std::memcpy(out + COPY, from + COPY, room - COPY);
}

// A neighbour's window coordinate is its distance (at most REACH) plus 3000 to 3999: -1000 to 7999. On the
// slow road the forms are looked up, with the comma after them, instead of converted.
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

char* putcoord(char* out, int32_t v) {
    if (v < COORD_LO || v > COORD_HI) {  // out of reach; cannot happen with positions inside the maze
        out = putint(out, v);
        *out++ = ',';
        return out;
    }
    const CoordText& c = coordtable()[v - COORD_LO];
    std::memcpy(out, c.text, sizeof c.text);
    return out + c.len;
}

// A coordinate's form by its column or row in the window plus one, looked up: the compiler makes a branch
// of a comparison, and where members stand is beyond any branch predictor.
constexpr uint8_t FORM_OF[9] = {Forms::NEG, Forms::ZERO, Forms::FOUR, Forms::FOUR, Forms::FOUR,
                                Forms::FOUR, Forms::FOUR, Forms::FOUR, Forms::FOUR};

int32_t clampcell(int64_t c, uint32_t side) { return int32_t(std::clamp<int64_t>(c, 0, int64_t(side) - 1)); }

}  // namespace

uint32_t Members::cell(int32_t x, int32_t y) const {
    // Members outside the maze (only tests put them there) go to the border cells; a receiver's block of
    // cells is clamped the same way, so nobody within reach is missed.
    return uint32_t(clampcell(y / 1000, side)) * side + uint32_t(clampcell(x / 1000, side));
}

size_t Members::find(uint32_t pid) const {
    const auto it = std::lower_bound(pids.begin(), pids.end(), pid);
    return it != pids.end() && *it == pid ? size_t(it - pids.begin()) : pids.size();
}

void Members::build() {
    const size_t n = room->players.size();
    side = std::max<uint32_t>(room->rwidth, 1);
    const size_t w = room->rwidth, padded = w + 2 * WINDOW_MARGIN;
    maze.assign(padded * padded, ' ');
    for (size_t row = 0; row < w; row++)
        for (size_t col = 0; col < w; col++)
            maze[(row + WINDOW_MARGIN) * padded + col + WINDOW_MARGIN] = char(room->rmaze[row * w + col] + 32);

    gridded = side > GRID_SIDE;
    if (gridded) {
        cells.resize(size_t(side) * side);
        for (auto& c : cells) c.clear();
    }
    pids.resize(n), players.resize(n), xs.resize(n), ys.resize(n), cols.resize(n), rows.resize(n);
    forms.resize(n), slots.resize(n), cellof.resize(n);
    size_t i = 0;
    for (const auto& [pid, q] : room->players) {
        pids[i] = pid;
        players[i] = q;
        if (gridded) {
            cellof[i] = cell(q->pos.x, q->pos.y);
            cells[cellof[i]].push_back(uint32_t(i));
        }
        set(i++, *q);
    }
    stale = false;
}

void Members::set(size_t i, const Player& q) {
    xs[i] = q.pos.x;
    ys[i] = q.pos.y;
    cols[i] = q.pos.x / 1000;
    rows[i] = q.pos.y / 1000;
    Slot& s = slots[i];
    Forms& f = forms[i];
    char tail[64];
    const size_t taillen = size_t(puttail(tail, q, markflags(q)) - tail);
    // Templates for positions inside the maze with a tail that fits; others go the slow road.
    f.fast = q.pos.x >= 0 && q.pos.y >= 0 && FOUR + 6 + taillen + FOUR <= Slot::TEXT;
    if (f.fast) {
        const int32_t px = q.pos.x % 1000, py = q.pos.y % 1000;
        for (const Forms::Form form : {Forms::NEG, Forms::ZERO, Forms::FOUR}) {
            char* out = putform(putfour(s.text[form], px), py, form);
            std::memcpy(out, tail, taillen);
            f.len[form] = uint8_t(out + taillen - s.text[form]);
        }
        std::memset(s.xneg, 0, sizeof s.xneg);
        const uint8_t strip = stripped(px);
        f.skip[Forms::NEG] = FOUR, f.skip[Forms::ZERO] = strip, f.skip[Forms::FOUR] = 0;
        f.xlen[Forms::NEG] = uint8_t(putform(s.xneg, px, Forms::NEG) - s.xneg);
        f.xlen[Forms::ZERO] = f.xlen[Forms::FOUR] = 0;
        f.xlead[Forms::NEG] = '-', f.xlead[Forms::ZERO] = s.text[0][strip], f.xlead[Forms::FOUR] = '0';
    }
    if (gridded) {
        const uint32_t c = cell(q.pos.x, q.pos.y);
        if (c != cellof[i]) {
            std::vector<uint32_t>& from = cells[cellof[i]];
            *std::find(from.begin(), from.end(), uint32_t(i)) = from.back();
            from.pop_back();
            cells[c].push_back(uint32_t(i));
            cellof[i] = c;
        }
    }
}

void Members::update(const Player& q) {
    const size_t i = find(q.pid);
    if (i < pids.size()) set(i, q);
}

namespace {

// |d| <= REACH as one unsigned comparison per axis. Positions lie below 65536 cells, so the wrapping
// difference is the true one.
bool inreach(uint32_t x, uint32_t y, uint32_t x0, uint32_t y0) {
    return (x - x0 + uint32_t(REACH) <= uint32_t(2 * REACH)) & (y - y0 + uint32_t(REACH) <= uint32_t(2 * REACH));
}

// Every member of a small room is tested: the cells within reach are most of it anyway, and a branch-free
// pass over the flat arrays (the compiler vectorises it) beats visiting cells. The flags, a byte each, are
// packed eight at a time into the bit set by one multiplication.
void scanall(ViewBuffer& vb, uint32_t x0, uint32_t y0, const Members& m, size_t words) {
    const size_t n = m.pids.size();
    if (vb.flags.size() < words * 64) vb.flags.resize(words * 64);
    const int32_t* xs = m.xs.data();
    const int32_t* ys = m.ys.data();
    uint8_t* flags = vb.flags.data();
    for (size_t i = 0; i < n; i++) flags[i] = inreach(uint32_t(xs[i]), uint32_t(ys[i]), x0, y0);
    std::fill(flags + n, flags + words * 64, 0);
    for (size_t w = 0; w < words; w++) {
        uint64_t bits = 0;
        for (size_t b = 0; b < 8; b++) {
            uint64_t eight;
            std::memcpy(&eight, flags + w * 64 + b * 8, 8);
            bits |= ((eight * 0x0102040810204080u) >> 56) << (b * 8);  // byte j's low bit to bit j
        }
        vb.inreach[w] = bits;
    }
}

// In a large room only the cells that can hold a member within reach are visited: those at most
// REACH_CELLS from the player's own, a few dozen of a large maze's hundreds.
void scancells(ViewBuffer& vb, const Player& player, const Members& m, size_t words) {
    uint64_t* bits = vb.inreach.data();
    std::fill(bits, bits + words, 0);
    const uint32_t x0 = uint32_t(player.pos.x), y0 = uint32_t(player.pos.y);
    const int32_t* xs = m.xs.data();
    const int32_t* ys = m.ys.data();
    const int64_t cx = player.pos.x / 1000, cy = player.pos.y / 1000;
    const int32_t col0 = clampcell(cx - REACH_CELLS, m.side), col1 = clampcell(cx + REACH_CELLS, m.side);
    const int32_t row0 = clampcell(cy - REACH_CELLS, m.side), row1 = clampcell(cy + REACH_CELLS, m.side);
    for (int32_t row = row0; row <= row1; row++) {
        for (int32_t col = col0; col <= col1; col++) {
            for (const uint32_t i : m.cells[size_t(row) * m.side + size_t(col)]) {
                bits[i / 64] |= uint64_t(inreach(uint32_t(xs[i]), uint32_t(ys[i]), x0, y0)) << (i % 64);
            }
        }
    }
}

// The members within reach of the player, as bits in vb.inreach; never the player itself.
void scanreach(ViewBuffer& vb, const Player& player, const Members& m, size_t self) {
    const size_t words = (m.pids.size() + 63) / 64;
    if (vb.inreach.size() < words) vb.inreach.resize(words);
    if (m.gridded) {
        scancells(vb, player, m, words);
    } else {
        scanall(vb, uint32_t(player.pos.x), uint32_t(player.pos.y), m, words);
    }
    if (self < m.pids.size()) vb.inreach[self / 64] &= ~(uint64_t(1) << (self % 64));
}

// The 49 characters of the window around cell (px, py).
char* putwindow(char* out, const Room& room, const Members& m, int32_t px, int32_t py) {
    const int64_t w = room.rwidth;
    if (px >= 0 && px < w && py >= 0 && py < w) {
        // Rows of the bordered copy of the maze: the border supplies the spaces outside.
        const size_t padded = size_t(w) + 2 * WINDOW_MARGIN;
        const char* row = m.maze.data() + size_t(py) * padded + size_t(px);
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

// A record the templates cannot give, from the member itself.
char* putslow(char* out, const Player& q, int32_t x, int32_t y) {
    out = putcoord(out, x);
    out = putcoord(out, y);
    return puttail(out, q, markflags(q));
}

}  // namespace

size_t buildview(ViewBuffer& vb, const Player& player, const Room& room, int32_t px, int32_t py,
                 const Members& m) {
    const size_t n = m.pids.size();
    const size_t self = m.find(player.pid);
    scanreach(vb, player, m, self);
    const size_t cap = WS_HEADER_MAX + OWN_MAX + n * RECORD_MAX + SLACK;
    if (vb.bytes.size() < cap) vb.bytes.resize(cap);
    char* const begin = vb.text();
    char* out = putwindow(begin, room, m, px, py);

    // Window coordinates: from the lower-left corner of the cell 3 below and 3 left of the own cell.
    const int32_t x0 = player.pos.x, y0 = player.pos.y;
    const int32_t basex = x0 - x0 % 1000 - 3000;
    const int32_t basey = y0 - y0 % 1000 - 3000;
    if (self < n && m.forms[self].fast) {
        // The own record is the four-digit form in the window's centre cell, with the lap flag alone: one's
        // own mark is not shown to oneself.
        const size_t len = m.forms[self].len[Forms::FOUR];
        copytemplate(out, m.slots[self].text[Forms::FOUR], len, Slot::TEXT);
        out[0] = out[5] = '3';
        out[len - 2] = char('0' + player.looped);
        out += len;
    } else {
        out = putint(out, x0 - basex);
        *out++ = ',';
        out = putint(out, y0 - basey);
        *out++ = ',';
        out = puttail(out, player, player.looped);
    }

    const int32_t* xs = m.xs.data();
    const int32_t* ys = m.ys.data();
    const int32_t* cols = m.cols.data();
    const int32_t* rows = m.rows.data();
    const Forms* forms = m.forms.data();
    const Slot* slots = m.slots.data();
    const uint64_t* inreach = vb.inreach.data();
    const size_t words = (n + 63) / 64;
    // A member's column in the window plus one is its cell's column less that of the window's left edge
    // less one (for positions inside the maze, the only ones with templates): 0 to 8 within reach.
    const int32_t col0 = x0 / 1000 - 4, row0 = y0 / 1000 - 4;
    for (size_t wd = 0; wd < words; wd++) {
        for (uint64_t bits = inreach[wd]; bits != 0; bits &= bits - 1) {
            const size_t i = wd * 64 + size_t(std::countr_zero(bits));
            const Forms& f = forms[i];
            const Slot& s = slots[i];
            const uint32_t kx = uint32_t(cols[i] - col0), ky = uint32_t(rows[i] - row0);
            if (!f.fast || kx > 8 || ky > 8) [[unlikely]] {
                out = putslow(out, *m.players[i], xs[i] - basex, ys[i] - basey);
                continue;
            }
            // x at -1 goes first, on its own, and the template's x is skipped; otherwise this store is
            // overwritten by the template. The leading digits are added to the '0' of a four-digit form.
            std::memcpy(out, s.xneg, sizeof s.xneg);
            const uint32_t xform = FORM_OF[kx], yform = FORM_OF[ky];
            const size_t skip = f.skip[xform], xlen = f.xlen[xform];
            const char* from = s.text[yform] + skip;
            const size_t len = f.len[yform] - skip;
            copytemplate(out + xlen, from, len, Slot::TEXT - skip);
            out[0] = char(f.xlead[xform] + ((kx - 1) & -uint32_t(kx >= 2)));
            out[xlen + FOUR - skip] = char(from[FOUR - skip] + ((ky - 1) & -uint32_t(ky >= 2)));
            out += xlen + len;
        }
    }
    return size_t(out - begin);
}

void viewmessage(std::string& roomdata, const Player& player, const Room& room, int32_t px, int32_t py) {
    Members m;
    m.room = &room;
    m.build();
    ViewBuffer vb;
    const size_t n = buildview(vb, player, room, px, py, m);
    roomdata.assign(vb.text(), n);
}
