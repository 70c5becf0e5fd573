// --world: the writes of the world's players (a join, a level) over the link, and with --world-replicas the
// WAIT that follows each turn's writes (replicawait.h keeps the groups).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reply.h"

struct Link;
struct ReplicaWait;
struct ReplicaGroup;

// With --world-replicas N (rw not null, rw->replicas > 0) the write goes on the link's connection of the
// writes, and `done` gets a stored write's answer once the WAIT of its turn has answered too, `replicated`
// false when fewer than N replicas have it; anything but a status reply comes at once. Without replicas it
// goes as any command does, `replicated` always true.
using WriteFn = std::function<void(const Reply&, bool replicated)>;
void replicawrite(Link& link, ReplicaWait* rw, const std::vector<std::string>& args, WriteFn done);

// The WAIT after the group's writes, on their connection: ReplicaWait::askreplicas in a world. False when
// there is no connection to send it on.
bool sendwait(Link& link, ReplicaWait& rw, std::shared_ptr<ReplicaGroup> group);
