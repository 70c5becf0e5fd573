// The tick: every 100 ms, spawn and move the started players, handle the exit cell and send each of them
// its view message.
#pragma once

#include <event2/util.h>

#include <string>

#include "state.h"

// The timer callback; ptr is the ServerState.
void dispatch(evutil_socket_t fd, short what, void* ptr);

// One tick as if the clock read `start` when it began. Tests steer the measured step through this.
void runtick(ServerState& sest, TimePoint start);

// The view message of a player: the 7x7 window centred on cell (px, py), its own record and the records of
// the room members within reach. Built into roomdata (cleared first).
void viewmessage(std::string& roomdata, const Player& player, const Room& room, int32_t px, int32_t py);

// The moves of one tick, exposed for tests: spawn at a random point (ten tries to avoid the exit cell), and
// a move by vel * dt within the walls.
void spawn(Player& player, const Room& room);
void move(Player& player, const Room& room, double dt);
