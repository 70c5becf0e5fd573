// --world: presence over the link (link.h). After each tick this process publishes the records of its
// players on the channel of each level it has players in (NAME:level:L, L from 1) and a beat
// (NAME:processes), and it subscribes to the levels its players are in. What comes goes through the pure
// decoder (presence.h) into the table of the other processes' players (remote.h). It also keeps the world's
// visitor count in Redis.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link.h"
#include "remote.h"
#include "state.h"

struct PresenceBus {
    Link* link{};
    Remote remote;  // with the names of the channels
    std::string visitorskey;
    std::vector<bool> published;  // by level: records went out after the last tick
    // By level: unsubscribed, and Redis has not confirmed it yet. hiredis forgets a channel's callback when
    // the confirmation comes, so a subscription made again before then would hear nothing.
    std::vector<bool> leaving;
    std::vector<std::vector<uint32_t>> marks;  // by level: the pids that marked before this tick
    bool countingvisitors{};                   // an INCRBY is on its way
    uint64_t counting{};                       // of how many
    std::string buf;
};

// An empty table for sest's campaign in the world `name`; `self` is the process's id, `campaign` the
// campaign's id. The link is set by the caller before it starts.
void initpresence(PresenceBus& p, const ServerState& sest, const std::string& name, uint64_t self, uint64_t campaign);

// The link's life (LinkHooks).
void presenceconnecting(PresenceBus& p);
void presenceup(PresenceBus& p);
void presencelost(PresenceBus& p);
void presenceended(PresenceBus& p);
void presencepushed(PresenceBus& p, Counters& c, std::string_view kind, std::string_view channel,
                    std::string_view payload);

// Before the tick that starts at `start`: the other processes' players as of their latest messages, and the
// marks of this tick noted (the tick clears them).
void presencebeforetick(ServerState& sest, PresenceBus& p, TimePoint start);

// After the tick: this process's presence published and its subscriptions following its players, while the
// link is up.
void presenceaftertick(ServerState& sest, PresenceBus& p);

// Empties the rooms' lists of others' players: the table goes.
void closepresence(ServerState& sest, PresenceBus& p);
