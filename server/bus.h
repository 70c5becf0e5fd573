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

// The world's players (roster.h). A new player's join on the connection `key`: stored in Redis if the pid is
// free in the world, and then answered; a pid taken in the world fails as a taken pid does ("Error creating
// player"), and with Redis away or lost before it answered the join is closed with a line saying so.
void storejoin(ServerState& sest, uint64_t key, uint32_t pid, const char* request);

// A level change of a player: written at once, or kept and written again once Redis is back.
void storelevel(ServerState& sest, const Player& player);

// An upgrade of a pid this process does not know, or of a player of its own not connected here (who may
// have played on in another process since), on the connection `key` (conn). False, and nothing done, when
// Redis is away: the process decides alone. Else the connection waits for Redis (at most RESUME_WAIT_MS):
// the player is made here, or takes, the level the world has for it and the upgrade goes on; a player the
// world has no record of goes on as this process has it, or is refused as an unknown pid; one another
// process has online is refused as a pid already playing.
bool askworld(ServerState& sest, ConnState& conn, uint64_t key, uint32_t pid, const char* text, size_t nbytes);

// Around each tick that starts at `start`. Before: the other processes' players as of their latest messages
// (and the marks of this tick noted, which the tick clears). After: this process's presence published, its
// subscriptions following its players, and the link's health checked.
void busbeforetick(ServerState& sest, TimePoint start);
void busaftertick(ServerState& sest, TimePoint start);
