// A player's place handed over from a process that stops to the one the player comes back to: the record as
// it is kept in Redis (and read back from it, as hostile as anything there), the placing decision, and the
// roster's part: the answer taken, the place used once by the upgrade's placing, a player spawned as ever
// when there is none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cell.h"
#include "harness.h"
#include "place.h"
#include "presence.h"
#include "remote.h"
#include "players.h"
#include "rosterbus.h"
#include "rules.h"

namespace {

const std::vector<uint32_t> WIDTHS = {10, 16, 21, 25, 30, 35, 40};

// A cell of room that is, or is not, its exit: the middle of it, in thousandths.
Vec cellwhere(const Room& room, bool exit) {
    for (uint32_t i = 0; i < room.rmaze.size(); i++) {
        if (((room.rmaze[i] & CELL_EXIT) != 0) == exit) {
            return {int32_t(i % room.rwidth) * 1000 + 500, int32_t(i / room.rwidth) * 1000 + 500};
        }
    }
    return {};
}

}  // namespace

TEST(Place, Records) {
    EXPECT_EQ(placekey("maze", 65537), "maze:place:65537");
    const Place p{2, {20999, 1}, {4500, 3500}, true};
    EXPECT_EQ(encodeplace(p), "3 20999 1 4500 3500 1");
    EXPECT_EQ(keepplacecommand("w", 7, p),
              (std::vector<std::string>{"SET", "w:place:7", "3 20999 1 4500 3500 1", "PX", std::to_string(PLACE_KEEP_MS)}));
    EXPECT_EQ(takeplacecommand("w", 7), (std::vector<std::string>{"GETDEL", "w:place:7"}));

    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"1 500 9999 1 1 0", true},        {"7 39999 39999 1 1 1", true},  // a maze's corners, first and last
        {"1 10000 500 500 500 0", false},  // beyond the first maze, as wide as it is
        {"1 0 500 500 500 0", false},      // 0: an unplaced player, no place
        {"8 500 500 500 500 0", false},    {"0 500 500 500 500 0", false},  // no level of the campaign
        {"1 500 500 500 500 2", false},    {"1 -500 500 500 500 0", false}, {"1 +500 500 500 500 0", false},
        {"1 500 500 500 500", false},      {"1 500 500 500 500 0 0", false}, {"1 500 500 500 500 0 ", false},
        {"1  500 500 500 500 0", false},   {"", false},                      {"x", false},
        {"1 99999999999999999999 1 1 1 0", false},  // more than a number holds
        {std::string("1 500 500 500 500 0\0", 20), false},
        {"1 " + std::string(80, '5') + " 1 1 1 0", false},
    };
    for (const Case& c : cases) {
        Place got;
        EXPECT_EQ(decodeplace(c.text, WIDTHS, &got), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(encodeplace(got), c.text);
        }
    }
    Place back;
    ASSERT_TRUE(decodeplace(encodeplace(p), WIDTHS, &back));
    EXPECT_EQ(back, p);
}

TEST(Place, APlayerTakesUpItsPlaceOnlyInItsOwnMazeAndOffTheExit) {
    Harness h;
    Player& player = *newplayer(h.sest, 65541);
    player.xp = 1;
    ASSERT_TRUE(levelup(h.sest, player));
    const Room& room = *h.sest.campaign[1];
    const Vec floor = cellwhere(room, false), exit = cellwhere(room, true);
    struct Case {
        const char* what;
        Place place;
        bool taken;
    };
    const Case cases[] = {
        {"its maze, on the floor", {1, floor, {1500, 1500}, true}, true},
        {"another maze", {0, floor, {1500, 1500}, true}, false},
        {"the exit cell", {1, exit, {1500, 1500}, false}, false},
        {"beyond the maze", {1, {16000, 500}, {1500, 1500}, false}, false},
        {"a spawn point beyond it", {1, floor, {0, 1500}, false}, false},
    };
    for (const Case& c : cases) {
        player.pos = {0, 0};
        player.initpos = {0, 0};
        player.looped = false;
        EXPECT_EQ(takeplace(player, room, c.place), c.taken) << c.what;
        if (c.taken) {
            EXPECT_EQ(player.pos, c.place.pos) << c.what;
            EXPECT_EQ(player.initpos, c.place.initpos) << c.what;
            EXPECT_EQ(player.looped, c.place.looped) << c.what;
        } else {
            EXPECT_EQ(player.pos, (Vec{0, 0})) << c.what << ": spawned by the next tick, as ever";
            EXPECT_FALSE(player.looped) << c.what;
        }
    }
    // Not the room the player is in.
    player.pos = {0, 0};
    EXPECT_FALSE(takeplace(player, *h.sest.campaign[2], {1, floor, {1500, 1500}, false}));
}

