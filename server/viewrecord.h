// The text of a member's record in a view message, "x,y,vx,vy,idhigh,idlow,flags;": the forms of a
// coordinate, the slot a record is copied from, and the slow road for the records no slot can give. Pure:
// records in, text out.
#pragma once

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "state.h"

// A member's record as every receiver sees it but for the leading digits of the coordinates. A coordinate in
// a message is the member's place in its cell (the same for every receiver, whose window starts at a cell's
// corner) plus a thousand times the column or row of the member's cell in the receiver's window, -1 to 7.
// From 1 up that is four digits, "Dppp"; at 0 only the place, without leading zeros; at -1 a minus and the
// place's complement. A member's slot holds x in each form and y with the rest of the record in each form; a
// message copies one of each and adds the leading digits. One slot is two cache lines, and the four-digit
// forms, which most records of a message use (seven of the window's nine columns and rows), lie in the first
// with the lengths: a message over a large room reads slots from all over it, and most of them then cost one
// line from memory instead of two.
struct alignas(64) Slot {
    enum Form : uint8_t { NEG, ZERO, FOUR };  // a coordinate at -1, at 0, from 1 up
    static constexpr size_t X = 8;            // room for x in a form, with its comma
    static constexpr size_t Y = 30;           // room for y in a form, its comma and "vx,vy,idhigh,idlow,flags;"
    // Where each form of x and of y starts in text: the four-digit forms first, then x's others, then y's.
    static constexpr uint8_t XAT[3] = {Y + X, Y + 2 * X, 0};
    static constexpr uint8_t YAT[3] = {Y + 3 * X, 2 * Y + 3 * X, X};
    int16_t col, row;  // the member's cell; col is SLOW_COL for a member the slot cannot hold
    uint8_t xlen[3];   // by form
    uint8_t ylen[3];   // by form
    char text[3 * X + 3 * Y + 4];  // a copy of 32 bytes from a form of y may run past its room
};
static_assert(sizeof(Slot) == 128);

// The column of a member the slot cannot hold: far from every window, so a message takes the slow road.
constexpr int16_t SLOW_COL = INT16_MIN;

// A member's "vx,vy,idhigh,idlow,flags;" with what it was made from; kept from tick to tick (the pid tells
// whether it is still the same member's), as it changes only with a command or a lap.
struct Tail {
    uint32_t pid;
    Vec vel;
    uint8_t flags;
    uint8_t len;  // 0: none kept (too long to keep)
    char text[24];
};

// Fills the slot of member q, renewing its tail t when q's velocity or flags have changed.
void fillslot(Slot& s, Tail& t, const Player& q);

// Decimal text of a number at out, as the standard conversion gives it; returns its end. Writes up to four
// bytes past the end of a short number.
char* putint(char* out, int64_t value);

// "vx,vy,idhigh,idlow,flags;" of q at out; returns its end.
char* puttail(char* out, const Player& q, int32_t flags);

// The flags of a member's record: 1 for a lap done, 2 for a mark in this tick.
inline int32_t markflags(const Player& q) { return int32_t(q.looped) + 2 * int32_t(q.marking); }

// A record the slots cannot give, from the member itself at window coordinates (x, y).
char* putslow(char* out, const Player& q, int32_t x, int32_t y);

// By a coordinate's column or row in the window plus one: its form, where that form of x and of y lies in a
// slot's text, and the digit to add to the form's first character. Looked up: the compiler makes branches of
// comparisons, and where members stand is beyond any branch predictor.
struct Axis {
    uint8_t form, xat, yat, digit;
};
constexpr Axis axis(uint8_t k) {
    const uint8_t form = k == 0 ? Slot::NEG : k == 1 ? Slot::ZERO : Slot::FOUR;
    return {form, Slot::XAT[form], Slot::YAT[form], uint8_t(k >= 2 ? k - 1 : 0)};
}
constexpr Axis AXES[9] = {axis(0), axis(1), axis(2), axis(3), axis(4), axis(5), axis(6), axis(7), axis(8)};

// The record of a member in cell column kx - 1 and row ky - 1 of the window (both 0 to 8) from its slot, at
// out; returns its end. One fixed-size copy of each coordinate's form with the digit added, and no branch on
// where the member stands. Writes up to 32 bytes past the record's end.
inline char* putrecord(char* out, const Slot& s, uint32_t kx, uint32_t ky) {
    const Axis ax = AXES[kx], ay = AXES[ky];
    uint64_t x;  // the digit goes into the first character, which never carries into the next
    std::memcpy(&x, s.text + ax.xat, sizeof x);
    x += std::endian::native == std::endian::little ? uint64_t(ax.digit) : uint64_t(ax.digit) << 56;
    std::memcpy(out, &x, sizeof x);
    out += s.xlen[ax.form];
    std::memcpy(out, s.text + ay.yat, 32);
    out[0] = char(s.text[ay.yat] + ay.digit);
    return out + s.ylen[ay.form];
}

// The receiver's own record from its slot: in the four-digit forms of the window's centre cell, with the lap
// flag alone (one's own mark is not shown to oneself). Writes up to Slot::Y bytes past the record's end.
inline char* putown(char* out, const Slot& s, bool looped) {
    const Axis own = AXES[4];
    std::memcpy(out, s.text + own.xat, Slot::X);
    out[0] = '3';
    out += s.xlen[own.form];
    std::memcpy(out, s.text + own.yat, Slot::Y);
    out[0] = '3';
    out[s.ylen[own.form] - 2] = char('0' + looped);
    return out + s.ylen[own.form];
}
