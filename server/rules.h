// The game's rules: level progression, the players' key commands, spawning, movement within the walls and
// the exit cell.
#pragma once

#include <cstdint>

#include "state.h"

// Places a player that is in no room into campaign[xp], or moves a player on from its room to the next
// level. False when the campaign is over (xp reached its length): the player is then in no room.
bool levelup(ServerState& sest, Player& player);

// Applies one command byte (the first payload byte of a client frame) to the connection's player.
void oncommand(ServerState& sest, ConnState& conn, uint8_t c);

// Spawn at a random point of the room (SPAWN_TRIES draws to avoid the exit cell; coordinates never 0).
void spawn(Player& player, const Room& room);
// A move by vel * dt seconds within the walls.
void move(Player& player, const Room& room, double dt);

// The exit rule, after a spawn or a move. The first visit sends the player back to its spawn point, stopped,
// for a second lap; the second finishes the room: the caller sends "w" and calls levelup.
enum class ExitVisit { None, Lap, Done };
ExitVisit exitrule(Player& player, const Room& room);
