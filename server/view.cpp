#include "view.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MAZE_WIDE_SCAN 1
#endif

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
constexpr int32_t REACH_CELLS = REACH / 1000;
// Above this width the cells within reach are at most a quarter of the room, and visiting them beats
// testing every member.
constexpr uint32_t GRID_SIDE = 2 * (2 * REACH_CELLS + 1);

// Decimal text of a number, as the standard conversion gives it. Members' slots are formatted afresh every
// tick, a few numbers each: the usual ones (below 10000 either way: velocities, id bytes, places in a cell)
// take a short road.
char* putint(char* out, int64_t value) {
    if (value <= -10000 || value >= 10000) return std::to_chars(out, out + 24, value).ptr;
    if (value < 0) *out++ = '-', value = -value;
    const auto v = uint32_t(value);
    const int digits = v >= 1000 ? 4 : v >= 100 ? 3 : v >= 10 ? 2 : 1;
    const char text[8] = {char('0' + v / 1000), char('0' + v / 100 % 10), char('0' + v / 10 % 10), char('0' + v % 10)};
    std::memcpy(out, text + 4 - digits, 4);  // every caller has room for four: the rest is overwritten
    return out + digits;
}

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
char* putfour(char* out, int32_t place) {
    out[0] = '0';
    out[1] = char('0' + place / 100);
    out[2] = char('0' + place / 10 % 10);
    out[3] = char('0' + place % 10);
    out[4] = ',';
    return out + 5;
}
char* putform(char* out, int32_t place, Slot::Form form) {
    if (form == Slot::FOUR) return putfour(out, place);
    out = putint(out, form == Slot::ZERO ? place : place - 1000);
    *out++ = ',';
    return out;
}

// The forms of every place in a cell, looked up when a slot is filled: three per place, by form.
struct FormText {
    char text[Slot::X - 1];
    uint8_t len;
};
const FormText* formtable() {
    static const std::vector<FormText> table = [] {
        std::vector<FormText> t(3 * 1000);
        for (int32_t place = 0; place < 1000; place++) {
            for (const Slot::Form form : {Slot::NEG, Slot::ZERO, Slot::FOUR}) {
                char text[16];
                FormText& f = t[size_t(3 * place + form)];
                f.len = uint8_t(putform(text, place, form) - text);
                std::memcpy(f.text, text, sizeof f.text);
            }
        }
        return t;
    }();
    return table.data();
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

// By a coordinate's column or row in the window plus one: its form, where that form of x and of y lies in a
// slot's text, and the digit to add to the form's first character. Looked up: the compiler makes branches
// of comparisons, and where members stand is beyond any branch predictor.
struct Axis {
    uint8_t form, xat, yat, digit;
};
constexpr Axis axis(uint8_t k) {
    const uint8_t form = k == 0 ? Slot::NEG : k == 1 ? Slot::ZERO : Slot::FOUR;
    return {form, Slot::XAT[form], Slot::YAT[form], uint8_t(k >= 2 ? k - 1 : 0)};
}
constexpr Axis AXES[9] = {axis(0), axis(1), axis(2), axis(3), axis(4), axis(5), axis(6), axis(7), axis(8)};

// The column of a member the slot cannot hold: far from every window, so a message takes the slow road.
constexpr int16_t SLOW_COL = INT16_MIN;
// Positions a slot holds: inside any maze, with cells that fit its columns and rows.
constexpr int32_t SLOT_SPAN = INT16_MAX * 1000;

int32_t clampcell(int64_t c, uint32_t side) { return int32_t(std::clamp<int64_t>(c, 0, int64_t(side) - 1)); }

}  // namespace

