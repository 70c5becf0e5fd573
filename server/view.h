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
// place, without leading zeros; at -1 a minus and the place's complement. The slot holds the record three
// times over, once for each form of y, with x in its four-digit form: a message copies one and adds the
// leading digits. For x at 0 it starts the copy a few characters in; for x at -1 it starts at y and puts
// x's own form before it.
// The sizes and the leading characters of a member's forms: read for every record before the next record's
// place in the message is known, so they are kept apart from the templates, small enough for the nearest
// cache.
struct Forms {
    enum Form : uint8_t { NEG, ZERO, FOUR };  // a coordinate at -1, at 0, from 1 up
    uint8_t len[3];   // by the form of y: the template's length
    uint8_t skip[3];  // by the form of x: characters at the template's start not copied
    uint8_t xlen[3];  // by the form of x: characters put before the template
    char xlead[3];    // by the form of x: x's first character, before a digit is added to it
    bool fast;        // the templates hold the record; otherwise it is formatted from the player
};

struct Slot {
    static constexpr size_t TEXT = 40;
    char text[3][TEXT];  // by the form of y
    char xneg[8];        // x at -1, with its comma
};

// A room's members in ascending pid order as flat arrays, with the maze's cells as text and, for large
// rooms, a grid of who stands in each cell, so a message looks at the cells within reach instead of at
// the whole room. It mirrors Room::players and the members' records: the tick refreshes a member's entry
// when it has moved it, and marks the whole copy stale when a teardown or a level change alters the
// membership. Between those, members change only through the tick, so the records stay as the copy has
// them.
struct Members {
    const Room* room{};
    bool stale = true;
    std::vector<uint32_t> pids;
    std::vector<const Player*> players;
    std::vector<int32_t> xs, ys;
    std::vector<int32_t> cols, rows;  // the cells of xs and ys
    std::vector<Forms> forms;
    std::vector<Slot> slots;
    uint32_t side{};     // the maze's width, at least 1
    std::vector<char> maze;  // cells plus 32, row by row, in a border of WINDOW_MARGIN spaces
    bool gridded{};      // large room: a message visits the cells within reach
    std::vector<std::vector<uint32_t>> cells;  // per cell, row-major: member indices, in no order
    std::vector<uint32_t> cellof;              // per member: its cell in the grid

    void build();
    void update(const Player& q);
    size_t find(uint32_t pid) const;  // index of pid, or the number of members
    uint32_t cell(int32_t x, int32_t y) const;

  private:
    void set(size_t i, const Player& q);
};

// Scratch memory of the encoder, kept from message to message so a tick allocates nothing once warm.
struct ViewBuffer {
    std::vector<char> bytes;        // WS_HEADER_MAX bytes for a frame header, then the message
    std::vector<uint64_t> inreach;  // a bit per member: within reach of the receiver
    std::vector<uint8_t> flags;     // the same a byte per member, while a small room is scanned
    char* text() { return bytes.data() + WS_HEADER_MAX; }
};

// Builds the view message of player (window centred on cell (px, py)) from m, the flat copy of room, and
// returns its length. The text starts at vb.text(), with WS_HEADER_MAX bytes free before it, so it can be
// framed and sent where it lies; it stays there until the next call with vb.
size_t buildview(ViewBuffer& vb, const Player& player, const Room& room, int32_t px, int32_t py,
                 const Members& m);

// The same from the room's records alone (builds its own copy): for tests and tools.
void viewmessage(std::string& roomdata, const Player& player, const Room& room, int32_t px, int32_t py);
