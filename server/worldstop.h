// --world: what the world's side of the process tells the stop (stop.h): what is in flight, what could not
// be stored, and the release of the players' leases. Without a world there is nothing in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "state.h"

struct InFlight {
    size_t joins{};    // joins waiting for Redis to store their new player
    size_t levels{};   // level changes Redis has not confirmed
    size_t resumes{};  // upgrades waiting for the world's answer about their pid
    bool none() const { return joins == 0 && levels == 0 && resumes == 0; }
};
InFlight worldinflight(const ServerState& sest);
// Level changes Redis has confirmed since start.
uint64_t worldlevelsstored(const ServerState& sest);
// The level changes Redis has not confirmed: pid and level (an index into the campaign), by pid.
std::vector<std::pair<uint32_t, uint16_t>> worldunstored(const ServerState& sest);
// Hands the place of every player this process plays over to the world (place.h), for the process each
// comes back to: sent on the link before the leases' release, so Redis holds them once that is answered.
void worldkeepplaces(ServerState& sest);
// Releases the leases of every player this process holds and takes or renews none from then on; done runs
// from the loop once Redis has answered, or without a link at once (from the loop too); where no leases are
// kept (no world), inside the call.
void worldrelease(ServerState& sest, std::function<void()> done);
