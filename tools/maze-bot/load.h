// Load mode: bots press and release random open directions, keeping out of the exit so that all stay in the
// first room, while the gaps between their view messages, the messages and the bytes are counted over a
// measured window. --idle bots connect and upgrade but never start.
#pragma once

#include <string_view>

#include "app.h"

// The WebSocket is up, first or after a rejoin: start, unless idle.
void loadstart(Bot& b);
// One text message at time t: a view message, or "w" when a random walk found the exit twice.
void loadview(Bot& b, std::string_view text, size_t len, double t);
// A view message of len payload bytes that came at time t: while the measured window is open, counted with
// its gap since the bot's previous one. True when it was counted.
bool countview(Bot& b, size_t len, double t);
// Every timer run, for a bot that is playing: the next random key press or release when it is due.
void loadtimer(Bot& b, double t);
// Opens the measured window once every bot is in (or the ramp and the wait for stragglers are over); true
// once the window has passed.
bool loadover(App& app, double t, double elapsed);
