// --world: the players' leases (lease.h) over the link (link.h). An upgrade that asks the world about its pid
// claims the pid's lease in the same breath (the claim goes first, so its answer is in when the upgrade's
// is); a player that leaves releases its lease after the tick; every LEASE_RENEW_MS the leases of the players
// connected here are renewed, and any left over released, in one script call per LEASE_BATCH pids; a stop
// releases them all. A renewal that finds a
// player of this process held by another (taken while Redis was away) closes it here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "link.h"
#include "state.h"

struct LeaseBus {
    Link* link{};
    std::string world;   // the keys' prefix
    std::string holder;  // this process's id as the leases hold it
    std::vector<uint32_t> held;  // ascending: the pids whose leases this process renewed last
    std::vector<uint32_t> claimed;  // taken by upgrades since: released at the next round unless connected
    // What the claims of upgrades still waiting for their answer found, by connection and pid.
    std::map<std::pair<uint64_t, uint32_t>, bool> claims;  // true: another process holds the pid
    TimePoint lastround{};
    TimePoint oddlogged{};  // a claim's answer the script does not write was last logged
    bool released{};  // the stop has released every lease: none is taken or renewed any more
};

// Sends the claim of pid's lease for the upgrade on connection connid, ahead of the command that asks about the
// pid itself. Nothing once the stop has released the leases.
void claimlease(LeaseBus& l, uint64_t connid, uint32_t pid);
// Once the upgrade's own answer is in: whether the claim found the pid held by another process (false when
// it got no answer: the process then decides alone, and the next renewal claims the pid again).
bool heldelsewhere(LeaseBus& l, uint64_t connid, uint32_t pid);

// After each tick, with the link up: the leases of the players that left released (but of pids `asking` says
// an upgrade waits for); every LEASE_RENEW_MS the renewals.
void leaseaftertick(ServerState& sest, LeaseBus& l, TimePoint start, const std::function<bool(uint32_t)>& asking);

// Releases every lease this process holds, for good; done runs from the loop once Redis has answered (or
// the link went first).
void releaseleases(ServerState& sest, LeaseBus& l, std::function<void()> done);
