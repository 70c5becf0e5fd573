// --data: what the commit at the end of the loop turn is to store (ServerState::heldjoins, levelchanges), and
// the request for that commit. In a world both go to its Redis instead (rosterbus.h). Without a store or a world
// nothing is queued.
#pragma once

#include <cstdint>

#include "state.h"

// The join on conn (whose key is key) of the new player pid waits for the commit that stores the player;
// request is kept for the log line that goes out with the reply.
void holdjoin(ServerState& sest, ConnState& conn, uint64_t key, uint32_t pid, const char* request);

// The player's new level is to be stored.
void notelevel(ServerState& sest, const Player& player);
