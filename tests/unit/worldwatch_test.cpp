// Whether Redis still holds the world: what the once-a-second check asks, and what its answer says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "campaign.h"
#include "harness.h"
#include "link.h"
#include "maze.h"
#include "records.h"
#include "worldwatch.h"

TEST(WorldWatch, AsksForTheCampaignAndOneOnlinePlayer) {
    Harness h;
    using Args = std::vector<std::string>;
    EXPECT_EQ(watchcommand(h.sest, "w:campaign", "w"), (Args{"EXISTS", "w:campaign"}));
    // Members of levels 3 and 5: the lowest level's lowest pid stands for this process's players.
    Player a, b, c;
    a.pid = 70000, b.pid = 65541, c.pid = 65540;
    h.sest.campaign[4]->players[c.pid] = &c;
    h.sest.campaign[2]->players[a.pid] = &a;
    h.sest.campaign[2]->players[b.pid] = &b;
    EXPECT_EQ(watchcommand(h.sest, "w:campaign", "w"), (Args{"EXISTS", "w:campaign", "w:player:65541"}));
    for (Room* room : h.sest.campaign) room->players.clear();
}

TEST(WorldWatch, FewerKeysThanAskedAreGone) {
    const struct {
        Reply reply;
        size_t asked;
        bool gone;
    } cases[] = {
        {{Answer::Number, {}, 2}, 2, false},  // both there
        {{Answer::Number, {}, 1}, 2, true},   // the campaign or the player gone
        {{Answer::Number, {}, 0}, 2, true},   // FLUSHALL
        {{Answer::Number, {}, 0}, 1, true},   // no players here: the campaign gone
        {{Answer::Number, {}, 1}, 1, false},
        {{Answer::None, {}, 0}, 1, false},    // no answer says nothing
        {{Answer::Error, "NOPERM this user has no permissions to run the 'exists' command", 0}, 1, false},
        {{Answer::Number, {}, -1}, 1, false}, // not an answer EXISTS gives
        {{Answer::Text, "0", 0}, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keysgone(c.reply, c.asked), c.gone) << int(c.reply.answer) << " " << c.reply.number << " of " << c.asked;
    }
}

TEST(WorldWatch, AnotherCampaignInRedisIsTheWorlds) {
    const std::string own = std::string("\x01\x07", 2) + "rooms";
    const struct {
        Reply reply;
        bool lost;
    } cases[] = {
        {{Answer::Text, own, 0}, false},                   // ours
        {{Answer::Text, own + "x", 0}, true},              // another won (a FLUSHALL raced by a start)
        {{Answer::Text, "", 0}, true},
        {{Answer::Nil, {}, 0}, false},                     // none: the EXISTS finds it gone and stores it again
        {{Answer::None, {}, 0}, false},                    // no answer says nothing
        {{Answer::Error, "NOPERM", 0}, false},
        {{Answer::Number, {}, 1}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(campaignlost(c.reply, own), c.lost) << c.reply.text;
}

// The world's campaign won over this process's: each room takes its level's maze, and its members keep
// their level and respawn in it.
TEST(WorldWatch, AProcessJoinsTheWorldsCampaign) {
    Harness h;
    ServerState other;
    mkcampaign(other);
    std::vector<StoredRoom> world = campaignrooms(other);
    ASSERT_NE(world, campaignrooms(h.sest));
    Player& a = joined(h.sest, 65537);
    Player& b = joined(h.sest, 65538);
    a.xp = 0, b.xp = 3;
    place(h.sest, a, *h.sest.campaign[0], {1500, 2500});
    place(h.sest, b, *h.sest.campaign[3], {4500, 2500});
    a.looped = true;
    const std::vector<uint32_t> rids = [&] {
        std::vector<uint32_t> out;
        for (const Room* room : h.sest.campaign) out.push_back(room->rid);
        return out;
    }();
    EXPECT_EQ(adoptcampaign(h.sest, world), 2u);
    for (size_t level = 0; level < world.size(); level++) {
        EXPECT_EQ(h.sest.campaign[level]->rmaze, world[level].cells) << level;
        EXPECT_EQ(h.sest.campaign[level]->rid, rids[level]) << "a room keeps its id here";
    }
    EXPECT_EQ(a.xp, 0);
    EXPECT_EQ(b.xp, 3);
    EXPECT_EQ(a.pos, (Vec{0, 0}));  // the next tick spawns them
    EXPECT_EQ(b.pos, (Vec{0, 0}));
    EXPECT_FALSE(a.looped);
    EXPECT_EQ(h.sest.campaign[3]->players.count(b.pid), 1u);
}