bool widescan() {
    static const bool wide = [] {
        const char* choice = std::getenv("MAZE_SCAN");
        if (choice != nullptr && std::string_view(choice) == "narrow") return false;
#ifdef MAZE_WIDE_SCAN
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt");
#else
        return false;
#endif
    }();
    return wide;
}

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
    side = std::max<uint32_t>(room->rwidth, 1);
    const size_t w = room->rwidth, padded = w + 2 * WINDOW_MARGIN;
    maze.assign(padded * padded, ' ');
    for (size_t row = 0; row < w; row++)
        for (size_t col = 0; col < w; col++)
            maze[(row + WINDOW_MARGIN) * padded + col + WINDOW_MARGIN] = char(room->rmaze[row * w + col] + 32);

    // The members, and the players other processes of the world hold here, merged in ascending pid order.
    // A pid both here and there is one of ours: the local record is shown.
    pids.resize(room->players.size() + room->remote.size());
    players.resize(pids.size());
    size_t i = 0;
    auto far = room->remote.begin();
    const auto farend = room->remote.end();
    for (const auto& [pid, q] : room->players) {
        for (; far != farend && far->pid <= pid; ++far) {
            if (far->pid == pid) continue;
            pids[i] = far->pid;
            players[i++] = &*far;
        }
        pids[i] = pid;
        players[i++] = q;
    }
    for (; far != farend; ++far) {
        pids[i] = far->pid;
        players[i++] = &*far;
    }
    const size_t n = i;
    pids.resize(n), players.resize(n), xs.resize(n), ys.resize(n), home.resize(n), tails.resize(n);
    slots.resize(n);
    for (i = 0; i < n; i++) {
        xs[i] = players[i]->pos.x;
        ys[i] = players[i]->pos.y;
        home[i] = uint32_t(i);
    }
    gridded = side > GRID_SIDE;
    wide = widescan();
    if (gridded) {
        // Filed by cell with a counting sort; homes follow the files.
        const size_t ncells = size_t(side) * side;
        cellstart.assign(ncells + 1, 0);
        homecell.resize(n);
        for (i = 0; i < n; i++) {
            homecell[i] = cell(xs[i], ys[i]);
            cellstart[homecell[i] + 1]++;
        }
        for (size_t c = 0; c < ncells; c++) cellstart[c + 1] += cellstart[c];
        homex.assign(n + WIDE, 0), homey.assign(n + WIDE, 0), homeindex.assign(n + WIDE, 0);
        std::vector<uint32_t>& fill = strays;  // borrowed as the fill pointers, cleared below
        fill.assign(cellstart.begin(), cellstart.end() - 1);
        for (i = 0; i < n; i++) home[i] = fill[homecell[i]]++;
        strays.clear();
        strayed.assign(n, false);
    }
    for (i = 0; i < n; i++) set(i, *players[i]);
    stale = false;
}

void Members::set(size_t i, const Player& q) {
    xs[i] = q.pos.x;
    ys[i] = q.pos.y;
    Slot& s = slots[home[i]];
    // The tail is kept from set to set, and from tick to tick: it changes only with a command or a lap.
    Tail& t = tails[i];
    const uint8_t flags = uint8_t(markflags(q));
    if (!(t.len > 0 && t.pid == q.pid && t.vel == q.vel && t.flags == flags)) {
        char text[64];
        const size_t len = size_t(puttail(text, q, flags) - text);
        t = {q.pid, q.vel, flags, uint8_t(len <= sizeof t.text ? len : 0), {}};
        std::memcpy(t.text, text, std::min(len, sizeof t.text));
    }
    // A slot holds positions inside the maze with a tail that is kept; others go the slow road.
    static_assert(6 + sizeof t.text <= Slot::Y, "the longest form of y and a kept tail fill a form's room");
    const bool fits = q.pos.x >= 0 && q.pos.y >= 0 && q.pos.x < SLOT_SPAN && q.pos.y < SLOT_SPAN && t.len > 0;
    s.col = fits ? int16_t(q.pos.x / 1000) : SLOW_COL;
    s.row = int16_t(fits ? q.pos.y / 1000 : 0);
    if (fits) {
        const FormText* px = formtable() + 3 * (q.pos.x % 1000);
        const FormText* py = formtable() + 3 * (q.pos.y % 1000);
        for (const Slot::Form form : {Slot::NEG, Slot::ZERO, Slot::FOUR}) {
            std::memcpy(s.text + Slot::XAT[form], px[form].text, Slot::X);
            s.xlen[form] = px[form].len;
            char* y = s.text + Slot::YAT[form];
            std::memcpy(y, py[form].text, Slot::X);
            std::memcpy(y + py[form].len, t.text, sizeof t.text);
            s.ylen[form] = uint8_t(py[form].len + t.len);
        }
    }
    if (gridded) {
        homex[home[i]] = uint32_t(q.pos.x);
        homey[home[i]] = uint32_t(q.pos.y);
        homeindex[home[i]] = uint32_t(i);
        // A message looks one cell beyond reach, for those who moved from their file's cell in this tick;
        // a member further off (a late tick moves it several cells) is looked at by every message.
        const uint32_t c = cell(q.pos.x, q.pos.y);
        const bool near = uint32_t(int64_t(c % side) - homecell[i] % side + 1) <= 2 &&
                          uint32_t(int64_t(c / side) - homecell[i] / side + 1) <= 2;
        if (!near && !strayed[i]) {
            strayed[i] = true;
            strays.push_back(uint32_t(i));
        }
    }
}

