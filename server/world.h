// The game world: mazes, the campaign of levels and the players' key commands.
#pragma once

#include <cstdint>

#include "state.h"

// Maze cell bits. Up is towards higher rows (index + rwidth).
constexpr uint8_t CELL_UP = 0x01;
constexpr uint8_t CELL_RIGHT = 0x02;
constexpr uint8_t CELL_DOWN = 0x04;
constexpr uint8_t CELL_LEFT = 0x08;
constexpr uint8_t CELL_EXIT = 0x10;

// Creates a room with a width x width maze (width 1 to 65535) under a fresh random id. Null when the drawn
// id is taken; the existing room is left alone.
Room* mkroom(ServerState& sest, uint32_t width);

// Places a player that is in no room into campaign[xp], or moves a player on from its room to the next
// level. False when the campaign is over (xp reached its length): the player is then in no room.
bool levelup(ServerState& sest, Player& player);

// Applies one command byte (the first payload byte of a client frame) to the connection's player.
void oncommand(ServerState& sest, ConnState& conn, uint8_t c);
