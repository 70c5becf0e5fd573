#include "viewrecord.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace {

// Positions a slot holds: inside any maze, with cells that fit its columns and rows.
constexpr int32_t SLOT_SPAN = INT16_MAX * 1000;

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

void fillslot(Slot& s, Tail& t, const Player& q) {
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
    if (!fits) return;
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
