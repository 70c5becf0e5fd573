// --world: the stop that hands the players back to the world. SIGTERM or SIGINT closes both game listeners
// (connections are refused, so the front sends players to the other processes at once; the metrics port goes
// on), keeps ticking while the joins, level changes and resumptions in flight are stored, releases the
// players' leases, closes every WebSocket with 1012 (service restart: the page and the bot come back at once,
// elsewhere, as the same player) and ends the loop with one line in the log. At the bound (--drain) it gives
// up on Redis: every level it could not store is logged, one line each, and the status is 1. A second signal
// ends the process at once.
#pragma once

#include <event2/listener.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "options.h"
#include "state.h"

struct Drain;

// Watches for SIGTERM and SIGINT on sest.eb. The listeners are the game port's (either may be null); the
// stop frees them and sets them to null.
Drain* opendrain(ServerState& sest, const Options& opts, evconnlistener** l4, evconnlistener** l6);
// After the loop: the exit status (0 when no signal came), and the drain freed. Before the event base goes.
int closedrain(Drain* drain);

// What the world's side of the process tells the stop (implemented with the players' records in Redis).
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
// Releases the leases of every player this process holds and takes or renews none from then on; done runs
// from the loop once Redis has answered, or without a link at once (from the loop too).
void worldrelease(ServerState& sest, std::function<void()> done);
