// Connections: the end of a record's life, the teardown that the socket's callbacks (connevents.h), the tick,
// the store and the world ask for, and the 1012 that hands a player to another process.
#pragma once

#include <event2/bufferevent.h>

#include "state.h"

// The one teardown: unbinds the player (who keeps its level), erases the record and frees bev. Neither may
// be used afterwards; a caller walking connst must step past the record first.
void disconnect(bufferevent* bev, ServerState& sest);

// A player's WebSocket closed with 1012 (service restart): the page and the bot come back at once, as the same
// player, on whichever process takes it. Its player leaves the game here now (the tick skips it from now on);
// the connection goes once the frame is out.
void sendaway(ServerState& sest, bufferevent* bev, ConnState& conn);

// Frees every connection without a teardown each: for the end of the process, when nobody is left to tell.
void closeall(ServerState& sest);
