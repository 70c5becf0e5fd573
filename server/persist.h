// The game's state in its database (--data): what start-up takes from the store, and the commit at the
// end of every loop turn that changed players, which releases the join replies waiting for it.
#pragma once

#include <event2/util.h>

#include <string>

#include "state.h"
#include "store.h"

// Fills the campaign and the players of an empty sest from store: the stored campaign, or for a new file
// a new one that is generated and stored; every stored player unbound, in no room, at its stored level.
// False with *error (one line) when the stored rows do not fit this server (a campaign missing or
// incomplete among them) or cannot be read or written; nothing is written into the file before it is found
// fit.
bool loadstate(ServerState& sest, Store& store, std::string* error);

// Callback of sest.commitev (ptr is the ServerState): stores the players of the held joins and the level
// changes of the turn in one transaction. Stored: the held joins are answered. Not stored: they are closed
// as failed joins, each with a line saying why, their players forgotten; the level changes stay in memory
// and are tried again with the next commit.
void committurn(evutil_socket_t fd, short what, void* ptr);
