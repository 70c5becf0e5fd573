// The tick: every TICK_INTERVAL_US, spawn and move the started players, handle the exit cell and send each
// of them its view message.
#pragma once

#include <event2/util.h>

#include "state.h"

// The timer callback; ptr is the ServerState.
void dispatch(evutil_socket_t fd, short what, void* ptr);

// One tick as if the clock read `start` when it began. Tests steer the measured step through this.
void runtick(ServerState& sest, TimePoint start);