// The answer about the place comes before the resume's; the upgrade places the player, then takes the place,
// once: a later upgrade of the same pid, with nothing handed over, spawns it again.
TEST(Place, TheRosterHandsThePlaceToTheUpgradeOnce) {
    Harness h;
    RosterBus r{nullptr, "w", "here", {}, {}};
    h.sest.roster = &r;
    Player& player = *newplayer(h.sest, 65541);
    const Vec floor = cellwhere(*h.sest.campaign[0], false);
    const std::string kept = encodeplace({0, floor, {1500, 2500}, true});
    struct Case {
        const char* what;
        Reply answer;
        bool placed;
    };
    const Case cases[] = {
        {"a place kept", {Answer::Text, kept, 0}, true},
        {"nothing kept", {Answer::Nil, {}, 0}, false},
        {"not a place", {Answer::Text, "1 0 0 0 0 9", 0}, false},
        {"no answer", {Answer::None, {}, 0}, false},
    };
    for (const Case& c : cases) {
        player.prid = 0;
        player.xp = 0;
        placeanswered(h.sest, r, player.pid, c.answer);
        ASSERT_TRUE(levelup(h.sest, player));
        testing::internal::CaptureStdout();
        placehanded(h.sest, player);
        const std::string log = testing::internal::GetCapturedStdout();
        if (c.placed) {
            EXPECT_EQ(player.pos, floor) << c.what;
            EXPECT_TRUE(player.looped) << c.what;
            EXPECT_EQ(log, "World: player 65541 goes on where it stood, at " + std::to_string(floor.x) + "," +
                               std::to_string(floor.y) + "\n");
        } else {
            EXPECT_EQ(player.pos, (Vec{0, 0})) << c.what;
            EXPECT_EQ(log, "") << c.what;
        }
        EXPECT_TRUE(r.places.empty()) << c.what << ": used once, or never kept";
        h.sest.rooms[player.prid].players.erase(player.pid);
    }
    h.sest.roster = nullptr;
}

// A process killed hands nothing over: its last records, kept a while after it went silent, place a player
// of it that comes back here; a live process's records, an old one's, another level's, or another pid's do not.
TEST(Place, APlayerOfAProcessGoneSilentGoesOnWhereItWasLastSeen) {
    Harness h;
    Remote remote;
    initremote(remote, h.sest, "w", 1, 77);
    remote.following[0] = true;
    h.sest.remote = &remote;
    RosterBus r{nullptr, "w", "here", {}, {}};
    h.sest.roster = &r;
    const Vec floor = cellwhere(*h.sest.campaign[0], false);
    const uint32_t pid = 65541;
    const TimePoint t0 = now();
    const auto ms = [t0](int n) { return t0 + std::chrono::milliseconds(n); };
    Presence msg{0, 1, 2, 77, {{pid, floor, {2500, 0}, PRESENCE_LOOPED}}};
    ASSERT_TRUE(takepresence(remote, Presence(msg), t0));
    Place place;
    refreshremote(h.sest, remote, ms(100));
    EXPECT_FALSE(lastseen(remote, 0, pid, ms(100), &place)) << "its process still speaks: the player is there";

    refreshremote(h.sest, remote, ms(400));  // silent past REMOTE_EXPIRY_TICKS
    ASSERT_TRUE(lastseen(remote, 0, pid, ms(2000), &place));
    EXPECT_EQ(place, (Place{0, floor, floor, true}));
    EXPECT_FALSE(lastseen(remote, 1, pid, ms(2000), &place)) << "another level";
    EXPECT_FALSE(lastseen(remote, 0, pid + 1, ms(2000), &place)) << "another pid";
    EXPECT_FALSE(lastseen(remote, 0, pid, t0 + std::chrono::milliseconds(REMOTE_GONE_MS + 1), &place)) << "too old";

    Player& player = *newplayer(h.sest, pid);
    ASSERT_TRUE(levelup(h.sest, player));
    testing::internal::CaptureStdout();
    placehanded(h.sest, player);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "World: player 65541 goes on where it was last seen, at " +
                                                          std::to_string(floor.x) + "," + std::to_string(floor.y) + "\n");
    EXPECT_EQ(player.pos, floor);
    EXPECT_TRUE(player.looped);
    EXPECT_EQ(player.vel, (Vec{0, 0}));

    // Forgotten once REMOTE_GONE_MS have passed.
    refreshremote(h.sest, remote, t0 + std::chrono::milliseconds(REMOTE_GONE_MS + 500));
    EXPECT_TRUE(remote.gone[0].empty());
    h.sest.roster = nullptr;
    h.sest.remote = nullptr;
}
