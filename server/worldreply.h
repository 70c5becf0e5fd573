// --world: gives the connections that waited for the world's Redis what its answers left them
// (ServerState::worldreplies, queued by rosterbus.h): the join's reply, the upgrade going on, or the
// teardown. Runs from the loop (ServerState::replyev), never inside the code that asked, so a teardown never
// pulls a connection from under a caller still using it.
#pragma once

#include <event2/util.h>

#include "state.h"

// Gives every queued reply. Tests without an event call it themselves.
void giveworldreplies(ServerState& sest);

// The event's callback; ptr is the ServerState.
void worldrepliescb(evutil_socket_t fd, short events, void* ptr);
