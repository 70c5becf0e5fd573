// A world's stop, driven by a real SIGTERM on the harness's loop: the players are handed back only once what
// is in flight is stored, and the process ends only once the writes that came meanwhile are stored too.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <utility>

#include "harness.h"
#include "lease.h"
#include "leasebus.h"
#include "link.h"
#include "records.h"
#include "rosterbus.h"
#include "stop.h"
#include "store.h"
#include "worldreply.h"
#include "worldside.h"

namespace {

// The bytes of a close frame with 1012 (service restart), as the stop sends it.
const std::string CLOSE_1012 = std::string("\x88\x02\x03\xf4", 4);

// A process of world "w" whose Redis is away (its link never comes up): nothing it writes is confirmed
// until the test hands in Redis's answer.
struct Stopping {
    Harness h;
    Options opts;
    Link* link{};
    LeaseBus lease;
    RosterBus roster;
    Stop* stop{};

    Stopping() {
        opts.worldhost = "127.0.0.1";
        opts.worldport = 6390;
        opts.worldname = "w";
        link = openlink(h.sest, opts, "", "", "w:processes", 1, {});
        wireworld(h, link, 1, lease, roster);
        stop = openstop(h.sest, opts, &nolistener, &nolistener6);
    }
    ~Stopping() {
        quietstop(stop);
        closestop(stop, h.sest, nullptr);
        unwireworld(h, link);
    }
    evconnlistener* nolistener{};
    evconnlistener* nolistener6{};

    // Runs the loop for `ms` of the clock: the stop looks at what is left every DRAIN_POLL_MS, so this many
    // looks have passed. For what must not happen in that time.
    void run(int ms) {
        const TimePoint until = now() + std::chrono::milliseconds(ms);
        while (now() < until) h.pump(1);
    }
    // Runs the loop until `cond`, for at most a second.
    template <typename Cond>
    bool rununtil(Cond cond) {
        const TimePoint until = now() + std::chrono::seconds(1);
        while (!cond() && now() < until) h.pump(1);
        return cond();
    }
    // Redis confirms the level write of pid at xp.
    void stored(uint32_t pid, uint16_t xp) { levelanswered(h.sest, roster, pid, xp, Reply{Answer::Status, "OK", 0}); }
};

}  // namespace

// The level a player finished while Redis was away is stored before the player is handed back: the close
// comes only once Redis has it, and the process ends only once a level change made while the leases were
// being released is stored as well.
TEST(Stop, TheWorldsPlayersGoOnlyOnceTheirLevelsAreStored) {
    Stopping s;
    const uint32_t pid = 65541;
    const Harness::Peer p = s.h.connect();
    upgraded(p.conn(s.h.sest), joined(s.h.sest, pid));
    storelevel(s.h.sest, s.h.sest.players.at(pid));  // level 1 finished: Redis has not confirmed it
    ASSERT_EQ(s.roster.unsaved.size(), 1u);

    ASSERT_EQ(std::raise(SIGTERM), 0);
    s.run(5 * DRAIN_POLL_MS);
    EXPECT_EQ(s.h.received(p), "") << "handed back with its level unstored";
    ASSERT_EQ(s.h.sest.connst.count(connkey(p.bev)), 1u);
    EXPECT_TRUE(p.conn(s.h.sest).connf & Connf::WSACCEPTED);

    s.stored(pid, 0);
    EXPECT_TRUE(s.rununtil([&] { return s.h.sest.connst.empty(); })) << "the close never came";
    EXPECT_EQ(s.h.received(p), CLOSE_1012);

    // A tick of the release's wait moved the player on (its record is Redis's to store, here as elsewhere).
    s.roster.unsaved[pid] = 1;
    s.run(5 * DRAIN_POLL_MS);
    EXPECT_FALSE(event_base_got_exit(s.h.sest.eb)) << "ended with a write in flight";

    testing::internal::CaptureStdout();
    s.stored(pid, 1);
    const bool ended = s.rununtil([&] { return event_base_got_exit(s.h.sest.eb) != 0; });
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended) << "the loop was not ended";
    EXPECT_NE(log.find("Got SIGTERM: 1 player handed back to the world, 2 level changes stored. Exiting.\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(closestop(std::exchange(s.stop, nullptr), s.h.sest, nullptr), 0);
}
