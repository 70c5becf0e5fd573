// Where a new player's join and a level change go to be saved, as ServerState::home says: with --data, to the
// commit at the end of the loop turn (ServerState::heldjoins, levelchanges), which they ask for; in a world, to
// its Redis (rosterbus.h); in memory alone, nowhere.
#pragma once

#include <cstdint>

#include "state.h"

// The join on conn (whose id is connid) of the new player pid waits for the commit that stores the player;
// request is kept for the log line that goes out with the reply.
void holdjoin(ServerState& sest, ConnState& conn, uint64_t connid, uint32_t pid, const char* request);

// The player's new level is to be stored.
void notelevel(ServerState& sest, const Player& player);
