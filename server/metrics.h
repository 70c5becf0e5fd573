// The operators' metrics in the Prometheus text format (version 0.0.4), built by pure functions from the
// counters (counters.h), from what the state holds at the moment of the scrape and from the process's own
// figures (procstat.h). metricsport.h serves it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "counters.h"
#include "procstat.h"
#include "state.h"

// What is read off the state when scraped rather than counted as it happens.
struct GameGauges {
    uint64_t online{};               // players bound to a connection
    std::vector<uint64_t> perlevel;  // the same by level: [0] is level 1; one entry per campaign room
    uint64_t connections{};          // game-port connections of every kind
    uint64_t visitors{};
    // --world only (world false without: none of its lines are written).
    bool world{};
    bool linkup{};
    uint64_t peers{};          // the other live processes
    uint64_t remoteplayers{};  // their players in the levels this process follows
    bool foreigncampaign{};    // Redis holds another campaign than this process's
    uint64_t logdropped{};     // log lines dropped while the log's reader did not read (log.h)
    bool listening{}, draining{};
};
// O(levels): it runs in the game's loop.
GameGauges readgauges(const ServerState& sest);

// Why the process does not take players now, in one line (empty when it does): the game port is not
// listening, a stop is handing the players away, the world's link is down or its campaign is not this one's.
std::string unready(const GameGauges& g);
std::string unready(const ServerState& sest);

// The exposition text, every line ended by "\n".
std::string exposition(const Counters& c, const GameGauges& g, const ProcessStats& ps);

// Nanoseconds as decimal seconds, exact, without trailing zeros: 1500000 is "0.0015", 2000000000 is "2".
std::string seconds(uint64_t ns);
