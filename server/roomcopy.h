// The view's copy of a room: its maze as text, its members in ascending pid order as flat arrays with the
// texts their records are copied from, and in a large room the members filed by cell. And the copies of the
// rooms one tick meets, with the rules that keep them true while the tick moves their members.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "state.h"
#include "viewrecord.h"

// A large room's members filed by cell, so that a message visits the cells near its receiver instead of
// testing the whole room. By home, cell by cell, row-major: where each member stands now and its index, as
// flat arrays with PAD entries of padding, so that a scan tests the members of a row of cells several at a
// time and may read past the row's end (the test was a third of a message's work over a large room, one
// member at a time).
struct CellFiles {
    static constexpr size_t PAD = 16;  // the lanes of the widest scan
    bool on{};                         // the room is large: a message visits the cells near the player
    std::vector<uint32_t> x, y, index;
    std::vector<uint32_t> start;   // per cell, and one past the last: where its members start by home
    std::vector<uint32_t> filed;   // by index: the cell a member was filed under
    std::vector<int32_t> filedcol, filedrow;  // by index: that cell's column and row
    std::vector<uint32_t> strays;  // members that have left the cells next to the one they were filed under
    std::vector<bool> strayed;     // by index
    std::vector<uint32_t> next;    // while filing: per cell, the home the next of its members takes
};

struct RoomCopy {
    const Room* room{};
    uint32_t side{};         // the maze's width, at least 1
    std::vector<char> maze;  // cells plus 32, row by row, in a border of spaces as wide as the window's margin
    // The members by index, in ascending pid order.
    std::vector<uint32_t> pids;
    std::vector<const Player*> players;
    std::vector<int32_t> xs, ys;
    std::vector<Tail> tails;
    // A member's entries in cells are kept at home[index]: in a large room in the order of the cells the
    // members stood in when the copy was built, so that a scan reads a few runs of memory; in a small room the
    // index itself.
    std::vector<uint32_t> home;
    // The texts records are copied from (viewrecord.h). In a small room by column or row times the number of
    // members plus index (fillcolumns), with a bit by index for the members they cannot give.
    std::vector<XText> xtext;
    std::vector<YText> ytext;
    std::vector<uint64_t> slow;
    std::vector<Slot> slots;  // in a large room, by index
    // What each index's texts were made from, and how they were laid out: kept from tick to tick, so that a
    // build remakes only the texts of members that changed since (those the last tick moved were made then,
    // where they still stand). The texts are a function of these alone.
    struct MadeFrom {
        uint32_t pid;
        Vec pos, vel;
        int32_t flags;
        bool operator==(const MadeFrom&) const = default;
    };
    std::vector<MadeFrom> madefrom;
    // Each member's index by pid, for find: a table with linear probing, at least twice as long as the list of
    // members, so that finding a receiver (every message does) reads a line or two rather than a dozen steps
    // of a binary search spread over the list.
    struct PidIndex {
        uint32_t pid, index;  // index EMPTY for none
        static constexpr uint32_t EMPTY = UINT32_MAX;
    };
    std::vector<PidIndex> byhash;
    uint32_t hashshift{};
    uint32_t textlayout{};  // a small room's width, LARGE_LAYOUT, or 0 for none made
    static constexpr uint32_t LARGE_LAYOUT = UINT32_MAX;
    CellFiles cells;

    // The copy of room with these members, in ascending pid order (roommembers).
    void build(const Room& r, const std::vector<const Player*>& members);
    // Takes q's record afresh, when q is a member; returns q's index (the number of members if it is none).
    size_t update(const Player& q);
    size_t find(uint32_t pid) const;  // index of pid, or the number of members
    // The cell a position is filed under. Members outside the maze (only tests put them there) go to the
    // border cells; a receiver's block of cells is clamped the same way, so nobody within reach is missed.
    uint32_t cell(int32_t x, int32_t y) const;

  private:
    void set(size_t i, const Player& q);
};

// The records a view of room shows, in ascending pid order, into members: its own players (Room::players)
// and, in a world, the players other processes hold there (Room::remote). A pid in both is one of ours: the
// local record is shown.
void roommembers(const Room& room, std::vector<const Player*>& members);

// The cells of a large room that can hold a member within reach of a receiver: those at most REACH / 1000
// cells from its own, and one more for those who moved off their file's cell in this tick; a few dozen of a
// large maze's hundreds. The members of a row of cells are filed one after the other, from begin to end by
// home.
struct CellBlock {
    int32_t col0, col1, row0, row1;
    uint32_t begin(const RoomCopy& c, int32_t row) const { return c.cells.start[size_t(row) * c.side + size_t(col0)]; }
    uint32_t end(const RoomCopy& c, int32_t row) const { return c.cells.start[size_t(row) * c.side + size_t(col1) + 1]; }
};
CellBlock cellblock(const Player& receiver, const RoomCopy& copy);

// The copies of the rooms one tick meets (a handful), kept from tick to tick so that a steady game allocates
// nothing. A copy is built at its room's first message in a tick; after that each message refreshes the
// entry of its receiver, whom the tick has just moved, so that those after it in the walk see it where it is
// now. A teardown or a level change in the walk alters a room's membership: the copy is built again at its
// next message. Between those, members change only through the tick (no command is read while it runs), so
// the records stay as the copy has them. Whatever alters a room's membership between ticks (the world's
// remote players, remade before a tick) says so as well, so that a copy kept across ticks stays true.
struct RoomCopies {
    // A new tick: every copy is built afresh when first used, as anything may have changed between ticks.
    void newtick();
    // The members of room are no longer those of its copy.
    void membershipchanged(const Room& room);
    // The copy of room as it stands now, with player, just moved, where it is; *self is player's index.
    const RoomCopy& current(const Room& room, const Player& player, size_t* self);

  private:
    struct Kept {
        RoomCopy copy;  // of no room when free in this tick
        bool stale{};   // to be built again before its next use
    };
    std::vector<Kept> kept;
    std::vector<const Player*> members;  // the members a copy is built from
};

// The tick's copies, kept by the process from tick to tick (the tick's scratch memory).
RoomCopies& roomcopies();
