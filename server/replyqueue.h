// --world: the one way into ServerState::worldreplies, what the world's answers leave the connections that
// waited (a join's Hello, an upgrade going on, a refusal, a player another process holds): queued here and
// given from the loop (worldreply.h), never inside the callback that decided it.
#pragma once

#include "state.h"

// Queues the reply and asks the loop for the turn that gives it (ServerState::replyev; tests without the
// event give the replies themselves).
void queueworldreply(ServerState& sest, WorldReply reply);
