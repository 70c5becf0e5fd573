// The limits on unread output as decisions: one connection's backlog tick by tick, and which connections
// go when all of them together are over budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backlog.h"
#include "state.h"

TEST(Backlog, OneConnectionTickByTick) {
    const size_t soft = OUTPUT_SOFT_CAP;
    const struct {
        const char* name;
        std::vector<size_t> backlogs;  // one a tick
        Backlog last;                  // the verdict of the last tick; every earlier one is Keep
        uint32_t overticks;            // the count after it
    } cases[] = {
        {"nothing waiting", {0, 0}, Backlog::Keep, 0},
        {"at the soft cap is within it", std::vector<size_t>(OUTPUT_SOFT_TICKS + 2, soft), Backlog::Keep, 0},
        {"over it one tick fewer than allowed", std::vector<size_t>(OUTPUT_SOFT_TICKS - 1, soft + 1), Backlog::Keep,
         OUTPUT_SOFT_TICKS - 1},
        {"over it for the ticks allowed", std::vector<size_t>(OUTPUT_SOFT_TICKS, soft + 1), Backlog::OverSoft,
         OUTPUT_SOFT_TICKS},
        {"at the cap, for one tick", {OUTPUT_CAP}, Backlog::Keep, 1},
        {"over the cap at once", {OUTPUT_CAP + 1}, Backlog::OverCap, 0},
        {"over the cap after ticks over the soft cap", {soft + 1, soft + 1, OUTPUT_CAP + 1}, Backlog::OverCap, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t overticks = 0;
        Backlog verdict = Backlog::Keep;
        for (size_t i = 0; i < c.backlogs.size(); i++) {
            verdict = judgebacklog(c.backlogs[i], &overticks);
            if (i + 1 < c.backlogs.size()) {
                EXPECT_EQ(verdict, Backlog::Keep) << "tick " << i;
            }
        }
        EXPECT_EQ(verdict, c.last);
        EXPECT_EQ(overticks, c.overticks);
    }
}

TEST(Backlog, CatchingUpStartsTheCountAgain) {
    // Over the soft cap one tick short of the limit, then within it once: the next run over it starts at
    // one, so a client that keeps coming back under the cap is never let go for it.
    uint32_t overticks = 0;
    for (int round = 0; round < 3; round++) {
        for (uint32_t t = 1; t < OUTPUT_SOFT_TICKS; t++) {
            EXPECT_EQ(judgebacklog(OUTPUT_SOFT_CAP + 1, &overticks), Backlog::Keep);
        }
        EXPECT_EQ(judgebacklog(OUTPUT_SOFT_CAP, &overticks), Backlog::Keep);
        EXPECT_EQ(overticks, 0u);
    }
}

TEST(Backlog, OverBudgetTheMostWaitingGoFirst) {
    const struct {
        const char* name;
        std::vector<size_t> bytes;  // by slot
        size_t budget;
        std::vector<size_t> gone;  // slots, in the order they go
    } cases[] = {
        {"nothing waits", {}, 100, {}},
        {"within budget", {40, 60}, 100, {}},
        {"one over: the largest goes, wherever it is", {30, 50, 25}, 100, {1}},
        {"the largest is not enough", {30, 50, 40}, 40, {1, 2}},
        {"equal ones: the lower slot first", {50, 50, 50}, 120, {0}},
        {"all must go", {200, 300}, 0, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Waiting> waiting;
        size_t total = 0;
        for (size_t slot = 0; slot < c.bytes.size(); slot++) {
            waiting.push_back({c.bytes[slot], slot});
            total += c.bytes[slot];
        }
        const size_t k = overbudget(waiting, total, c.budget);
        std::vector<size_t> gone;
        size_t left = total;
        for (size_t i = 0; i < k; i++) {
            gone.push_back(waiting[i].slot);
            left -= waiting[i].bytes;
        }
        EXPECT_EQ(gone, c.gone);
        EXPECT_LE(left, c.budget);
        // Nothing beyond what had to go: keeping the last one taken would leave the rest over budget.
        if (k > 0) {
            EXPECT_GT(left + waiting[k - 1].bytes, c.budget);
        }
    }
}

TEST(Backlog, AViewForAConnectionBehindWithinTheBudget) {
    // Budget 1000; the connection has `backlog` waiting, the newest view of which (`tail`, 0 for none) has not
    // started to leave; the others have `others` waiting.
    const struct {
        const char* name;
        size_t others, backlog, tail, frame;
        Fit want;
    } cases[] = {
        {"fits behind what waits", 500, 200, 100, 300, Fit::Queue},
        {"fits exactly", 500, 200, 0, 300, Fit::Queue},
        {"over: the newest view gives way", 600, 200, 150, 300, Fit::Replace},
        {"over: giving way fits exactly", 600, 200, 100, 300, Fit::Replace},
        {"over: the view is all that waits", 600, 300, 300, 350, Fit::Replace},
        {"over, and giving way is not enough", 600, 200, 50, 300, Fit::Skip},
        {"over, no view to give way (it started to leave)", 600, 200, 0, 300, Fit::Skip},
        {"the others alone over it", 1200, 200, 200, 10, Fit::Skip},
        {"a tail longer than what waits is no view of its own", 700, 100, 150, 300, Fit::Skip},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitview(c.others, c.backlog, c.tail, c.frame, 1000), c.want) << c.name;
    }
}
