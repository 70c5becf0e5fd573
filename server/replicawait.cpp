#include "replicawait.h"

#include <event2/event.h>

#include <utility>

namespace {
void onturnend(evutil_socket_t, short, void* ptr) { endturn(*static_cast<ReplicaWait*>(ptr)); }
}  // namespace

void openreplicawait(ReplicaWait& rw, event_base* eb, int replicas,
                     std::function<bool(std::shared_ptr<ReplicaGroup>)> askreplicas) {
    rw.replicas = replicas;
    rw.askreplicas = std::move(askreplicas);
    rw.turnend = event_new(eb, -1, 0, onturnend, &rw);
}

void closereplicawait(ReplicaWait& rw) {
    // A group still open had writes whose answers are lost with the link: they settle as not replicated.
    if (rw.open != nullptr) settlegroup(*std::exchange(rw.open, nullptr), false);
    if (rw.turnend != nullptr) event_free(rw.turnend);
    rw.turnend = nullptr;
}

std::shared_ptr<ReplicaGroup> groupofturn(ReplicaWait& rw) {
    if (rw.open == nullptr) {
        rw.open = std::make_shared<ReplicaGroup>();
        // Active events run after the ones already running in this turn of the loop: every write the turn's
        // reads and tick make goes before the WAIT.
        if (rw.turnend != nullptr) event_active(rw.turnend, EV_TIMEOUT, 0);
    }
    return rw.open;
}

void whenreplicated(ReplicaGroup& group, std::function<void(bool)> then) {
    if (group.settled) {
        then(false);
        return;
    }
    group.waiting.push_back(std::move(then));
}

void settlegroup(ReplicaGroup& group, bool replicated) {
    if (group.settled) return;
    group.settled = true;
    // Moved out first: a continuation may end a connection whose teardown sends another write.
    const auto waiting = std::move(group.waiting);
    group.waiting.clear();
    for (const auto& then : waiting) then(replicated);
}

bool replicasacked(const Reply& reply, int n) { return reply.answer == Answer::Number && reply.number >= n; }

void waitanswered(ReplicaWait& rw, ReplicaGroup& group, bool replicated) {
    rw.inflight = false;
    settlegroup(group, replicated);
    endturn(rw);
}

void endturn(ReplicaWait& rw) {
    if (rw.open == nullptr || rw.inflight) return;
    std::shared_ptr<ReplicaGroup> group = std::exchange(rw.open, nullptr);
    if (rw.askreplicas && rw.askreplicas(group)) {
        rw.inflight = true;
        return;
    }
    settlegroup(*group, false);
}
