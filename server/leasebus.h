// --world: the players' leases (lease.h) over the link (link.h). An upgrade that asks the world about its pid
// claims the pid's lease in the same breath (the claim goes first, so its answer is in when the upgrade's
// is); a player that leaves releases its lease after the tick;
// every LEASE_RENEW_MS the leases of the players connected here are renewed, and any left over released, in
// one script call per LEASE_BATCH pids; a stop releases them all. The holder obeys its leases: before each
// tick a player whose lease this process cannot count on any more (no renewal answered in time, by this
// process's clock) is closed here with 1012, so its client comes back at once, wherever its lease can be
// had; a renewal that finds a player of this process held by another, or its lease lapsed, closes it here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "link.h"
#include "state.h"

// What the claim of an upgrade found.
enum class Claimed {
    Unanswered,  // no answer (yet, or the link went): no lease to play on
    Free,        // the lease is this process's
    Elsewhere,   // another process holds the pid
};

struct LeaseBus {
    Link* link{};
    std::string world;   // the keys' prefix
    std::string holder;  // this process's id as the leases hold it
    std::vector<uint32_t> held;  // ascending: the pids whose leases this process renewed last
    std::vector<uint32_t> claimed;  // taken by upgrades since: released at the next round unless connected
    // What the claims of upgrades still waiting for their answer found, by connection and pid.
    std::map<std::pair<uint64_t, uint32_t>, bool> claims;  // true: another process holds the pid
    // Until when this process may serve each pid whose lease it took or renewed (lease.h, leaseuntil).
    std::unordered_map<uint32_t, Steady> valid;
    TimePoint lastround{};
    TimePoint lapselogged{};  // players were last closed for a lease that ran out here, and it was logged
    TimePoint oddlogged{};    // a lease script's answer the script does not write was last logged
    bool released{};  // the stop has released every lease: none is taken or renewed any more
};

// Sends the claim of pid's lease for the upgrade on connection connid, ahead of the command that asks about the
// pid itself. Nothing once the stop has released the leases.
void claimlease(LeaseBus& l, uint64_t connid, uint32_t pid);
// Once the upgrade's own answer is in: what the claim found (taken from the table: asked once).
Claimed claimfound(LeaseBus& l, uint64_t connid, uint32_t pid);

// Whether this process may serve pid at `at` by its lease (taken or renewed, and not run out by its clock).
bool leaseheld(const LeaseBus& l, uint32_t pid, Steady at);

// Before the tick that starts at `start`: the players connected here whose lease has run out by this
// process's steady clock (or was never taken) are closed with 1012; one line a minute says how many.
void leasebeforetick(ServerState& sest, LeaseBus& l, TimePoint start);

// After each tick, with the link up: the leases of the players that left released (but of pids `keep` says
// an upgrade waits for, or whose level is still to be written); every LEASE_RENEW_MS the renewals.
void leaseaftertick(ServerState& sest, LeaseBus& l, TimePoint start, const std::function<bool(uint32_t)>& keep);

// Releases every lease this process holds, for good; done runs from the loop once Redis has answered (or
// the link went first).
void releaseleases(ServerState& sest, LeaseBus& l, std::function<void()> done);
