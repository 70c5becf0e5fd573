#include "rosterbus.h"

#include <algorithm>
#include <iostream>

#include "lease.h"
#include "log.h"
#include "leasebus.h"
#include "players.h"
#include "replyqueue.h"
#include "remote.h"
#include "replicawait.h"
#include "replicawrite.h"
#include "roster.h"

namespace {

// Queues what the connection is to get, for the loop to give once the current callback is done.
void reply(ServerState& sest, WorldReply::Kind kind, uint64_t connid, uint32_t pid, const std::string& request) {
    queueworldreply(sest, {kind, connid, pid, request});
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
bool waiting(const ServerState& sest, uint64_t connid, uint32_t pid) {
    const ConnState* conn = findconn(sest, connid);
    return conn != nullptr && conn->heldpid == pid;
}

// Takes the upgrade of pid on connid off the list of those waiting, with its request: false when it was not
// there any more (its wait ran out, and it was answered then).
bool answering(RosterBus& r, uint64_t connid, uint32_t pid, std::string* request) {
    const auto it = std::find_if(r.asking.begin(), r.asking.end(),
                                 [&](const RosterBus::Asking& a) { return a.connid == connid && a.pid == pid; });
    if (it == r.asking.end()) return false;
    *request = std::move(it->request);
    r.asking.erase(it);
    return true;
}

void writelevel(ServerState& sest, RosterBus& r, uint32_t pid, uint16_t xp) {
    r.writing++;
    const auto known = r.known.find(pid);
    const std::optional<uint16_t> was = known != r.known.end() ? std::optional<uint16_t>(known->second) : std::nullopt;
    replicawrite(*r.link, r.replicas, levelcommand(r.world, pid, xp, r.holder, was),
                 [&sest, &r, pid, xp](const Reply& a, bool replicated) {
                     if (r.writing > 0) r.writing--;
                     // Fewer replicas than asked hold it: kept in unsaved, and written again within a second.
                     if (!replicated) return;
                     levelanswered(sest, r, pid, xp, a);
                 });
}

}  // namespace

void joinanswered(ServerState& sest, RosterBus& r, uint64_t connid, uint32_t pid, const std::string& request,
                  const Reply& answer) {
    switch (joinanswer(answer.answer)) {
    case JoinAnswer::Stored:
        // Without a connection the player is kept all the same, like one whose reply got lost.
        reply(sest, WorldReply::Kind::Hello, connid, pid, request);
        return;
    case JoinAnswer::Taken: std::cout << "Error creating player\n"; break;
    case JoinAnswer::Failed:
        std::cout << "Could not store new player " << pid << " (" << whynot(r, answer) << "): join refused"
                  << std::endl;
        // The world cannot store it now: the client may try again, here or on another process.
        dropjoined(sest, pid);
        reply(sest, WorldReply::Kind::Busy, connid, pid, {});
        return;
    }
    // A later join may compose the same pid afresh.
    dropjoined(sest, pid);
    reply(sest, WorldReply::Kind::Close, connid, pid, {});
}

void joinunreplicated(ServerState& sest, RosterBus& r, uint64_t connid, uint32_t pid, int replicas) {
    std::cout << "Could not store new player " << pid << " (fewer than " << replicas << " replicas of Redis at "
              << r.where << " have it): join refused" << std::endl;
    dropjoined(sest, pid);
    reply(sest, WorldReply::Kind::Busy, connid, pid, {});
}

void levelanswered(ServerState& sest, RosterBus& r, uint32_t pid, uint16_t xp, const Reply& answer) {
    const auto it = r.unsaved.find(pid);
    switch (levelanswer(answer.answer, answer.text)) {
    case LevelAnswer::Unsent:
    case LevelAnswer::NoLease: return;  // kept in unsaved: written again when the link is back, within a second
    case LevelAnswer::Written:
        r.stored++;
        if (it != r.unsaved.end() && it->second == xp) {
            r.unsaved.erase(it);
            r.known.erase(pid);
        } else {
            r.known[pid] = xp;  // a newer level waits: Redis holds this one meanwhile
        }
        return;
    case LevelAnswer::NotYours: break;
    }
    // Another process has the pid now, or wrote its record since: what this process has of it is stale.
    std::cout << "World: player " << pid << " has played in another process since; its level " << (xp + 1)
              << " here is not stored, closed here" << std::endl;
    if (it != r.unsaved.end()) r.unsaved.erase(it);
    r.known.erase(pid);
    const auto player = sest.players.find(pid);
    if (player != sest.players.end() && player->second.connst != nullptr) {
        reply(sest, WorldReply::Kind::Drop, player->second.connst->id, pid, {});
    }
}

void resumeanswered(ServerState& sest, RosterBus& r, uint64_t connid, uint32_t pid, const Reply& answer) {
    std::string request;
    // The claim of the pid's lease went just before the question, so its answer is in (taken here either way).
    const Claimed claim = r.lease != nullptr ? claimfound(*r.lease, connid, pid) : Claimed::Free;
    const bool elsewhere = claim == Claimed::Elsewhere;
    // Answered already when the wait ran out, or nobody waits any more.
    if (!answering(r, connid, pid, &request) || !waiting(sest, connid, pid)) return;
    if (claim == Claimed::Unanswered) {
        // No lease, no play: the player would be let go again at the next tick.
        std::cout << "World: Redis at " << r.where << " did not answer for the lease of player " << pid
                  << "; upgrade refused, to be tried again" << std::endl;
        reply(sest, WorldReply::Kind::Busy, connid, pid, {});
        return;
    }
    if (claim == Claimed::Free && r.lease != nullptr && !leaseheld(*r.lease, pid, steadynow())) {
        // Taken, but answered so late that the lease may have run out already: tried again, it is fresh.
        std::cout << "World: Redis at " << r.where << " answered for the lease of player " << pid
                  << " too late to count on it; upgrade refused, to be tried again" << std::endl;
        reply(sest, WorldReply::Kind::Busy, connid, pid, {});
        return;
    }
    const auto found = sest.players.find(pid);
    const bool local = found != sest.players.end();
    const Resumed res = resumed(answer, sest.campaign.size(), elsewhere, local);
    if (res.badrecord) {
        std::cout << "World: the record of player " << pid << " in Redis is not a level of this campaign" << std::endl;
    }
    switch (res.what) {
    case Resume::Unknown:
        chat() << "Someone is messing with pid\n";
        reply(sest, WorldReply::Kind::Close, connid, pid, {});
        return;
    case Resume::Playing:
        chat() << "Player with this pid already connected\n";
        reply(sest, WorldReply::Kind::Close, connid, pid, {});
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
    case Resume::Local:
        // Redis answered that it holds no record: it lost it (FLUSHALL, a replica promoted without it). The
        // lease is this process's now, so the record is stored again from here.
        if (answer.answer == Answer::Nil && r.link != nullptr && !r.unsaved.count(pid)) {
            r.unsaved[pid] = found->second.xp;
            writelevel(sest, r, pid, found->second.xp);
        }
        break;
    }
    reply(sest, WorldReply::Kind::Upgrade, connid, pid, request);
}

void storejoin(ServerState& sest, uint64_t connid, uint32_t pid, const char* request) {
    RosterBus& r = *sest.roster;
    replicawrite(*r.link, r.replicas, joincommand(r.world, pid, r.holder),
              [&sest, &r, connid, pid, req = std::string(request)](const Reply& a, bool replicated) {
                  if (!replicated) {
                      joinunreplicated(sest, r, connid, pid, r.replicas->replicas);
                      return;
                  }
                  joinanswered(sest, r, connid, pid, req, a);
              });
}

void storelevel(ServerState& sest, const Player& player) {
    RosterBus& r = *sest.roster;
    if (!r.unsaved.count(player.pid)) {
        // What Redis holds for it: the level before this one (its record once the previous change was stored).
        const size_t n = sest.campaign.size();
        r.known[player.pid] = uint16_t(player.xp == 0 ? (n > 0 ? n - 1 : 0) : player.xp - 1);
    }
    r.unsaved[player.pid] = player.xp;
    if (linkup(*r.link)) writelevel(sest, r, player.pid, player.xp);
}

bool askworld(ServerState& sest, ConnState& conn, uint64_t connid, uint32_t pid, const char* text, size_t nbytes) {
    RosterBus& r = *sest.roster;
    if (!linkup(*r.link)) return false;
    conn.connf = Connf::WAITING;
    conn.heldpid = pid;
    r.asking.push_back({connid, pid, now(), std::string(text, nbytes)});
    if (r.lease != nullptr) claimlease(*r.lease, connid, pid);
    linksend(*r.link, takeplacecommand(r.world, pid), [&sest, &r, pid](const Reply& a) { placeanswered(sest, r, pid, a); });
    linksend(*r.link, resumecommand(r.world, pid),
             [&sest, &r, connid, pid](const Reply& a) { resumeanswered(sest, r, connid, pid, a); });
    return true;
}

void placeanswered(ServerState& sest, RosterBus& r, uint32_t pid, const Reply& answer) {
    r.places.erase(pid);
    if (answer.answer != Answer::Text) return;
    std::vector<uint32_t> widths;
    for (const Room* room : sest.campaign) widths.push_back(room->rwidth);
    Place place;
    // Bounded by the upgrades asking at once, which the link's own cap bounds.
    if (decodeplace(answer.text, widths, &place) && r.places.size() < LINK_PENDING_CAP) r.places[pid] = place;
}

void placehanded(ServerState& sest, Player& player) {
    if (sest.roster == nullptr || player.prid == 0) return;
    RosterBus& r = *sest.roster;
    const auto found = r.places.find(player.pid);
    Place place;
    if (found != r.places.end()) {
        place = found->second;
        r.places.erase(found);
        if (takeplace(player, sest.rooms[player.prid], place)) {
            std::cout << "World: player " << player.pid << " goes on where it stood, at " << place.pos.x << ","
                      << place.pos.y << std::endl;
        }
        return;
    }
    // No stop handed it over: its process may have died, and this one seen it there until then.
    if (sest.remote != nullptr && lastseen(*sest.remote, player.xp, player.pid, now(), &place) &&
        takeplace(player, sest.rooms[player.prid], place)) {
        std::cout << "World: player " << player.pid << " goes on where it was last seen, at " << place.pos.x << ","
                  << place.pos.y << std::endl;
    }
}

void writelevels(ServerState& sest, RosterBus& r) {
    // Answers come later, from the loop: the map does not change under this walk.
    for (const auto& [pid, xp] : r.unsaved) writelevel(sest, r, pid, xp);
}

void rewritelevels(ServerState& sest, RosterBus& r) {
    if (r.writing == 0 && !r.unsaved.empty() && linkup(*r.link)) writelevels(sest, r);
}

size_t restoreplayers(ServerState& sest, RosterBus& r) {
    size_t n = 0;
    for (const Room* room : sest.campaign) {
        for (const auto& [pid, player] : room->players) {
            r.unsaved[pid] = player->xp;
            writelevel(sest, r, pid, player->xp);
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
        if (!waiting(sest, a.connid, a.pid)) continue;
        if (r.lease != nullptr) {
            // Without the world's answer there is no lease to play on: tried again by the client.
            // A lease the claim took goes at the next round, as its player is not connected.
            (void)claimfound(*r.lease, a.connid, a.pid);
            std::cout << "World: Redis at " << r.where << " did not answer for player " << a.pid << " within "
                      << RESUME_WAIT_MS << " ms; upgrade refused, to be tried again" << std::endl;
            reply(sest, WorldReply::Kind::Busy, a.connid, a.pid, {});
            continue;
        }
        if (sest.players.find(a.pid) == sest.players.end()) {
            chat() << "Someone is messing with pid\n";
            reply(sest, WorldReply::Kind::Close, a.connid, a.pid, {});
            continue;
        }
        reply(sest, WorldReply::Kind::Upgrade, a.connid, a.pid, a.request);
    }
}
