// A bot's connection to the server and the protocol session on it: connect, the join request and its reply,
// the WebSocket upgrade and its reply, then frames both ways until the bot finishes or fails. Each bot holds
// one socket at a time, first for its join request and then for its WebSocket connection.
#pragma once

#include <cstddef>
#include <string>

#include "app.h"

// Room for a socket per bot; exits with an error line when the open-file limit cannot be raised that far.
void raisefilelimit(size_t bots);
// The server's address into app; false, after an error line, when the host does not resolve.
bool resolveserver(App& app);

// Connect and send the join request; the replies move the bot on from there. Also for a bot whose retryat
// has come: it joins with the same number as the first time.
void startbot(Bot& b);
// Give up on a bot and count why. A first connect failure before any bot got through ends the whole run.
// With --rejoin, a lost session sends the bot back to join again later instead (see rejoin in session.cpp).
void fail(Bot& b, Failure kind, std::string why);
void finish(Bot& b);
// Fails the bot when its join and upgrade have not both been answered in time.
void checkhandshake(Bot& b, double t);
// Each letter in a frame of its own, as a browser sends its key presses.
void sendframes(Bot& b, const std::string& letters);
void closebot(Bot& b);
