#include "viewrecord.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <utility>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define MAZE_WORD_WIDE 1
#endif

namespace {

// A coordinate's forms (see Slot) from its place in the cell, 0 to 999, each with its comma.
char* putfour(char* out, int32_t place) {
    out[0] = '0';
    out[1] = char('0' + place / 100);
    out[2] = char('0' + place / 10 % 10);
    out[3] = char('0' + place % 10);
    out[4] = ',';
    return out + 5;
}
char* formtext(char* out, int32_t place, Slot::Form form) {
    if (form == Slot::FOUR) return putfour(out, place);
    out = putint(out, form == Slot::ZERO ? place : place - 1000);
    *out++ = ',';
    return out;
}

}  // namespace

// The forms of every place in a cell, looked up when a slot is filled: three per place, by form.
struct FormText {  // eight bytes, copied whole into a slot
    char text[7];
    uint8_t len;
};
static const FormText* formtable() {
    static const std::vector<FormText> table = [] {
        std::vector<FormText> t(3 * 1000);
        for (int32_t place = 0; place < 1000; place++) {
            for (const Slot::Form form : {Slot::NEG, Slot::ZERO, Slot::FOUR}) {
                char text[16] = {};
                FormText& f = t[size_t(3 * place + form)];
                f.len = uint8_t(formtext(text, place, form) - text);
                std::memcpy(f.text, text, sizeof f.text);
            }
        }
        return t;
    }();
    return table.data();
}

namespace {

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

}  // namespace

// Members' slots are formatted afresh every tick, a few numbers each: the usual ones (below 10000 either
// way: velocities, id bytes, places in a cell) take a short road.
char* putint(char* out, int64_t value) {
    if (value <= -10000 || value >= 10000) return std::to_chars(out, out + 24, value).ptr;
    if (value < 0) *out++ = '-', value = -value;
    const auto v = uint32_t(value);
    const int digits = v >= 1000 ? 4 : v >= 100 ? 3 : v >= 10 ? 2 : 1;
    const char text[8] = {char('0' + v / 1000), char('0' + v / 100 % 10), char('0' + v / 10 % 10), char('0' + v % 10)};
    std::memcpy(out, text + 4 - digits, 4);  // every caller has room for four: the rest is overwritten
    return out + digits;
}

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

char* putslow(char* out, const Player& q, int32_t x, int32_t y) {
    out = putcoord(out, x);
    out = putcoord(out, y);
    return puttail(out, q, markflags(q));
}

namespace {

// Renews tail t when q's velocity or flags have changed.
void renewtail(Tail& t, const Player& q) {
    const uint8_t flags = uint8_t(markflags(q));
    if (!(t.len > 0 && t.pid == q.pid && t.vel == q.vel && t.flags == flags)) {
        char text[64];
        const size_t len = size_t(puttail(text, q, flags) - text);
        t = {q.pid, q.vel, flags, uint8_t(len <= sizeof t.text ? len : 0), {}};
        std::memcpy(t.text, text, std::min(len, sizeof t.text));
    }
}

}  // namespace

bool fillcolumns(XText* xtext, YText* ytext, size_t n, size_t i, uint32_t side, Tail& t, const Player& q) {
    renewtail(t, q);
    const int64_t span = int64_t(side) * 1000;
    if (q.pos.x < 0 || q.pos.y < 0 || q.pos.x >= span || q.pos.y >= span || t.len == 0) return false;
    // A receiver in column c shows x as x - (c - 3) * 1000: for the columns up to REACH / 1000 either side
    // of the member's own, -1000 to 7999, each text looked up with its comma.
    constexpr int32_t CELLS = REACH / 1000;
    const int32_t col = q.pos.x / 1000, row = q.pos.y / 1000;
    const int32_t c0 = std::max(col - CELLS, 0), c1 = std::min(col + CELLS, int32_t(side) - 1);
    for (int32_t c = c0; c <= c1; c++) {
        const CoordText& text = coordtable()[q.pos.x - (c - 3) * 1000 - COORD_LO];
        XText& x = xtext[size_t(c) * n + i];
        std::memcpy(x.text, text.text, sizeof x.text);
        x.len = text.len;
    }
    const int32_t r0 = std::max(row - CELLS, 0), r1 = std::min(row + CELLS, int32_t(side) - 1);
    for (int32_t r = r0; r <= r1; r++) {
        const CoordText& text = coordtable()[q.pos.y - (r - 3) * 1000 - COORD_LO];
        YText& y = ytext[size_t(r) * n + i];
        std::memcpy(y.text, text.text, sizeof text.text);
        std::memcpy(y.text + text.len, t.text, sizeof t.text);
        y.len = uint8_t(text.len + t.len);
    }
    return true;
}

