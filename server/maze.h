// The rooms: maze generation, the campaign of rooms built from it, and the one place rooms are created.
#pragma once

#include <cstdint>
#include <vector>

#include "state.h"

// Creates a room with a width x width maze (width 1 to 65535) under a fresh random id. Null when the drawn
// id is taken; the existing room is left alone.
Room* mkroom(ServerState& sest, uint32_t width);

// Builds the rooms of the campaign (ROOM_SIZES), smallest first.
void mkcampaign(ServerState& sest);

// A room under rid with these cells (width * width, row-major), as a stored campaign has it. Null when rid
// is taken.
Room* putroom(ServerState& sest, uint32_t rid, uint32_t width, std::vector<uint8_t> cells);
