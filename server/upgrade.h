// A connection's upgrade to WebSocket: the player its request names, the handshake answer, the binding of the
// two and the player's first placing.
#pragma once

#include <event2/bufferevent.h>

#include <cstddef>
#include <cstdint>

#include "state.h"

// The upgrade request on conn names pid; request holds nbytes bytes and a NUL after them. TearDown, with a
// log line, for a pid nobody joined with, a player already connected or a request without a usable key.
After upgrade(ServerState& sest, bufferevent* bev, ConnState& conn, uint32_t pid, const char* request, size_t nbytes);
