// Pings for quiet WebSockets. A player who has not pressed Start (or whose connection waits for the world)
// gets no view messages and sends nothing, and a balancer in front cuts a connection idle for a minute or so;
// a ping now and then keeps it, and the browser's pong is an empty frame that costs the player nothing.
#pragma once

#include <chrono>
#include <cstddef>

#include "state.h"

struct Keepalive;

// Once a second on sest.eb, pings every WebSocket that has carried no frame for `seconds`; null (nothing to
// do) when seconds is 0 or the timer cannot be made.
Keepalive* openkeepalive(ServerState& sest, int seconds);
// Before the event base goes.
void closekeepalive(Keepalive* k);

// The sweep itself, at `at`: a WebSocket that neither read anything nor was pinged for `quiet`, and whose
// player the tick sends no views (none bound, waiting for Start, in no room), gets a ping. Returns how many.
size_t pingquiet(ServerState& sest, TimePoint at, std::chrono::nanoseconds quiet);
