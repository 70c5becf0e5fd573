// Maze generation and the campaign of rooms built from it.
#pragma once

#include <cstdint>

#include "state.h"

// Creates a room with a width x width maze (width 1 to 65535) under a fresh random id. Null when the drawn
// id is taken; the existing room is left alone.
Room* mkroom(ServerState& sest, uint32_t width);

// Builds the rooms of the campaign (ROOM_SIZES), smallest first.
void mkcampaign(ServerState& sest);
