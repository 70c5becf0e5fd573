#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "cell.h"
#include "maze.h"
#include "state.h"
#include "rules.h"

namespace {

struct Dir {
    uint8_t bit;
    uint8_t back;
    int dx;
    int dy;
};
constexpr Dir DIRS[] = {{CELL_UP, CELL_DOWN, 0, 1},
                        {CELL_RIGHT, CELL_LEFT, 1, 0},
                        {CELL_DOWN, CELL_UP, 0, -1},
                        {CELL_LEFT, CELL_RIGHT, -1, 0}};

// The neighbour of cell i in direction d, by column and row: flat index arithmetic would let a passage off
// the end of a row wrap into the next one unnoticed.
bool neighbour(uint32_t w, uint32_t i, const Dir& d, uint32_t& j) {
    const int64_t x = int64_t(i % w) + d.dx, y = int64_t(i / w) + d.dy;
    if (x < 0 || y < 0 || x >= int64_t(w) || y >= int64_t(w)) return false;
    j = uint32_t(y * w + x);
    return true;
}

// Empty when the maze keeps every invariant of a generated maze, else the first one broken, with its cell.
std::string mazefault(const std::vector<uint8_t>& m, uint32_t w) {
    const uint32_t n = w * w;
    if (m.size() != n) return "size " + std::to_string(m.size());
    std::vector<uint32_t> exits;
    uint32_t entered = 0, halfedges = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t c = m[i];
        const std::string at = " at cell " + std::to_string(i);
        if (c & 0xE0) return "unknown bits" + at;
        if ((c & 0x0F) == 0x0F) return "four passages" + at;
        if (c & CELL_EXIT) exits.push_back(i);
        if (c != 0) entered++;
        for (const Dir& d : DIRS) {
            if (!(c & d.bit)) continue;
            uint32_t j;
            if (!neighbour(w, i, d, j)) return "passage out of the grid" + at;
            if (!(m[j] & d.back)) return "one-sided passage" + at;
            halfedges++;
        }
    }
    if (exits.size() != 1) return std::to_string(exits.size()) + " exits";
    const uint32_t exit = exits[0];
    if (w >= 2 && std::popcount(unsigned(m[exit] & 0x0F)) != 1) return "exit is not a dead end";

    // Connected from the exit with one edge fewer than cells: a tree, so no loop.
    std::vector<bool> seen(n);
    std::vector<uint32_t> todo{exit};
    seen[exit] = true;
    uint32_t reached = 0;
    while (!todo.empty()) {
        const uint32_t i = todo.back();
        todo.pop_back();
        reached++;
        for (const Dir& d : DIRS) {
            uint32_t j;
            if ((m[i] & d.bit) && neighbour(w, i, d, j) && !seen[j]) seen[j] = true, todo.push_back(j);
        }
    }
    if (reached != entered) return "entered cells cut off from the exit";
    if (halfedges / 2 != entered - 1) return "loop";

    // Never-entered cells must hang together with a neighbour of the exit (the start cell).
    for (const Dir& d : DIRS) {
        uint32_t j;
        if (neighbour(w, exit, d, j) && m[j] == 0) seen[j] = true, todo.push_back(j);
    }
    while (!todo.empty()) {
        const uint32_t i = todo.back();
        todo.pop_back();
        for (const Dir& d : DIRS) {
            uint32_t j;
            if (neighbour(w, i, d, j) && m[j] == 0 && !seen[j]) seen[j] = true, todo.push_back(j);
        }
    }
    for (uint32_t i = 0; i < n; i++)
        if (!seen[i]) return "never-entered cell away from the start at cell " + std::to_string(i);
    return "";
}

// Every invariant of the record mkroom returns, maze included.
void expectroom(const ServerState& sest, const Room* room, uint32_t width) {
    ASSERT_NE(room, nullptr);
    EXPECT_NE(room->rid, 0u);
    EXPECT_EQ(&sest.rooms.at(room->rid), room);
    EXPECT_EQ(room->rwidth, width);
    EXPECT_TRUE(room->players.empty());
    EXPECT_EQ(mazefault(room->rmaze, width), "") << "width " << width;
}

// The tests below re-seed the process's one generator; the other tests of this binary get it back as it was.
struct KeepTwister {
    std::mt19937 saved = mtwister;
    ~KeepTwister() { mtwister = saved; }
};

}  // namespace

