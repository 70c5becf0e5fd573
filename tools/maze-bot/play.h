// Play mode: each bot starts the campaign and solves K levels from its view messages with the solver, each
// level within the timeout, then checks that the level after them starts.
#pragma once

#include <string_view>

#include "app.h"

// The WebSocket is up: start the first level and its clock. After a rejoin too: the bot keeps the count of
// levels it completed and plays on from the level the new session gives it.
void playstart(Bot& b);
// One text message at time t: a view message, or "w" at the end of a level.
void playview(Bot& b, std::string_view text, double t);
// Every timer run, for a bot that is playing: fails it when its level has run past the timeout.
void playtimer(Bot& b, double t);
// The server closed the connection at time t: true, and the bot finished, when that is the campaign's end
// after its last maze (see CAMPAIGN_END_S) with the bot's levels all done, so that no next level can start:
// a player resumed at a late level (--pid, a world) reaches it before the campaign's seventh level is its own.
// False otherwise: the close is what it always was.
bool playended(Bot& b, double t);
// Every bot has finished or failed.
bool playover(const App& app);
