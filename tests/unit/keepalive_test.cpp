// Which WebSockets the keepalive pings: quiet ones whose player gets no views, once per quiet spell.
#include <gtest/gtest.h>

#include <chrono>

#include "harness.h"
#include "keepalive.h"

using std::chrono::seconds;

TEST(Keepalive, PingsQuietConnectionsThatGetNoViews) {
    Harness h;
    Room& room = h.openroom(7, 3);
    Harness::Peer waiting = h.play(11, room, {1500, 1500});
    h.sest.players[11].waiting = true;
    Harness::Peer playing = h.play(12, room, {1500, 1500});  // started: the tick sends it a view every 100 ms
    Harness::Peer unplaced = h.play(13, room, {1500, 1500});
    h.sest.players[13].prid = 0;                              // between rooms: no views either
    Harness::Peer greeting = h.connect();                     // not a WebSocket: nothing to ping
    Harness::Peer closing = h.play(14, room, {1500, 1500});
    h.sest.players[14].waiting = true;
    closing.conn(h.sest).connf |= Connf::DISCONNECTING;       // its close is on the way
    for (const Harness::Peer* p : {&waiting, &playing, &unplaced, &greeting, &closing}) h.received(*p);

    const TimePoint start = now();
    for (const Harness::Peer* p : {&waiting, &playing, &unplaced, &greeting, &closing}) p->conn(h.sest).last_active = start;
    const auto quiet = seconds(30);
    EXPECT_EQ(pingquiet(h.sest, start + seconds(29), quiet), 0u);
    EXPECT_EQ(pingquiet(h.sest, start + seconds(30), quiet), 2u);
    const std::string ping("\x89\x00", 2);
    EXPECT_EQ(h.received(waiting), ping);
    EXPECT_EQ(h.received(unplaced), ping);
    for (const Harness::Peer* p : {&playing, &greeting, &closing}) EXPECT_EQ(h.received(*p), "");
    // Once per quiet spell: the next after another 30 s, or 30 s after the player last said anything.
    EXPECT_EQ(pingquiet(h.sest, start + seconds(45), quiet), 0u);
    unplaced.conn(h.sest).last_active = start + seconds(50);
    EXPECT_EQ(pingquiet(h.sest, start + seconds(60), quiet), 1u);
    EXPECT_EQ(h.received(waiting), ping);
    EXPECT_EQ(pingquiet(h.sest, start + seconds(80), quiet), 1u);
    EXPECT_EQ(h.received(unplaced), ping);
    EXPECT_EQ(h.sest.counters.keepalivepings, 4u);
    // Turned off, nothing is armed.
    EXPECT_EQ(openkeepalive(h.sest, 0), nullptr);
}
