// The view message: the 7x7 window of maze cells around a player, its own record and the records of the
// room's members within reach. Pure: records in, text out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "state.h"

// A record's receiver-independent part, "vx,vy,idhigh,idlow,flags;", formatted once per player and tick.
struct Tail {
    char text[40];
    uint8_t len;
};

// A room's members in ascending pid order as flat arrays, for the reach scan that every message of the room
// makes. It mirrors Room::players and the members' records: the tick refreshes a member's entry when it has
// moved it, and marks the whole copy stale when a teardown or a level change alters the membership.
struct Members {
    const Room* room{};
    bool stale = true;
    std::vector<uint32_t> pids;
    std::vector<int32_t> xs, ys;
    std::vector<Tail> tails;

    void build();
    void set(size_t i, const Player& q);
    void update(const Player& q);
};

// Scratch memory of the encoder, kept from message to message so a tick allocates nothing once warm.
struct ViewBuffer {
    std::vector<char> bytes;
    std::vector<uint8_t> inreach;  // per member: within reach on both axes; padded to whole words
    std::vector<uint32_t> near;    // indices into Members of those within reach, nnear of them
    size_t nnear = 0;
};

// The view message of player (window centred on cell (px, py)) into roomdata, from m, the flat copy of room.
void buildview(std::string& roomdata, ViewBuffer& vb, const Player& player, const Room& room, int32_t px,
               int32_t py, const Members& m);

// The same from the room's records alone (builds its own copy): for tests and tools.
void viewmessage(std::string& roomdata, const Player& player, const Room& room, int32_t px, int32_t py);
