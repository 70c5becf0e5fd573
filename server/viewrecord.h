// The text of a member's record in a view message, "x,y,vx,vy,idhigh,idlow,flags;": the texts a record is
// copied from (a small room's columns and rows, a large room's slots with the forms of a coordinate), and the
// slow road for the records neither can give. Pure: records in, text out.
#pragma once

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "state.h"

// A member's record as every receiver sees it but for the coordinates' leading digits. A coordinate in a
// message is the member's place in its cell (the same for every receiver, whose window starts at a cell's
// corner) plus a thousand times the column or row of the member's cell in the receiver's window, -1 to 7.
// From 1 up that is four digits, "Dppp"; at 0 only the place, without leading zeros; at -1 a minus and the
// place's complement. A member's slot holds x and y in each form and the rest of the record; a message copies
// one form of each, adds the leading digits, then copies the rest. One slot is one cache line: a message over
// a large room reads slots from all over it, and the fewer lines it reads the sooner it is done.
struct alignas(64) Slot {
    enum Form : uint8_t { NEG, ZERO, FOUR };  // a coordinate at -1, at 0, from 1 up
    // Where each form of x and of y starts in text, each with its comma (the four-digit ones five characters,
    // the others up to six), and the rest.
    static constexpr uint8_t XAT[3] = {10, 16, 0};
    static constexpr uint8_t YAT[3] = {20, 26, 5};
    static constexpr uint8_t TAILAT = 30;
    static constexpr size_t TAIL = 24;  // room for "vx,vy,idhigh,idlow,flags;"
    int8_t col, row;  // the member's cell; col is SLOW_COL for a member the slot cannot hold
    // The forms, then the rest: copies of 8 bytes from a form and of 32 from the rest read past their text,
    // but not out of the slot.
    char text[TAILAT + TAIL];
    uint8_t xlen[3];  // by form
    uint8_t ylen[3];  // by form
    uint8_t taillen;
    uint8_t unused;
};
static_assert(sizeof(Slot) == 64);

// Positions slots hold: in cells that fit their columns and rows (the campaign's mazes are at most 40 cells
// wide; only tests put players further out, and those take the slow road).
constexpr int32_t SLOT_SPAN = INT8_MAX * 1000;
inline bool inslots(Vec pos) { return pos.x >= 0 && pos.y >= 0 && pos.x < SLOT_SPAN && pos.y < SLOT_SPAN; }

// The column of a member the slot cannot hold: from the window of any receiver inside the slots' span it is
// more than eight columns off, so a message takes the slow road.
constexpr int8_t SLOW_COL = INT8_MIN;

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

// In a small room a member's coordinates are written out for every column and row of the receivers' cells
// that can see it (nine each): a message reads each member's x from its own column's array and y with the
// rest of the record from its own row's, in pid order, so a record is two copies and nothing to compute.
// The x of a member as receivers in one column show it, with its comma: "-1000," to "7999,", its length in
// the last byte.
struct XText {
    char text[7];
    uint8_t len;
};
// The y of a member as receivers in one row show it, with its comma and the rest of the record.
struct alignas(32) YText {
    char text[31];
    uint8_t len;
};
static_assert(sizeof(XText) == 8 && sizeof(YText) == 32);

// Fills member q's entries, index i of n, in the columns' and rows' arrays of a room side cells wide (by
// column or row times n plus index), renewing its tail t when q's velocity or flags have changed. Returns
// false, and fills nothing, for a member whose record they cannot give (outside the maze, or with a tail too
// long to keep): that record takes the slow road.
bool fillcolumns(XText* xtext, YText* ytext, size_t n, size_t i, uint32_t side, Tail& t, const Player& q);

// A small room's record of a member from its entries in the receiver's column and row, at out; returns its end.
// Two fixed-size copies. Writes up to 32 bytes past the record's end.
inline char* putcolumns(char* out, const XText& x, const YText& y) {
    std::memcpy(out, &x, sizeof x);
    out += x.len;
    std::memcpy(out, &y, sizeof y);
    return out + y.len;
}

// The records of the members whose bits are set in one word of a small room's reach set, none of them on the
// slow road, at out; returns their end. x and y are the word's 64 entries in the receiver's column and row.
// Writes up to 32 bytes past the end. The narrow one runs anywhere; the wide one (null where the build has
// none) copies each y in one 32-byte move and needs AVX. putwords is the one in use: the wide one where the
// processor runs it, chosen once at start.
using WordWriter = char* (*)(char* out, uint64_t bits, const XText* x, const YText* y);
char* putwordnarrow(char* out, uint64_t bits, const XText* x, const YText* y);
extern const WordWriter putwordwide;
extern const WordWriter putwords;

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

// A form of a coordinate from the slot's text at out with the digit added; returns the coordinate's end. One
// copy of eight bytes: the digit goes into the first character, which never carries into the next.
inline char* putform(char* out, const char* form, uint8_t len, uint8_t digit) {
    uint64_t word;
    std::memcpy(&word, form, sizeof word);
    word += std::endian::native == std::endian::little ? uint64_t(digit) : uint64_t(digit) << 56;
    std::memcpy(out, &word, sizeof word);
    return out + len;
}

// The record of a member in cell column kx - 1 and row ky - 1 of the window (both 0 to 8) from its slot, at
// out; returns its end. Three fixed-size copies, and no branch on where the member stands. Writes up to 32
// bytes past the record's end.
inline char* putrecord(char* out, const Slot& s, uint32_t kx, uint32_t ky) {
    const Axis ax = AXES[kx], ay = AXES[ky];
    out = putform(out, s.text + ax.xat, s.xlen[ax.form], ax.digit);
    out = putform(out, s.text + ay.yat, s.ylen[ay.form], ay.digit);
    std::memcpy(out, s.text + Slot::TAILAT, 32);
    return out + s.taillen;
}

// The receiver's own record from its slot: in the four-digit forms of the window's centre cell, with the lap
// flag alone (one's own mark is not shown to oneself). Writes up to 32 bytes past the record's end.
inline char* putown(char* out, const Slot& s, bool looped) {
    const Axis own = AXES[4];
    out = putform(out, s.text + own.xat, s.xlen[own.form], own.digit);
    out = putform(out, s.text + own.yat, s.ylen[own.form], own.digit);
    std::memcpy(out, s.text + Slot::TAILAT, 32);
    out[s.taillen - 2] = char('0' + looped);
    return out + s.taillen;
}
