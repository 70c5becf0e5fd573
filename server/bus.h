// --world: the bus between the processes of one world, a Redis (hiredis on the game's event loop). At start
// the world's campaign is taken from it; after each tick this process publishes the records of its players
// on the channel of each level it has players in (NAME:level:L, L from 1) and a beat (NAME:processes), and
// it subscribes to the levels its players are in. What comes goes through the pure decoder (presence.h) into
// the table of the other processes' players (remote.h). When Redis goes, the process plays on alone and
// reconnects until it is back.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "state.h"
#include "store.h"

// Start-up: connects to the world's Redis (blocking, at most LINK_START_TIMEOUT_S a step) and takes the
// world's campaign: the one stored there, or else `offer`, stored if absent, so that of processes starting
// together one campaign wins and every one loads it. False with *error (one line) when Redis cannot be
// reached or refuses, or holds a value that is not a campaign of this server. The password is never shown.
bool loadworld(const Options& opts, const std::string& password, const std::vector<StoredRoom>& offer,
               std::vector<StoredRoom>* campaign, std::string* error);

// Starts the link on sest.eb for the campaign sest has (the world's); sets sest.remote and sest.bus. It
// connects in the background, as it reconnects whenever Redis has gone.
void openbus(ServerState& sest, const Options& opts, const std::string& password);

// Frees the link and the table; before the event base is freed.
void closebus(ServerState& sest);

// Around each tick that starts at `start`. Before: the other processes' players as of their latest messages
// (and the marks of this tick noted, which the tick clears). After: this process's presence published, its
// subscriptions following its players, and the link's health checked.
void busbeforetick(ServerState& sest, TimePoint start);
void busaftertick(ServerState& sest, TimePoint start);
