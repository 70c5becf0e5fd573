// --world: the bus between the processes of one world, a Redis. Three parts, each in its file: the link
// (link.h: connecting, health, reconnecting, the commands waiting), presence (presencebus.h: published after
// each tick, subscriptions following the levels) and the roster's commands (rosterbus.h: joins, levels,
// resumes). This file only starts them together, ties each to the link's life and runs them around the tick.
// When Redis goes, the process plays on alone and reconnects until it is back.
#pragma once

#include <string>

#include "options.h"
#include "state.h"

// Starts the link on sest.eb for the campaign sest has (the world's); sets sest.remote, sest.roster and
// sest.bus. It connects in the background, as it reconnects whenever Redis has gone.
void openbus(ServerState& sest, const Options& opts, const std::string& password);

// Frees the link and the tables; before the event base is freed. What still waited for an answer is
// answered as lost.
void closebus(ServerState& sest);

// Around each tick that starts at `start`. Before: the other processes' players as of their latest messages
// (and the marks of this tick noted, which the tick clears). After: the upgrades whose wait ran out
// answered, the link's health checked, and this process's presence published.
void busbeforetick(ServerState& sest, TimePoint start);
void busaftertick(ServerState& sest, TimePoint start);
