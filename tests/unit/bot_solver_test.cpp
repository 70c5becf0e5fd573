// The bot's player logic against the server's own maze, spawn, move and view-message code, tick by tick,
// with no sockets in between.
#include <gtest/gtest.h>

#include <string>

#include "proto.h"
#include "solver.h"
#include "maze.h"
#include "records.h"
#include "view.h"
#include "rules.h"

namespace {
struct Lap {
    int ticks = 0;     // ticks until the second exit visit; -1 if the bound ran out
    int diagonal = 0;  // ticks with a velocity on both axes at once
};

// Plays one level as the tick would: spawn, then per tick the move, the exit rule and the view message,
// whose commands are applied before the next tick. late: every 7th tick comes this much later.
Lap playlevel(uint32_t width, uint32_t seed, double late) {
    mtwister.seed(seed);
    ServerState sest;
    Room& room = *mkroom(sest, width);
    Player& player = joined(sest, 7);
    ConnState conn;
    bind(conn, player);
    spawn(player, room);
    Solver solver;
    Lap lap;
    std::string text;
    for (int tick = 1; tick < 40000; tick++) {
        if (tick > 1) move(player, room, tick % 7 == 0 ? 0.1 + late : 0.1);
        const int32_t px = player.pos.x / 1000, py = player.pos.y / 1000;
        if (exitrule(player, room) == ExitVisit::Done) {
            lap.ticks = tick;
            return lap;
        }
        viewmessage(text, player, room, px, py);
        View view;
        EXPECT_TRUE(parseview(text, view)) << text;
        for (char c : solverstep(solver, view)) oncommand(sest, conn, uint8_t(c));
        if (player.vel.x != 0 && player.vel.y != 0) lap.diagonal++;
    }
    lap.ticks = -1;
    return lap;
}
}  // namespace

TEST(BotSolver, SolvesRealMazesOnTwoLapsOneAxisAtATime) {
    struct Case {
        uint32_t width;
        double late;  // 0.3 s late: 1000 thousandths in one tick, more than the half cell tracking assumes
    };
    const Case cases[] = {{10, 0}, {16, 0}, {40, 0}, {10, 0.3}, {25, 0.3}};
    for (const Case& c : cases) {
        for (uint32_t seed = 1; seed <= 3; seed++) {
            const Lap lap = playlevel(c.width, seed, c.late);
            EXPECT_GT(lap.ticks, 0) << "width " << c.width << " seed " << seed << " late " << c.late;
            EXPECT_EQ(lap.diagonal, 0) << "width " << c.width << " seed " << seed;
        }
    }
}

TEST(BotSolver, MapHoldsWhatTheWindowShowedAndResetClearsIt) {
    View v;
    for (int i = 0; i < VIEW_CELLS; i++) v.cells[i] = uint8_t(i % 16);
    v.own = Record{3500, 3500, 0, 0, 0, 7, 0};
    Solver s;
    const std::string first = solverstep(s, v);
    // The window's lower-left cell lies 3 below and 3 left of the spawn cell; its top-right 3 above and right.
    EXPECT_EQ(solvercell(s, MAP_ORIGIN - 3, MAP_ORIGIN - 3), 0);
    EXPECT_EQ(solvercell(s, MAP_ORIGIN + 3, MAP_ORIGIN + 3), 48 % 16);
    EXPECT_EQ(solvercell(s, MAP_ORIGIN + 4, MAP_ORIGIN), -1);
    ASSERT_EQ(first.size(), 1u);  // one key pressed towards unexplored cells
    EXPECT_EQ(solverreset(s), std::string(1, char(first[0] - 'a' + 'A')));
    EXPECT_EQ(solvercell(s, MAP_ORIGIN, MAP_ORIGIN), -1);
    EXPECT_EQ(solverreset(s), "");  // nothing held any more
}
