#include "rosterbus.h"

#include <event2/event.h>

#include <algorithm>
#include <iostream>

#include "log.h"
#include "leasebus.h"
#include "players.h"
#include "replicawait.h"
#include "replicawrite.h"
#include "roster.h"

namespace {

// Queues what the connection is to get, for the loop to give once the current callback is done.
void reply(ServerState& sest, WorldReply::Kind kind, uint64_t key, uint32_t pid, const std::string& request) {
    sest.worldreplies.push_back({kind, key, pid, request});
    if (sest.replyev != nullptr) event_active(sest.replyev, 0, 0);
}

// Why Redis did not store or tell, for the log.
std::string whynot(const RosterBus& r, const Reply& reply) {
    if (reply.answer == Answer::None) {
        return (reply.text.empty() ? std::string("no link to Redis") : std::string(reply.text)) + " at " + r.where;
    }
    if (reply.answer == Answer::Error) return "Redis answered: " + std::string(reply.text);
    return "Redis answered something else";
}

// The connection still waiting for pid: gone, or holding another pid, means nobody waits any more.
bool waiting(const ServerState& sest, uint64_t key, uint32_t pid) {
    const auto it = sest.connst.find(key);
    return it != sest.connst.end() && it->second.heldpid == pid;
}

// Takes the upgrade of pid on key off the list of those waiting, with its request: false when it was not
// there any more (its wait ran out, and it was answered then).
bool answering(RosterBus& r, uint64_t key, uint32_t pid, std::string* request) {
    const auto it = std::find_if(r.asking.begin(), r.asking.end(),
                                 [&](const RosterBus::Asking& a) { return a.key == key && a.pid == pid; });
    if (it == r.asking.end()) return false;
    *request = std::move(it->request);
    r.asking.erase(it);
    return true;
}

void writelevel(RosterBus& r, uint32_t pid, uint16_t xp) {
    r.writing++;
    replicawrite(*r.link, r.replicas, levelcommand(r.world, pid, xp), [&r, pid, xp](const Reply& a, bool replicated) {
        if (r.writing > 0) r.writing--;
        // Fewer replicas than asked hold it: kept in unsaved, and written again within a second.
        if (!replicated) return;
        levelanswered(r, pid, xp, a);
    });
}

}  // namespace

void joinanswered(ServerState& sest, RosterBus& r, uint64_t key, uint32_t pid, const std::string& request,
                  const Reply& answer) {
    switch (joinanswer(answer.answer)) {
    case JoinAnswer::Stored:
        // Without a connection the player is kept all the same, like one whose reply got lost.
        reply(sest, WorldReply::Kind::Hello, key, pid, request);
        return;
    case JoinAnswer::Taken: std::cout << "Error creating player\n"; break;
    case JoinAnswer::Failed:
        std::cout << "Could not store new player " << pid << " (" << whynot(r, answer) << "): join refused"
                  << std::endl;
        break;
    }
    // A later join may compose the same pid afresh.
    dropjoined(sest, pid);
    reply(sest, WorldReply::Kind::Close, key, pid, {});
}

void joinunreplicated(ServerState& sest, RosterBus& r, uint64_t key, uint32_t pid, int replicas) {
    std::cout << "Could not store new player " << pid << " (fewer than " << replicas << " replicas of Redis at "
              << r.where << " have it): join refused" << std::endl;
    dropjoined(sest, pid);
    reply(sest, WorldReply::Kind::Close, key, pid, {});
}

void levelanswered(RosterBus& r, uint32_t pid, uint16_t xp, const Reply& answer) {
    if (!levelwritten(answer.answer)) return;  // kept in unsaved: written again when the link is back
    r.stored++;
    const auto it = r.unsaved.find(pid);
    if (it != r.unsaved.end() && it->second == xp) r.unsaved.erase(it);
}

