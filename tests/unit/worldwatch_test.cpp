// Whether Redis still holds the world: what the once-a-second check asks, and what its answer says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "link.h"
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