size_t Members::update(const Player& q) {
    const size_t i = find(q.pid);
    if (i < pids.size()) set(i, q);
    return i;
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
// REACH_CELLS from the player's own, and one more for those who moved off their file's cell in this tick;
// a few dozen of a large maze's hundreds. Those of a row of cells are filed one after the other, from
// begin to end by home.
struct CellBlock {
    int32_t col0, col1, row0, row1;
    uint32_t begin(const Members& m, int32_t row) const { return m.cellstart[size_t(row) * m.side + size_t(col0)]; }
    uint32_t end(const Members& m, int32_t row) const { return m.cellstart[size_t(row) * m.side + size_t(col1) + 1]; }
};
CellBlock cellblock(const Player& player, const Members& m) {
    const uint32_t own = m.cell(player.pos.x, player.pos.y);
    const int64_t cx = own % m.side, cy = own / m.side;
    constexpr int32_t LOOK = REACH_CELLS + 1;
    return {clampcell(cx - LOOK, m.side), clampcell(cx + LOOK, m.side), clampcell(cy - LOOK, m.side),
            clampcell(cy + LOOK, m.side)};
}

// Those further off than the block reaches (a late tick moves them several cells) are tested one by one.
void addstrays(uint64_t* bits, const Members& m, uint32_t x0, uint32_t y0) {
    for (const uint32_t i : m.strays) {
        const uint32_t h = m.home[i];
        bits[i / 64] |= uint64_t(inreach(m.homex[h], m.homey[h], x0, y0)) << (i % 64);
    }
}

// The members of the block's cells are tested LANES at a time.
void scancells(ViewBuffer& vb, const Player& player, const Members& m, size_t words) {
    uint64_t* bits = vb.inreach.data();
    std::fill(bits, bits + words, 0);
    const uint32_t x0 = uint32_t(player.pos.x), y0 = uint32_t(player.pos.y);
    const CellBlock block = cellblock(player, m);
    // The test of inreach on LANES members at once, in the compiler's vector types (GCC and clang): plain
    // code that the compiler does not turn into such a pass by itself, for the bits set after it.
    using Lanes = uint32_t __attribute__((vector_size(4 * Members::LANES)));
    static_assert(Members::LANES == 4, "the lane numbers below");
    const Lanes lane = {0, 1, 2, 3};
    const uint32_t* xs = m.homex.data();
    const uint32_t* ys = m.homey.data();
    const uint32_t* index = m.homeindex.data();
    for (int32_t row = block.row0; row <= block.row1; row++) {
        const uint32_t begin = block.begin(m, row), end = block.end(m, row);
        // The last lanes may run past the row (into the next row's members, or the padding): the count masks
        // them off, so no loop for a remainder ends with a mispredicted jump.
        for (uint32_t h = begin; h < end; h += Members::LANES) {
            Lanes x, y;
            std::memcpy(&x, xs + h, sizeof x);
            std::memcpy(&y, ys + h, sizeof y);
            const Lanes in = (x - x0 + uint32_t(REACH) <= uint32_t(2 * REACH)) &
                             (y - y0 + uint32_t(REACH) <= uint32_t(2 * REACH)) & (lane + h < end);
            for (size_t j = 0; j < Members::LANES; j++) {
                const uint32_t i = index[h + j];
                bits[i / 64] |= uint64_t(in[j] & 1) << (i % 64);
            }
        }
    }
    addstrays(bits, m, x0, y0);
}

// The indices of the members within reach, ascending, into vb.near; returns how many. In a large room they
// are few to a word, and a loop per set bit would mispredict its end on nearly every word: this takes four
// at a time without a branch (writing past the last, which the next word overwrites). The top bit keeps
// the count of trailing zeros defined without a test.
size_t listreach(ViewBuffer& vb, size_t words) {
    if (vb.near.size() < words * 64 + 4) vb.near.resize(words * 64 + 4);
    uint32_t* near = vb.near.data();
    size_t k = 0;
    for (size_t w = 0; w < words; w++) {
        uint64_t bits = vb.inreach[w];
        const uint32_t base = uint32_t(w * 64);
        do {
            for (int j = 0; j < 4; j++) {
                near[k] = base + uint32_t(std::countr_zero(bits | uint64_t(1) << 63));
                k += bits != 0;
                bits &= bits - 1;
            }
        } while (bits != 0);
    }
    return k;
}

#ifdef MAZE_WIDE_SCAN
// The same steps sixteen members at a time, on processors with 512-bit vectors (AVX-512F, BW and VBMI2;
// widescan() asks). A row's members within reach are packed into vb.found by one compress per sixteen,
// with no branch on where anyone stands, and only they set their bits; the list is then read off each word
// of the set by one compress of its bytes. Both write whole vectors past their last entry: the buffers
// keep room for that.
#define MAZE_WIDE_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt")))

MAZE_WIDE_TARGET void scancellswide(ViewBuffer& vb, const Player& player, const Members& m, size_t words) {
    uint64_t* bits = vb.inreach.data();
    std::fill(bits, bits + words, 0);
    if (vb.found.size() < m.pids.size() + Members::WIDE) vb.found.resize(m.pids.size() + Members::WIDE);
    uint32_t* found = vb.found.data();
    const uint32_t x0 = uint32_t(player.pos.x), y0 = uint32_t(player.pos.y);
    const CellBlock block = cellblock(player, m);
    static_assert(Members::WIDE == 16, "sixteen 32-bit lanes to a vector");
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i left = _mm512_set1_epi32(int32_t(x0 - uint32_t(REACH)));
    const __m512i bottom = _mm512_set1_epi32(int32_t(y0 - uint32_t(REACH)));
    const __m512i span = _mm512_set1_epi32(2 * REACH);
    const uint32_t* xs = m.homex.data();
    const uint32_t* ys = m.homey.data();
    const uint32_t* index = m.homeindex.data();
    size_t k = 0;
    for (int32_t row = block.row0; row <= block.row1; row++) {
        const uint32_t begin = block.begin(m, row), end = block.end(m, row);
        for (uint32_t h = begin; h < end; h += Members::WIDE) {
            // The lanes past the row's end are masked off by the count.
            __mmask16 in = _mm512_cmplt_epu32_mask(lane, _mm512_set1_epi32(int32_t(end - h)));
            in = _mm512_mask_cmple_epu32_mask(in, _mm512_sub_epi32(_mm512_loadu_si512(xs + h), left), span);
            in = _mm512_mask_cmple_epu32_mask(in, _mm512_sub_epi32(_mm512_loadu_si512(ys + h), bottom), span);
            _mm512_storeu_si512(found + k, _mm512_maskz_compress_epi32(in, _mm512_loadu_si512(index + h)));
            k += size_t(_mm_popcnt_u32(_cvtmask16_u32(in)));
        }
    }
    for (size_t j = 0; j < k; j++) bits[found[j] / 64] |= uint64_t(1) << (found[j] % 64);
    addstrays(bits, m, x0, y0);
}

// Every member of a small room, sixteen at a time: a vector's comparison gives sixteen bits of the set at
// once. The loads past the last member are masked off, so they read nothing; the set's bits from there on
// are cleared.
MAZE_WIDE_TARGET void scanallwide(ViewBuffer& vb, uint32_t x0, uint32_t y0, const Members& m, size_t words) {
    const size_t n = m.pids.size();
    const __m512i left = _mm512_set1_epi32(int32_t(x0 - uint32_t(REACH)));
    const __m512i bottom = _mm512_set1_epi32(int32_t(y0 - uint32_t(REACH)));
    const __m512i span = _mm512_set1_epi32(2 * REACH);
    const int32_t* xs = m.xs.data();
    const int32_t* ys = m.ys.data();
    auto* sixteens = reinterpret_cast<unsigned char*>(vb.inreach.data());
    size_t at = 0;
    for (; at < n; at += 16) {
        const size_t rest = n - at;
        const __mmask16 live = _cvtu32_mask16(rest >= 16 ? 0xffffu : (1u << rest) - 1);
        const __m512i x = _mm512_maskz_loadu_epi32(live, xs + at), y = _mm512_maskz_loadu_epi32(live, ys + at);
        __mmask16 in = _mm512_mask_cmple_epu32_mask(live, _mm512_sub_epi32(x, left), span);
        in = _mm512_mask_cmple_epu32_mask(in, _mm512_sub_epi32(y, bottom), span);
        const uint16_t bits = uint16_t(_cvtmask16_u32(in));
        std::memcpy(sixteens + at / 8, &bits, sizeof bits);  // the words are little-endian on these processors
    }
    std::fill(sixteens + at / 8, sixteens + words * 8, 0);
}

// Sixteen byte positions in a word as indices, at out.
MAZE_WIDE_TARGET inline void putsixteen(uint32_t* out, __m128i positions, __m512i base) {
    _mm512_storeu_si512(out, _mm512_add_epi32(_mm512_maskz_cvtepu8_epi32(0xffff, positions), base));
}

// One compress of the word's 64 bits into the byte positions of those set, widened sixteen at a time.
MAZE_WIDE_TARGET size_t listreachwide(ViewBuffer& vb, size_t words) {
    if (vb.near.size() < words * 64 + 64) vb.near.resize(words * 64 + 64);
    uint32_t* near = vb.near.data();
    alignas(64) static constexpr uint8_t BYTES[64] = {
        0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
        22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
        44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
    const __m512i positions = _mm512_load_si512(BYTES);
    size_t k = 0;
    for (size_t w = 0; w < words; w++) {
        const uint64_t bits = vb.inreach[w];
        const __m512i packed = _mm512_maskz_compress_epi8(_cvtu64_mask64(bits), positions);
        const __m512i base = _mm512_set1_epi32(int32_t(w * 64));
        putsixteen(near + k, _mm512_maskz_extracti32x4_epi32(0xf, packed, 0), base);
        const size_t count = size_t(_mm_popcnt_u64(bits));
        if (count > 16) [[unlikely]] {  // a crowd: rare where the room is large
            putsixteen(near + k + 16, _mm512_maskz_extracti32x4_epi32(0xf, packed, 1), base);
            putsixteen(near + k + 32, _mm512_maskz_extracti32x4_epi32(0xf, packed, 2), base);
            putsixteen(near + k + 48, _mm512_maskz_extracti32x4_epi32(0xf, packed, 3), base);
        }
        k += count;
    }
    return k;
}
#else
// Never called: widescan() says no where the compiler cannot build the wide scans.
void scancellswide(ViewBuffer& vb, const Player& player, const Members& m, size_t words) {
    scancells(vb, player, m, words);
}
void scanallwide(ViewBuffer& vb, uint32_t x0, uint32_t y0, const Members& m, size_t words) {
    scanall(vb, x0, y0, m, words);
}
size_t listreachwide(ViewBuffer& vb, size_t words) { return listreach(vb, words); }
#endif

// The members within reach of the player, as bits in vb.inreach; never the player itself.
void scanreach(ViewBuffer& vb, const Player& player, const Members& m, size_t self) {
    const size_t words = (m.pids.size() + 63) / 64;
    if (vb.inreach.size() < words) vb.inreach.resize(words);
    const uint32_t x0 = uint32_t(player.pos.x), y0 = uint32_t(player.pos.y);
    if (m.gridded) {
        m.wide ? scancellswide(vb, player, m, words) : scancells(vb, player, m, words);
    } else {
        m.wide ? scanallwide(vb, x0, y0, m, words) : scanall(vb, x0, y0, m, words);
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
                 const Members& m, size_t self) {
    const size_t n = m.pids.size();
    scanreach(vb, player, m, self);
    const size_t cap = WS_HEADER_MAX + OWN_MAX + n * RECORD_MAX + SLACK;
    if (vb.bytes.size() < cap) vb.bytes.resize(cap);
    char* const begin = vb.text();
    char* out = putwindow(begin, room, m, px, py);

    // Window coordinates: from the lower-left corner of the cell 3 below and 3 left of the own cell.
    const int32_t x0 = player.pos.x, y0 = player.pos.y;
    const int32_t basex = x0 - x0 % 1000 - 3000;
    const int32_t basey = y0 - y0 % 1000 - 3000;
    if (self < n && m.slots[m.home[self]].col != SLOW_COL) {
        // The own record is in the four-digit forms in the window's centre cell, with the lap flag alone:
        // one's own mark is not shown to oneself.
        const Slot& s = m.slots[m.home[self]];
        const Axis own = AXES[4];
        std::memcpy(out, s.text + own.xat, Slot::X);
        out[0] = '3';
        out += s.xlen[own.form];
        std::memcpy(out, s.text + own.yat, Slot::Y);
        out[0] = '3';
        out[s.ylen[own.form] - 2] = char('0' + player.looped);
        out += s.ylen[own.form];
    } else {
        out = putint(out, x0 - basex);
        *out++ = ',';
        out = putint(out, y0 - basey);
        *out++ = ',';
        out = puttail(out, player, player.looped);
    }

    const int32_t* xs = m.xs.data();
    const int32_t* ys = m.ys.data();
    const uint32_t* home = m.home.data();
    const Slot* slots = m.slots.data();
    // A member's column in the window plus one is its cell's column less that of the window's left edge
    // less one (for positions inside the maze, the only ones slots hold): 0 to 8 within reach.
    const int32_t col0 = x0 / 1000 - 4, row0 = y0 / 1000 - 4;
    const auto record = [&](size_t i, size_t at) {
        const Slot& s = slots[at];
        const uint32_t kx = uint32_t(s.col - col0), ky = uint32_t(s.row - row0);
        if ((kx > 8) | (ky > 8)) [[unlikely]] {
            out = putslow(out, *m.players[i], xs[i] - basex, ys[i] - basey);
            return;
        }
        const Axis ax = AXES[kx], ay = AXES[ky];
        uint64_t x;  // the digit goes into the first character, which never carries into the next
        std::memcpy(&x, s.text + ax.xat, sizeof x);
        x += std::endian::native == std::endian::little ? uint64_t(ax.digit) : uint64_t(ax.digit) << 56;
        std::memcpy(out, &x, sizeof x);
        out += s.xlen[ax.form];
        std::memcpy(out, s.text + ay.yat, 32);
        out[0] = char(s.text[ay.yat] + ay.digit);
        out += s.ylen[ay.form];
    };
    const size_t words = (n + 63) / 64;
    if (m.gridded) {
        const size_t count = m.wide ? listreachwide(vb, words) : listreach(vb, words);
        const uint32_t* near = vb.near.data();
        for (size_t r = 0; r < count; r++) {
            __builtin_prefetch(&slots[home[near[std::min(r + AHEAD, count - 1)]]]);
            record(near[r], home[near[r]]);
        }
    } else {
        // Most bits of a word are set: a turn of the loop per record predicts well. A small room's members
        // are at home in pid order.
        for (size_t wd = 0; wd < words; wd++) {
            for (uint64_t bits = vb.inreach[wd]; bits != 0; bits &= bits - 1) {
                const size_t i = wd * 64 + size_t(std::countr_zero(bits));
                record(i, i);
            }
        }
    }
    return size_t(out - begin);
}

void viewmessage(std::string& roomdata, const Player& player, const Room& room, int32_t px, int32_t py) {
    Members m;
    m.room = &room;
    m.build();
    ViewBuffer vb;
    const size_t n = buildview(vb, player, room, px, py, m, m.find(player.pid));
    roomdata.assign(vb.text(), n);
}