void resumeanswered(ServerState& sest, RosterBus& r, uint64_t key, uint32_t pid, const Reply& answer) {
    std::string request;
    // The claim of the pid's lease went just before the question, so its answer is in (taken here either way).
    const bool elsewhere = r.lease != nullptr && heldelsewhere(*r.lease, key, pid);
    // Answered already when the wait ran out, or nobody waits any more.
    if (!answering(r, key, pid, &request) || !waiting(sest, key, pid)) return;
    const auto found = sest.players.find(pid);
    const bool local = found != sest.players.end();
    const Resumed res = resumed(answer, sest.campaign.size(), elsewhere, local);
    if (res.badrecord) {
        std::cout << "World: the record of player " << pid << " in Redis is not a level of this campaign" << std::endl;
    }
    switch (res.what) {
    case Resume::Unknown:
        chat() << "Someone is messing with pid\n";
        reply(sest, WorldReply::Kind::Close, key, pid, {});
        return;
    case Resume::Playing:
        chat() << "Player with this pid already connected\n";
        reply(sest, WorldReply::Kind::Close, key, pid, {});
        return;
    case Resume::Stored:
        if (!local) {
            Player* made = newplayer(sest, pid);  // unknown here: the pid is free
            made->xp = res.xp;
            std::cout << "World: resumed player " << pid << " at level " << (res.xp + 1) << std::endl;
        } else if (Player& known = found->second; known.connst == nullptr && known.prid == 0 && known.xp != res.xp) {
            // It played on in another process since it was here.
            std::cout << "World: player " << pid << " comes back at level " << (res.xp + 1) << ", not "
                      << (known.xp + 1) << std::endl;
            known.xp = res.xp;
        }
        break;
    case Resume::Local: break;
    }
    reply(sest, WorldReply::Kind::Upgrade, key, pid, request);
}

void storejoin(ServerState& sest, uint64_t key, uint32_t pid, const char* request) {
    RosterBus& r = *sest.roster;
    replicawrite(*r.link, r.replicas, joincommand(r.world, pid),
              [&sest, &r, key, pid, req = std::string(request)](const Reply& a, bool replicated) {
                  if (!replicated) {
                      joinunreplicated(sest, r, key, pid, r.replicas->replicas);
                      return;
                  }
                  joinanswered(sest, r, key, pid, req, a);
              });
}

void storelevel(ServerState& sest, const Player& player) {
    RosterBus& r = *sest.roster;
    r.unsaved[player.pid] = player.xp;
    if (linkup(*r.link)) writelevel(r, player.pid, player.xp);
}

bool askworld(ServerState& sest, ConnState& conn, uint64_t key, uint32_t pid, const char* text, size_t nbytes) {
    RosterBus& r = *sest.roster;
    if (!linkup(*r.link)) return false;
    conn.connf = Connf::WAITING;
    conn.heldpid = pid;
    r.asking.push_back({key, pid, now(), std::string(text, nbytes)});
    if (r.lease != nullptr) claimlease(*r.lease, key, pid);
    linksend(*r.link, resumecommand(r.world, pid),
             [&sest, &r, key, pid](const Reply& a) { resumeanswered(sest, r, key, pid, a); });
    return true;
}

void writelevels(RosterBus& r) {
    // Answers come later, from the loop: the map does not change under this walk.
    for (const auto& [pid, xp] : r.unsaved) writelevel(r, pid, xp);
}

void rewritelevels(RosterBus& r) {
    if (r.writing == 0 && !r.unsaved.empty() && linkup(*r.link)) writelevels(r);
}

size_t restoreplayers(const ServerState& sest, RosterBus& r) {
    size_t n = 0;
    for (const Room* room : sest.campaign) {
        for (const auto& [pid, player] : room->players) {
            r.unsaved[pid] = player->xp;
            writelevel(r, pid, player->xp);
            n++;
        }
    }
    return n;
}

void endwaits(ServerState& sest, RosterBus& r, TimePoint at) {
    const auto limit = std::chrono::milliseconds(RESUME_WAIT_MS);
    while (!r.asking.empty() && at - r.asking.front().since >= limit) {
        const RosterBus::Asking a = std::move(r.asking.front());
        r.asking.pop_front();
        if (!waiting(sest, a.key, a.pid)) continue;
        if (sest.players.find(a.pid) == sest.players.end()) {
            chat() << "Someone is messing with pid\n";
            reply(sest, WorldReply::Kind::Close, a.key, a.pid, {});
            continue;
        }
        reply(sest, WorldReply::Kind::Upgrade, a.key, a.pid, a.request);
    }
}
