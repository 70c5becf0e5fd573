// --world, at start-up, blocking: the world's campaign taken from its Redis before the loop runs. A process
// that cannot join the world exits with one line saying why, rather than play a world of its own.
#pragma once

#include <string>

#include "options.h"
#include "state.h"

// Connects to the world's Redis at opts.worldhost:worldport (blocking, at most LINK_START_TIMEOUT_S a step)
// and installs the world's campaign in sest: the one stored there, or else a new one, stored if absent, so
// that of processes starting together one campaign wins and every one loads it. False with *error (one line)
// when Redis cannot be reached or refuses, holds a value that is not a campaign of this server, may evict
// keys without expiry (an allkeys-* maxmemory-policy, which would lose players), or, with sentinels, is not
// the master. It logs in as `user` with `password` (AUTH) when it has one: the default user when `user` is
// empty; a user without a password is refused. The password is never shown.
bool joinworld(ServerState& sest, const Options& opts, const std::string& user, const std::string& password,
               std::string* error);
