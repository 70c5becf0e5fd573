#include "replicawrite.h"

#include <utility>

#include "link.h"
#include "replicawait.h"

bool sendwait(Link& link, ReplicaWait& rw, std::shared_ptr<ReplicaGroup> group) {
    if (!linkcansend(link, Line::Writes)) return false;
    // Past the cap too: the writes it settles are sent already. Its error is the link's: a replica refuses
    // WAIT, so the master has moved.
    const Sending how{Line::Writes, false, false};
    linksend(link, how, {"WAIT", std::to_string(rw.replicas), std::to_string(REPLICA_WAIT_MS)},
             [&link, &rw, group = std::move(group)](const Reply& r) {
                 if (r.answer == Answer::Error) linkdrop(link, "Redis answered: " + std::string(r.text));
                 waitanswered(rw, *group, replicasacked(r, rw.replicas));
             });
    return true;
}

void replicawrite(Link& link, ReplicaWait* rw, const std::vector<std::string>& args, WriteFn done) {
    if (rw == nullptr || rw->replicas == 0) {
        linksend(link, args, [done = std::move(done)](const Reply& r) { done(r, true); });
        return;
    }
    // A stored write (a status reply) is told once the WAIT has answered; anything else (a SET NX that found
    // the key, an error, no link) at once.
    std::shared_ptr<ReplicaGroup> group = linkcansend(link, Line::Writes) ? groupofturn(*rw) : nullptr;
    linksend(link, Sending{Line::Writes}, args, [group, done = std::move(done)](const Reply& r) {
        if (r.answer != Answer::Status || group == nullptr) {
            done(r, true);
            return;
        }
        // The text lives during this callback only: kept for the later one.
        whenreplicated(*group, [done, text = std::string(r.text)](bool replicated) {
            Reply kept;
            kept.answer = Answer::Status;
            kept.text = text;
            done(kept, replicated);
        });
    });
}
