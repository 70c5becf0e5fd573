/*
 * Stores a reply, then activates the loop event that hands it out.
 */
#include "replyqueue.h"

#include <event2/event.h>

#include <utility>

void queueworldreply(ServerState& sest, WorldReply reply) {
    sest.worldreplies.push_back(std::move(reply));
    if (sest.replyev != nullptr) event_active(sest.replyev, 0, 0);
}
