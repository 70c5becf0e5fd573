// The view message: the 7x7 window of maze cells around a player, its own record and the records of the
// room's members within reach. Pure: records in, text out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reach.h"
#include "roomcopy.h"
#include "state.h"
#include "wscodec.h"

// Scratch memory of the encoder, kept from message to message so a tick allocates nothing once warm.
struct ViewBuffer {
    std::vector<char> bytes;  // WS_HEADER_MAX bytes for a frame header, then the message
    ReachSet reach;
    char* text() { return bytes.data() + WS_HEADER_MAX; }
};

// Builds the view message of player (window centred on cell (px, py)) from copy, the copy of its room, and
// returns its length. self is the player's index in copy (or copy's number of members when it is none of
// them). The text starts at vb.text(), with WS_HEADER_MAX bytes free before it, so it can be framed and sent
// where it lies; it stays there until the next call with vb.
size_t buildview(ViewBuffer& vb, const Player& player, int32_t px, int32_t py, const RoomCopy& copy, size_t self);

// The same from the room's records alone (builds its own copy): for tests and tools.
void viewmessage(std::string& roomdata, const Player& player, const Room& room, int32_t px, int32_t py);
