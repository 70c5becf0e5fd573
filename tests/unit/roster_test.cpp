// The world's players in Redis: the record of a player (its level, as operators read and write it with
// redis-cli), and what an upgrade that asked the world becomes once Redis has answered.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness.h"
#include "remote.h"
#include "roster.h"

TEST(Roster, KeysAndRecords) {
    EXPECT_EQ(playerkey("maze", 65537), "maze:player:65537");
    EXPECT_EQ(playerkey("blue-2", 4294967295u), "blue-2:player:4294967295");
    EXPECT_EQ(encodeplayer(0), "1");
    EXPECT_EQ(encodeplayer(6), "7");

    struct Case {
        std::string value;
        bool ok;
        uint16_t xp;
    };
    const Case cases[] = {
        {"1", true, 0},   {"2", true, 1},    {"7", true, 6},     // every level of a campaign of seven
        {"8", false, 0},  {"0", false, 0},   {"", false, 0},     // beyond it, none, nothing
        {"01", false, 0}, {"-1", false, 0},  {"+2", false, 0},   // not as encodeplayer writes it
        {"2 ", false, 0}, {"1x", false, 0},  {"99999", false, 0},
        {"123456", false, 0}, {std::string("1\0", 2), false, 0},
    };
    for (const Case& c : cases) {
        uint16_t xp = 999;
        EXPECT_EQ(decodeplayer(c.value, 7, &xp), c.ok) << "'" << c.value << "'";
        if (c.ok) {
            EXPECT_EQ(xp, c.xp) << c.value;
            EXPECT_EQ(encodeplayer(xp), c.value);
        }
    }
}

TEST(Roster, WhatAnUpgradeThatAskedTheWorldBecomes) {
    struct Case {
        bool answered, stored, valid, elsewhere, local;
        Resume want;
    };
    const Case cases[] = {
        {true, true, true, false, false, Resume::Stored},     // the world knows it, nobody plays it: made here
        {true, true, true, false, true, Resume::Stored},      // known here too: the world's level is the newer
        {true, true, true, true, false, Resume::Playing},     // online in another process
        {true, true, true, true, true, Resume::Playing},
        {false, false, false, true, false, Resume::Playing},  // Redis lost, but the presence said so before
        {true, false, false, false, false, Resume::Unknown},  // no record
        {true, true, false, false, false, Resume::Unknown},   // a record that is no level of this campaign
        {false, false, false, false, false, Resume::Unknown}, // Redis lost before it answered
        {true, false, false, false, true, Resume::Local},     // known here, not in Redis: plays on as it is
        {true, true, false, false, true, Resume::Local},
        {false, false, false, false, true, Resume::Local},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resumption(c.answered, c.stored, c.valid, c.elsewhere, c.local), c.want)
            << c.answered << c.stored << c.valid << c.elsewhere << c.local;
    }
}

TEST(Roster, PlayingElsewhereIsWhatThePresenceShows) {
    Harness h;
    Remote r;
    initremote(r, h.sest, "w", 1, 77);
    r.following.assign(r.following.size(), true);
    const TimePoint at{std::chrono::seconds(1700000000)};
    ASSERT_TRUE(takepresence(r, Presence{1, 0, 2, 77, {{65537, {1500, 1500}, {}, 0}}}, at));
    EXPECT_TRUE(playingelsewhere(r, 65537));
    EXPECT_FALSE(playingelsewhere(r, 65538));
    // Its last player gone from the level, the process sends an empty set: the pid is free again.
    ASSERT_TRUE(takepresence(r, Presence{1, 0, 2, 77, {}}, at));
    EXPECT_FALSE(playingelsewhere(r, 65537));
}
