// --world: the roster's commands over the link (link.h): a new player's join stored if its pid is free in the
// world, level changes written (and written again once a lost link is back), and the upgrade of a pid this
// process cannot answer for asked of the world. What each answer makes of it is roster.h's pure decision;
// what the waiting connection gets goes back as a WorldReply (state.h), given from the loop (worldreply.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "link.h"
#include "place.h"
#include "state.h"

struct LeaseBus;
struct ReplicaWait;

struct RosterBus {
    Link* link{};       // null in tests, which hand the answers in themselves
    std::string world;  // the world's name: the keys' prefix
    std::string where;  // Redis's host:port, as the log shows it
    // The players' level changes Redis has not confirmed yet: written again whenever the link comes back.
    std::map<uint32_t, uint16_t> unsaved;
    // Upgrades waiting for the world's answer about their pid, oldest first: answered as this process alone
    // would after RESUME_WAIT_MS. An entry leaves when it is answered either way, so it is answered once.
    struct Asking {
        uint64_t connid;
        uint32_t pid;
        TimePoint since;
        std::string request;  // the upgrade's, NUL-terminated as greetings are
    };
    std::deque<Asking> asking;
    LeaseBus* lease{};   // the pids' leases (leasebus.h), claimed with the upgrades' questions; null in tests
    uint64_t stored{};   // level changes Redis has confirmed: a stop reports those it waited for
    size_t writing{};    // level writes sent and not answered yet
    std::string holder{};  // this process's id as the leases hold it: the writes are fenced by it (lease.h)
    // For the pids in unsaved: the level this process last knew Redis to hold, which lets a write land with
    // the lease run out meanwhile (Redis away or stopped) as long as nobody has written the record since.
    std::map<uint32_t, uint16_t> known{};
    ReplicaWait* replicas{};  // --world-replicas: the WAIT groups of the writes (replicawait.h); null without
    // The places handed over (place.h) to upgrades still on their way, by pid: taken when the player is placed.
    std::map<uint32_t, Place> places{};
};

// A new player's join on the connection `connid` (which holds the pid, ConnState::heldpid): stored in Redis if
// the pid is free in the world, and then answered; a pid taken in the world fails as a taken pid does
// ("Error creating player"), and with Redis away or lost before it answered the join is refused with a line
// saying so.
void storejoin(ServerState& sest, uint64_t connid, uint32_t pid, const char* request);

// A level change of a player (one level on, or from the last back to the first): written at once, or kept and
// written again once Redis is back. Written only while this process may (lease.h, LEVEL_WRITE): an answer
// that another process holds the pid, or wrote it since, drops the player here and the level with it.
void storelevel(ServerState& sest, const Player& player);

// An upgrade of a pid this process does not know, or of a player of its own not connected here (who may
// have played on in another process since), on the connection `connid`. False, and nothing done, when Redis
// is away: no lease can be taken, and the upgrade is refused as one the world cannot answer now (503). Else
// the connection waits (Connf::WAITING) for Redis, at most RESUME_WAIT_MS: the player is made here, or
// takes, the level the world has for it and the upgrade goes on once its lease is this process's; a player
// the world has no record of goes on as this process has it, or is refused as an unknown pid; one another
// process has online is refused as a pid already playing; a lease Redis did not answer for in time is
// refused with 503.
bool askworld(ServerState& sest, ConnState& conn, uint64_t connid, uint32_t pid, const char* text, size_t nbytes);

// The place handed over for pid, as Redis answered the question askworld sends just before the resume's (so
// on the same link this answer comes first): kept for the upgrade when it is a place of this campaign.
void placeanswered(ServerState& sest, RosterBus& r, uint32_t pid, const Reply& reply);
// A player just placed in its room by an upgrade: at the place handed over for it, when one came; else where
// a process gone silent last had it (remote.h), when this one followed it there.
void placehanded(ServerState& sest, Player& player);

// The link is up: the levels it has not confirmed are written.
void writelevels(ServerState& sest, RosterBus& r);

// Once a second: the levels Redis refused, was not sent (too many commands waiting) or fewer replicas than
// --world-replicas asks hold are written again, when no level write is on its way.
void rewritelevels(ServerState& sest, RosterBus& r);

// Redis lost the world's keys: the records of this process's online players (a room's members, at the
// levels this process has for them) are written again, over whatever is there now. Their count.
size_t restoreplayers(ServerState& sest, RosterBus& r);

// After the tick that started at `at`: the upgrades whose wait ran out are refused with 503 when their lease
// was not answered (without a lease bus, in tests: a player it knows plays on, an unknown pid is refused).
void endwaits(ServerState& sest, RosterBus& r, TimePoint at);

// What each answer does, as the link's callbacks call them (tests call them with the answers they choose):
// the players changed, the log line written, and the WorldReply queued for the waiting connection.
void joinanswered(ServerState& sest, RosterBus& r, uint64_t connid, uint32_t pid, const std::string& request,
                  const Reply& reply);
void levelanswered(ServerState& sest, RosterBus& r, uint32_t pid, uint16_t xp, const Reply& reply);
// --world-replicas: the join Redis stored that fewer than the replicas asked for hold. Refused as with Redis
// away; the record stays in Redis, so the pid is the world's though no Hello went out for it.
void joinunreplicated(ServerState& sest, RosterBus& r, uint64_t connid, uint32_t pid, int replicas);
void resumeanswered(ServerState& sest, RosterBus& r, uint64_t connid, uint32_t pid, const Reply& reply);
