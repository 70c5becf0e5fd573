#include <gtest/gtest.h>

#include "maze.h"
#include "records.h"
#include "state.h"
#include "rules.h"

// Every way a player comes to levelup, from the upgrade path (in no room) and from the tick (in a room).
TEST(Levelup, PlacesMovesOnAndEndsTheCampaign) {
    constexpr int NONE = -1;
    const struct {
        const char* name;
        int from;        // level whose room lists the player before the call, or NONE
        uint16_t xp;     // xp before the call
        bool placed;     // the result
        uint16_t newxp;
        int to;          // level whose room lists the player afterwards, or NONE
    } cases[] = {
        {"first placement", NONE, 0, true, 0, 0},
        {"back after a teardown mid-campaign", NONE, 3, true, 3, 3},
        {"back after the last level", NONE, 6, true, 6, 6},
        {"level 0 done", 0, 0, true, 1, 1},
        {"level 3 done", 3, 3, true, 4, 4},
        {"level 5 done", 5, 5, true, 6, 6},
        {"campaign done", 6, 6, false, 7, NONE},
    };

    ServerState sest;
    mkcampaign(sest);
    ASSERT_EQ(sest.campaign.size(), 7u);
    for (const auto& c : cases) {
        Player& p = sest.players[4242];
        p = Player{};
        p.pid = 4242;
        p.xp = c.xp;
        p.looped = true;
        p.pos = {1500, 2500};
        p.vel = {SPEED, 0};
        if (c.from != NONE) place(sest, p, *sest.campaign[c.from], p.pos);

        testing::internal::CaptureStdout();
        EXPECT_EQ(levelup(sest, p), c.placed) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Levelup ??\n") << c.name;

        EXPECT_EQ(p.xp, c.newxp) << c.name;
        EXPECT_EQ(p.prid, c.to == NONE ? 0u : sest.campaign[c.to]->rid) << c.name;
        EXPECT_TRUE(p.waiting) << c.name;
        EXPECT_FALSE(p.looped) << c.name;
        // Placement marks the player for the next tick to spawn; the end of the campaign leaves pos alone.
        EXPECT_EQ(p.pos, (c.placed ? Vec{0, 0} : Vec{1500, 2500})) << c.name;
        EXPECT_EQ(p.vel, (Vec{SPEED, 0})) << c.name;
        for (int level = 0; level < 7; level++) {
            const auto& members = sest.campaign[level]->players;
            if (level == c.to) {
                ASSERT_EQ(members.size(), 1u) << c.name;
                EXPECT_EQ(members.at(p.pid), &p) << c.name;
            } else {
                EXPECT_TRUE(members.empty()) << c.name << ", level " << level;
            }
        }
        EXPECT_EQ(sest.rooms.size(), 7u) << c.name;  // no room made up by a lookup
        for (Room* room : sest.campaign) room->players.clear();
    }
}