// The checker must itself catch each fault, or the seeded runs below could pass on a broken generator.
// 3 x 3 mazes, row 0 first; up is +3.
TEST(Maze, CheckerTellsFaultsFromValidMazes) {
    const struct {
        const char* name;
        std::vector<uint8_t> maze;
        std::string fault;
    } cases[] = {
        {"snake", {0x12, 0x0A, 0x09, 0x03, 0x0A, 0x0C, 0x06, 0x0A, 0x08}, ""},
        {"unentered next to the start", {0x11, 0x00, 0x01, 0x07, 0x0A, 0x0C, 0x06, 0x0A, 0x08}, ""},
        {"unentered away from the start", {0x01, 0x00, 0x01, 0x07, 0x0A, 0x0C, 0x06, 0x0A, 0x18}, "away from the start"},
        {"one-sided", {0x12, 0x0A, 0x09, 0x03, 0x0A, 0x0C, 0x06, 0x08, 0x08}, "one-sided"},
        {"off the row end", {0x12, 0x0A, 0x0B, 0x0B, 0x0A, 0x0C, 0x06, 0x0A, 0x08}, "out of the grid"},
        {"loop", {0x12, 0x0A, 0x09, 0x03, 0x0B, 0x0C, 0x06, 0x0E, 0x08}, "loop"},
        {"two exits", {0x12, 0x0A, 0x09, 0x03, 0x0A, 0x0C, 0x06, 0x0A, 0x18}, "2 exits"},
        {"exit mid-path", {0x02, 0x1A, 0x09, 0x03, 0x0A, 0x0C, 0x06, 0x0A, 0x08}, "not a dead end"},
        {"four passages", {0x00, 0x11, 0x00, 0x02, 0x0F, 0x08, 0x00, 0x04, 0x00}, "four passages"},
    };
    for (const auto& c : cases) {
        const std::string got = mazefault(c.maze, 3);
        if (c.fault.empty()) {
            EXPECT_EQ(got, "") << c.name;
        } else {
            EXPECT_NE(got.find(c.fault), std::string::npos) << c.name << ": " << got;
        }
    }
}

TEST(Maze, SmallAndCampaignWidthsKeepEveryInvariant) {
    KeepTwister keep;
    for (uint32_t seed = 0; seed < 100; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        mtwister.seed(seed);
        ServerState sest;
        for (uint32_t width : {1u, 2u, 3u, 10u, 40u}) {
            const Room* room = mkroom(sest, width);
            ASSERT_NO_FATAL_FAILURE(expectroom(sest, room, width));
            if (width == 1) {
                EXPECT_EQ(room->rmaze, std::vector<uint8_t>{CELL_EXIT});
            }
            // Two by two leaves nobody out: the walk from any corner goes round the square.
            if (width == 2) {
                EXPECT_EQ(std::count(room->rmaze.begin(), room->rmaze.end(), 0), 0);
            }
        }
    }
    // Unentered cells are rare (two campaigns in 60,000 seeds); with libstdc++'s draws seeds 15110 (level 5)
    // and 44348 (level 0) leave one next to the exit. Elsewhere they are two more seeds like the others.
    std::vector<uint32_t> seeds{15110, 44348};
    for (uint32_t seed = 0; seed < 300; seed++) seeds.push_back(seed);
    for (uint32_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        mtwister.seed(seed);
        ServerState sest;
        mkcampaign(sest);
        ASSERT_EQ(sest.campaign.size(), std::size(ROOM_SIZES));
        for (size_t level = 0; level < sest.campaign.size(); level++)
            expectroom(sest, sest.campaign[level], ROOM_SIZES[level]);
    }
}

// A million cells: the walk's stack grows on the heap, where recursion would overflow the call stack.
TEST(Maze, WidthThousandCompletes) {
    KeepTwister keep;
    mtwister.seed(1000);
    ServerState sest;
    expectroom(sest, mkroom(sest, 1000), 1000);
}

TEST(Maze, TakenIdYieldsNoRoomAndTheCampaignDrawsAgain) {
    KeepTwister keep;
    ServerState sest;
    mtwister.seed(7);
    const Room* first = mkroom(sest, 10);
    ASSERT_NE(first, nullptr);
    const std::vector<uint8_t> maze = first->rmaze;

    // Re-seeding repeats the id draw. The failed call takes that one draw and changes nothing else.
    mtwister.seed(7);
    std::mt19937 expected = mtwister;
    dist32(expected);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mkroom(sest, 16), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error creating room\n");
    EXPECT_EQ(mtwister, expected);
    ASSERT_EQ(sest.rooms.size(), 1u);
    EXPECT_EQ(sest.rooms.begin()->second.rmaze, maze);
    EXPECT_EQ(sest.rooms.begin()->second.rwidth, 10u);

    // The campaign's first draw hits the same id again; it must still end up with a fresh room per size.
    mtwister.seed(7);
    testing::internal::CaptureStdout();
    mkcampaign(sest);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error creating room\n");
    ASSERT_EQ(sest.campaign.size(), std::size(ROOM_SIZES));
    EXPECT_EQ(sest.rooms.size(), 1 + std::size(ROOM_SIZES));
    for (size_t level = 0; level < sest.campaign.size(); level++) {
        EXPECT_NE(sest.campaign[level], first);
        expectroom(sest, sest.campaign[level], ROOM_SIZES[level]);
    }
}
