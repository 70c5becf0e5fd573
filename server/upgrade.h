// A connection's upgrade to WebSocket: the player its request names, the handshake answer, the binding of the
// two and the player's first placing. In a world a pid not connected here may first be asked of its Redis.
#pragma once

#include <event2/bufferevent.h>

#include <cstddef>
#include <cstdint>

#include "state.h"

// The upgrade request on conn names pid; request holds nbytes bytes and a NUL after them. TearDown, with a
// log line, for a pid nobody joined with, a player already connected or a request without a usable key. In a
// world a player unknown here or not connected here (who may have played on elsewhere since) waits for the
// world's answer while Redis is there to give one (askworld, rosterbus.h): Keep then, and the answer goes on with it from the loop (worldreply.h).
After upgrade(ServerState& sest, bufferevent* bev, ConnState& conn, uint32_t pid, const char* request, size_t nbytes);

// The rest of an upgrade once its player is known here: refused when the player is connected already, else
// the WebSocket handshake, the player bound and placed. TearDown when the connection is to go now.
After acceptupgrade(ServerState& sest, bufferevent* bev, ConnState& conn, Player& player, const char* request,
                    size_t nbytes);
