// The player records: the one place that creates and erases them, and that binds them to connections.
#pragma once

#include <cstdint>

#include "state.h"

// A new player under pid: at the first level, in no room, not connected. Null when pid is taken.
Player* newplayer(ServerState& sest, uint32_t pid);

// Erases the player of a join that could not be stored: nobody was told its pid, so nothing should hold it.
// A guessed pid's upgrade could have bound it meanwhile: then it stays.
void dropjoined(ServerState& sest, uint32_t pid);

// Binds a player and a connection to each other. The caller places the player (levelup, or a test's own room).
void bind(ConnState& conn, Player& player);

// Frees the connection's player as a teardown does: unbound, out of its room, its level kept; cpid becomes 0.
void unbind(ServerState& sest, ConnState& conn);
