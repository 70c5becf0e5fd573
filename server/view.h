// The view message: the 7x7 window of maze cells around a player, its own record and the records of the
// room's members within reach. Pure: records in, text out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "state.h"
#include "wscodec.h"

// A member's record, "x,y,vx,vy,idhigh,idlow,flags;", as every receiver sees it but for the leading digits
// of the coordinates. A coordinate in a message is the member's place in its cell (the same for every
// receiver, whose window starts at a cell's corner) plus a thousand times the column or row of the
// member's cell in the receiver's window, -1 to 7. From 1 up that is four digits, "Dppp"; at 0 only the
// place, without leading zeros; at -1 a minus and the place's complement. A member's slot holds x in each
// form and y with the rest of the record in each form; a message copies one of each and adds the leading
// digits. One slot is two cache lines, and the four-digit forms, which most records of a message use
// (seven of the window's nine columns and rows), lie in the first with the lengths: a message over a large
// room reads slots from all over it, and most of them then cost one line from memory instead of two.
struct alignas(64) Slot {
    enum Form : uint8_t { NEG, ZERO, FOUR };  // a coordinate at -1, at 0, from 1 up
    static constexpr size_t X = 8;            // room for x in a form, with its comma
    static constexpr size_t Y = 30;           // room for y in a form, its comma and "vx,vy,idhigh,idlow,flags;"
    // Where each form of x and of y starts in text: the four-digit forms first, then x's others, then y's.
    static constexpr uint8_t XAT[3] = {Y + X, Y + 2 * X, 0};
    static constexpr uint8_t YAT[3] = {Y + 3 * X, 2 * Y + 3 * X, X};
    int16_t col, row;  // the member's cell; col is far from every window for a member the slot cannot hold
    uint8_t xlen[3];   // by form
    uint8_t ylen[3];   // by form
    char text[3 * X + 3 * Y + 4];  // a copy of 32 bytes from a form of y may run past its room
};
static_assert(sizeof(Slot) == 128);

// A room's members in ascending pid order as flat arrays (by index), with the maze's cells as text and, for
// large rooms, the members grouped by cell, so a message looks at the cells near the player instead of at
// the whole room. It mirrors Room::players and the members' records: the tick refreshes a member's entry
// when it has moved it, and marks the whole copy stale when a teardown or a level change alters the
// membership. Between those, members change only through the tick, so the records stay as the copy has
// them. With --world it holds Room::remote too, the players of other processes, which change only between
// ticks.
struct Members {
    const Room* room{};
    bool stale = true;
    std::vector<uint32_t> pids;
    std::vector<const Player*> players;
    std::vector<int32_t> xs, ys;
    // A member's "vx,vy,idhigh,idlow,flags;" with what it was made from, by index; kept from tick to tick
    // (the pid tells whether it is still the same member's).
    struct Tail {
        uint32_t pid;
        Vec vel;
        uint8_t flags;
        uint8_t len;  // 0: none kept (too long to keep)
        char text[24];
    };
    std::vector<Tail> tails;
    // A member's slot and its entries in homex, homey and homeindex are kept at home[index]: in a large room,
    // in the order of the cells the members stood in when the copy was built, so a message reads a few runs
    // of memory.
    std::vector<uint32_t> home;
    std::vector<Slot> slots;
    uint32_t side{};         // the maze's width, at least 1
    std::vector<char> maze;  // cells plus 32, row by row, in a border of spaces as wide as the window's margin
    bool gridded{};          // large room: a message visits the cells near the player
    // By home, cell by cell, row-major: where each member stands now and its index, as flat arrays with
    // WIDE entries of padding, so that a message tests the members of a row of cells LANES at a time, or
    // WIDE at a time with 512-bit vectors (the test was a third of a message's work over a large room, one
    // member at a time).
    static constexpr size_t LANES = 4;
    static constexpr size_t WIDE = 16;
    bool wide{};  // widescan(), when the copy was built
    std::vector<uint32_t> homex, homey, homeindex;
    std::vector<uint32_t> cellstart;  // per cell, and one past the last: where its members start by home
    std::vector<uint32_t> homecell;   // by index: the cell a member was filed under
    std::vector<uint32_t> strays;     // members that have left the cells next to the one they were filed under
    std::vector<bool> strayed;        // by index

    void build();
    size_t update(const Player& q);   // returns q's index (the number of members if q is none)
    size_t find(uint32_t pid) const;  // index of pid, or the number of members
    uint32_t cell(int32_t x, int32_t y) const;

  private:
    void set(size_t i, const Player& q);
};

// Whether messages find the members within reach sixteen at a time, with 512-bit vectors: when the
// processor has them, unless MAZE_SCAN=narrow is set (the scans of other processors).
bool widescan();

// Scratch memory of the encoder, kept from message to message so a tick allocates nothing once warm.
struct ViewBuffer {
    std::vector<char> bytes;        // WS_HEADER_MAX bytes for a frame header, then the message
    std::vector<uint64_t> inreach;  // a bit per member: within reach of the receiver
    std::vector<uint8_t> flags;     // the same a byte per member, while a small room is scanned
    std::vector<uint32_t> near;     // the same as indices, for a large room's few
    std::vector<uint32_t> found;    // a large room's members within reach in the order they were found
    char* text() { return bytes.data() + WS_HEADER_MAX; }
};

// Builds the view message of player (window centred on cell (px, py)) from m, the flat copy of room, and
// returns its length. self is the player's index in m (or m's size when it is none of them). The text starts at vb.text(), with WS_HEADER_MAX bytes free before it, so it can be
// framed and sent where it lies; it stays there until the next call with vb.
size_t buildview(ViewBuffer& vb, const Player& player, const Room& room, int32_t px, int32_t py,
                 const Members& m, size_t self);

// The same from the room's records alone (builds its own copy): for tests and tools.
void viewmessage(std::string& roomdata, const Player& player, const Room& room, int32_t px, int32_t py);