void fillslot(Slot& s, Tail& t, const Player& q) {
    renewtail(t, q);
    // A slot holds positions inside the maze with a tail that is kept; others go the slow road.
    static_assert(sizeof t.text <= Slot::TAIL, "a kept tail fits a slot");
    const bool fits = inslots(q.pos) && t.len > 0;
    s.col = fits ? int8_t(q.pos.x / 1000) : SLOW_COL;
    s.row = int8_t(fits ? q.pos.y / 1000 : 0);
    if (!fits) return;
    const FormText* px = formtable() + 3 * (q.pos.x % 1000);
    const FormText* py = formtable() + 3 * (q.pos.y % 1000);
    // Eight bytes a form, in the order the forms lie: what each copy writes past its form, the next overwrites.
    static_assert(Slot::XAT[Slot::FOUR] < Slot::YAT[Slot::FOUR] && Slot::YAT[Slot::FOUR] < Slot::XAT[Slot::NEG] &&
                      Slot::XAT[Slot::NEG] < Slot::XAT[Slot::ZERO] && Slot::XAT[Slot::ZERO] < Slot::YAT[Slot::NEG] &&
                      Slot::YAT[Slot::NEG] < Slot::YAT[Slot::ZERO] && Slot::YAT[Slot::ZERO] <= Slot::TAILAT,
                  "the forms lie in this order, the rest after them");
    for (const auto& [at, form] : {std::pair{Slot::XAT[Slot::FOUR], &px[Slot::FOUR]}, {Slot::YAT[Slot::FOUR], &py[Slot::FOUR]},
                                  {Slot::XAT[Slot::NEG], &px[Slot::NEG]}, {Slot::XAT[Slot::ZERO], &px[Slot::ZERO]},
                                  {Slot::YAT[Slot::NEG], &py[Slot::NEG]}, {Slot::YAT[Slot::ZERO], &py[Slot::ZERO]}}) {
        std::memcpy(s.text + at, form, sizeof *form);
    }
    for (const Slot::Form form : {Slot::NEG, Slot::ZERO, Slot::FOUR}) {
        s.xlen[form] = px[form].len;
        s.ylen[form] = py[form].len;
    }
    std::memcpy(s.text + Slot::TAILAT, t.text, sizeof t.text);
    s.taillen = t.len;
}

char* putwordnarrow(char* out, uint64_t bits, const XText* x, const YText* y) {
    for (; bits != 0; bits &= bits - 1) {
        const uint32_t j = uint32_t(std::countr_zero(bits));
        out = putcolumns(out, x[j], y[j]);
    }
    return out;
}

#ifdef MAZE_WORD_WIDE
namespace {
// The compiler splits an unaligned 32-byte copy in two for processors that would pay for it; those this runs
// on do not.
__attribute__((target("avx"))) char* wordwide(char* out, uint64_t bits, const XText* x, const YText* y) {
    for (; bits != 0; bits &= bits - 1) {
        const uint32_t j = uint32_t(std::countr_zero(bits));
        std::memcpy(out, &x[j], sizeof x[j]);
        out += x[j].len;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_load_si256(reinterpret_cast<const __m256i*>(&y[j])));
        out += y[j].len;
    }
    return out;
}
bool processorrunswordwide() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}
}  // namespace
const WordWriter putwordwide = wordwide;
const WordWriter putwords = processorrunswordwide() ? wordwide : putwordnarrow;
#else
const WordWriter putwordwide = nullptr;
const WordWriter putwords = putwordnarrow;
#endif
