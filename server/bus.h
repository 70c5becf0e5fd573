// --world: the bus between the processes of one world, a Redis. Its parts each have a file: the link
// (link.h: connecting, health, reconnecting, the commands waiting), presence (presencebus.h: published after
// each tick, subscriptions following the levels), the roster's commands (rosterbus.h: joins, levels,
// resumes), the players' leases (leasebus.h), the check that Redis still holds the world (worldwatch.h), the
// sentinels followed (sentinelfollow.h) and the replicas waited for (replicawait.h). This file only starts
// them together, ties each to the link's life and runs them around the tick.
// When Redis goes, the process plays on alone and reconnects until it is back.
#pragma once

#include <string>

#include "options.h"
#include "state.h"

// Starts the link on sest.eb for the campaign sest has (the world's); sets sest.remote, sest.roster and
// sest.bus. It connects in the background, as it reconnects whenever Redis has gone.
// It logs in as `user` with `password` when it has one (the default user when `user` is empty).
void openbus(ServerState& sest, const Options& opts, const std::string& user, const std::string& password);

// Frees the link and the tables; before the event base is freed. What still waited for an answer is
// answered as lost.
void closebus(ServerState& sest);

// Around each tick that starts at `start`. Before: the other processes' players as of their latest messages
// (and the marks of this tick noted, which the tick clears). After: the upgrades whose wait ran out
// answered, the link's health checked, and this process's presence published; once a second, whether Redis
// still holds the world, the visitor count, and the level changes not yet written.
void busbeforetick(ServerState& sest, TimePoint start);
void busaftertick(ServerState& sest, TimePoint start);
