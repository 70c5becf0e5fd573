// --world-replicas N: a write of the world's players (a join, a level) counts only once N replicas of the
// world's Redis have it, as WAIT N REPLICA_WAIT_MS says. Redis replicates asynchronously: without this, a
// join answered just before the master dies can be missing on the replica the sentinels promote. The WAITs
// are grouped as the --data commit groups its joins: the writes sent in one turn of the loop are followed by
// one WAIT at the end of that turn, and its answer settles all of them. One WAIT is on its way at a time:
// Redis holds every later command of the connection behind a WAIT, so with the replicas away each would
// add its whole timeout to the queue; the turns' writes meanwhile go into one group, whose WAIT follows at
// the answer. replicawrite.h sends the writes and the WAIT (on the link's connection of the writes, as WAIT
// counts that connection's writes); this file only keeps the groups.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "reply.h"

struct event;
struct event_base;

// The writes of one turn: what to do with each once the turn's WAIT has answered.
struct ReplicaGroup {
    std::vector<std::function<void(bool replicated)>> waiting;
    bool settled = false;
};

struct ReplicaWait {
    int replicas = 0;                      // N; 0 and nothing waits
    std::shared_ptr<ReplicaGroup> open;    // the writes whose WAIT is not sent yet
    bool inflight = false;                 // a WAIT is on its way
    event* turnend{};                      // fires once the current turn's other events are done
    // Sends WAIT N REPLICA_WAIT_MS after the group's writes; false when there is no link to send it on.
    std::function<bool(std::shared_ptr<ReplicaGroup>)> askreplicas;
};

// Sets rw up on eb; askreplicas as above.
void openreplicawait(ReplicaWait& rw, event_base* eb, int replicas,
                     std::function<bool(std::shared_ptr<ReplicaGroup>)> askreplicas);
void closereplicawait(ReplicaWait& rw);

// The group a write sent now belongs to (made, and the end of the turn asked for, by the first write).
std::shared_ptr<ReplicaGroup> groupofturn(ReplicaWait& rw);

// Redis stored the write: `then` runs with the group's outcome when its WAIT answers, or at once with false
// when the group was settled already (its WAIT went on another connection, which cannot count this write).
void whenreplicated(ReplicaGroup& group, std::function<void(bool replicated)> then);

// Every write of the group settles with `replicated`.
void settlegroup(ReplicaGroup& group, bool replicated);

// The WAIT's answer (false too when the link went first): its group settles, and the writes that came
// meanwhile get their WAIT.
void waitanswered(ReplicaWait& rw, ReplicaGroup& group, bool replicated);

// Pure: whether WAIT's answer says at least n replicas have the writes. An error, or anything but an
// integer, says no.
bool replicasacked(const Reply& reply, int n);

// The end of a turn: the WAIT of the open group is sent, or the group settled with false when there is no
// link; with a WAIT on its way, the group waits for its answer.
void endturn(ReplicaWait& rw);
