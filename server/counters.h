// What the server counts for its operators: plain integers that the game's own paths bump as they go, turned
// into text only when somebody scrapes them (metrics.h). Nothing here may cost the tick more than an add.
#pragma once

#include <cstddef>
#include <cstdint>

// Upper bounds of the tick histograms' buckets, in nanoseconds. A tick of a few players takes well under a
// millisecond and one of ten thousand tens of milliseconds; past the tick interval the tick cannot keep up,
// and the last bounds tell by how much.
constexpr int64_t TICK_BUCKETS_NS[] = {100000,   250000,    500000,    1000000,   2500000,    5000000,
                                       10000000, 25000000,  50000000,  100000000, 250000000,  1000000000};
constexpr size_t TICK_NBUCKETS = sizeof TICK_BUCKETS_NS / sizeof TICK_BUCKETS_NS[0];

// Observations per bucket (not cumulative; the last one is above every bound) and their sum.
struct Histogram {
    uint64_t counts[TICK_NBUCKETS + 1]{};
    uint64_t sumns{};

    void observe(int64_t ns) {
        if (ns < 0) ns = 0;  // the wall clock stepped back
        size_t i = 0;
        while (i < TICK_NBUCKETS && ns > TICK_BUCKETS_NS[i]) i++;
        counts[i]++;
        sumns += uint64_t(ns);
    }
};

struct Counters {
    uint64_t joins{};               // join requests, failed ones included
    uint64_t joinsfailed{};         // of those, the ones whose player id never went out (see ConnState::joining)
    uint64_t viewmessages{};        // view messages queued by the tick
    uint64_t viewbytes{};           // their bytes as queued: frame headers and payloads
    uint64_t slowconsumerdrops{};   // connections let go for leaving too much output unread
    uint64_t softlimitdrops{};      // let go for staying over the soft cap (state.h) too long
    uint64_t budgetdrops{};         // let go, the most behind first, while all output waiting was over budget
    uint64_t outputwaiting{};       // a gauge: the output all connections left waiting at the last tick
    uint64_t oversizedframedrops{}; // connections let go for announcing a frame above the payload cap
    uint64_t closeframes{};         // close frames received
    uint64_t acceptpauses{};        // times the game port stopped accepting for lack of descriptors or memory
    uint64_t keepalivepings{};      // pings sent to WebSockets that had carried no frame for a while
    // --world: the bus.
    uint64_t worldpublishedbytes{}; // presence messages and beats published
    uint64_t worldreceived{};       // messages that came on the subscriptions
    uint64_t worldreceivedbytes{};  // their bytes
    uint64_t worlddropped{};        // of those, the ones refused: bad bytes, another campaign, the wrong channel,
                                    // over the caps on what others may take (remote.h)
    uint64_t worldlinklosses{};     // times the link to Redis was lost while up
    uint64_t worldcommanderrors{};  // commands Redis answered with an error: each one that command's failure
    uint64_t sentaway{};            // players closed with 1012 to come back elsewhere (a stop, a lease lost here)
    Histogram tickduration;         // from a tick's start to its end
    Histogram ticklateness;         // time since the previous tick's start beyond the tick interval
};
