// A player's lease in the world: its key and holder as operators read them with redis-cli, and the reading of
// the scripts' answers (the scripts themselves run in Redis: the world's system tests take and renew leases), and
// the holder letting go of a player whose lease it can no longer count on.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "lease.h"
#include "leasebus.h"
#include "records.h"

TEST(Lease, KeysAndHolders) {
    EXPECT_EQ(onlinekey("maze", 65537), "maze:online:65537");
    EXPECT_EQ(onlinekey("blue-2", 4294967295u), "blue-2:online:4294967295");
    EXPECT_EQ(leaseholder(0x00ab00cd00ef0012ull), "00ab00cd00ef0012");
    EXPECT_EQ(leaseholder(~0ull), "ffffffffffffffff");
}

TEST(Lease, ClaimAnswers) {
    struct Case {
        std::string text;
        size_t nkeys;
        bool ok;
        std::vector<size_t> taken;
    };
    const Case cases[] = {
        {"", 1, true, {}},                 // the one key is this process's now
        {"1", 1, true, {0}},               // another process holds it
        {"", 1000, true, {}},              // a renewal that kept every lease
        {"2 7 1000", 1000, true, {1, 6, 999}},
        {"1001", 1000, false, {}},         // beyond the keys sent
        {"0", 3, false, {}},
        {"01", 3, false, {}},
        {"3 2", 3, false, {}},             // not as the script walks the keys
        {"2 2", 3, false, {}},
        {"1  2", 3, false, {}},
        {"1 ", 3, false, {}},
        {" 1", 3, false, {}},
        {"1,2", 3, false, {}},
        {"-1", 3, false, {}},
        {"99999999999", 3, false, {}},     // more digits than any position
        {"OK", 1, false, {}},
    };
    for (const Case& c : cases) {
        std::vector<size_t> taken{42};
        EXPECT_EQ(decodeclaim(c.text, c.nkeys, &taken), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(taken, c.taken) << "'" << c.text << "'";
        }
    }
}

TEST(Lease, RenewalAnswers) {
    struct Case {
        std::string text;
        size_t nkeys;
        bool ok;
        std::vector<size_t> taken, retaken;
    };
    const Case cases[] = {
        {";", 3, true, {}, {}},                  // every lease kept
        {"2;", 3, true, {1}, {}},                // another process holds the second
        {";1 3", 3, true, {}, {0, 2}},           // Redis had lost two: taken again
        {"1;2 3", 3, true, {0}, {1, 2}},
        {"", 3, false, {}, {}},                  // the claim's answer, not the renewal's
        {"1", 3, false, {}, {}},
        {";;", 3, false, {}, {}},
        {"1;1", 3, false, {}, {}},               // a key is one or the other
        {"4;", 3, false, {}, {}},                // beyond the keys sent
        {";0", 3, false, {}, {}},
        {"2 1;", 3, false, {}, {}},
        {" ;", 3, false, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<size_t> taken{42}, retaken{42};
        EXPECT_EQ(decoderenew(c.text, c.nkeys, &taken, &retaken), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(taken, c.taken) << "'" << c.text << "'";
            EXPECT_EQ(retaken, c.retaken) << "'" << c.text << "'";
        } else {
            EXPECT_TRUE(taken.empty() && retaken.empty()) << "'" << c.text << "'";
        }
    }
}

// The holder's own clock decides: a renewal never brings back a lease that may have run out in Redis.
TEST(Lease, WhatARenewalMakesOfAPid) {
    const Steady until = Steady{} + std::chrono::seconds(100);
    const auto ms = [](int n) { return std::chrono::milliseconds(n); };
    struct Case {
        const char* what;
        bool taken, retaken;
        Steady at;
        Renewed want;
    };
    const Case cases[] = {
        {"kept", false, false, until - ms(1), Renewed::Kept},
        {"kept, the answer late: the clock of the next check decides", false, false, until + ms(1), Renewed::Kept},
        {"another process holds it", true, false, until - ms(1000), Renewed::Lost},
        {"gone while surely valid: Redis lost it, taken again", false, true, until - ms(1), Renewed::Kept},
        {"gone after it may have lapsed: another may have held it meanwhile", false, true, until, Renewed::Lost},
        {"gone long after (a process paused past its lease)", false, true, until + ms(5000), Renewed::Lost},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(renewed(c.taken, c.retaken, c.at, until), c.want) << c.what;
    }
}

TEST(Lease, ValidFromTheSendingAndTheSentinelsWord) {
    const Steady sent = Steady{} + std::chrono::seconds(10);
    const auto ms = [](int n) { return std::chrono::milliseconds(n); };
    // Redis starts the life when the command reaches it, later than it was sent: counted from the sending.
    EXPECT_EQ(leaseuntil(sent, Steady::max()), sent + ms(LEASE_MS));
    // The sentinels last named this master before: nothing beyond what that allows.
    EXPECT_EQ(leaseuntil(sent, sent - ms(400)), sent - ms(400) + ms(LEASE_MS));
    EXPECT_EQ(leaseuntil(sent, sent + ms(400)), sent + ms(LEASE_MS));
    const Steady until = sent + ms(LEASE_MS);
    EXPECT_FALSE(leaselapsed(until, until - ms(LEASE_MARGIN_MS) - ms(1)));
    EXPECT_TRUE(leaselapsed(until, until - ms(LEASE_MARGIN_MS)));
    EXPECT_TRUE(leaselapsed(until, until + ms(5000)));
    EXPECT_TRUE(leaselapsed(Steady{}, sent));  // never taken
}

TEST(Lease, LevelAnswers) {
    struct Case {
        Answer answer;
        std::string text;
        LevelAnswer want;
    };
    const Case cases[] = {
        {Answer::Status, "OK", LevelAnswer::Written},
        {Answer::Text, "gone", LevelAnswer::NoLease},
        {Answer::Text, "taken", LevelAnswer::NotYours},
        {Answer::None, "", LevelAnswer::Unsent},
        {Answer::Error, "NOSCRIPT", LevelAnswer::Unsent},
        {Answer::Text, "OK", LevelAnswer::Unsent},
        {Answer::Text, "taken ", LevelAnswer::Unsent},
        {Answer::Nil, "", LevelAnswer::Unsent},
        {Answer::Number, "", LevelAnswer::Unsent},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(levelanswer(c.answer, c.text), c.want) << c.text;
    }
}

// Before a tick, a player whose lease has run out by this process's clock, or was never taken, is closed with
// 1012 and leaves the game here; one whose lease holds plays on. No view goes out to the first.
TEST(Lease, TheHolderLetsGoBeforeItsLeaseRunsOut) {
    Harness h;
    const TimePoint start = now();
    const Steady at = steadynow();
    const auto ms = [](int n) { return std::chrono::milliseconds(n); };
    struct Case {
        const char* what;
        std::optional<Steady> until;
        bool kept;
    };
    const Case cases[] = {
        {"valid for a while yet", at + ms(LEASE_MARGIN_MS + 500), true},
        {"within the margin", at + ms(LEASE_MARGIN_MS - 1), false},
        {"run out (a pause, Redis away)", at - ms(3000), false},
        {"never taken", std::nullopt, false},
    };
    LeaseBus lease;
    std::vector<std::pair<Harness::Peer, Player*>> players;
    for (size_t i = 0; i < std::size(cases); i++) {
        const uint32_t pid = 65537 + uint32_t(i);
        Player& player = joined(h.sest, pid);
        const Harness::Peer p = h.connect();
        upgraded(p.conn(h.sest), player);
        place(h.sest, player, *h.sest.campaign[0], {1500, 1500});
        if (cases[i].until) lease.valid[pid] = *cases[i].until;
        players.emplace_back(p, &player);
    }
    testing::internal::CaptureStdout();
    leasebeforetick(h.sest, lease, start);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "World: no lease renewal answered in time for 3 players; closed them here (1012) so they come back "
              "where the world can hold them (logged once a minute)\n");
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& [p, player] = players[i];
        EXPECT_EQ(player->connst != nullptr, cases[i].kept) << cases[i].what;
        EXPECT_EQ(h.sest.campaign[0]->players.count(player->pid), cases[i].kept ? 1u : 0u) << cases[i].what;
        EXPECT_EQ(h.received(p), cases[i].kept ? "" : std::string("\x88\x02\x03\xf4", 4)) << cases[i].what;
    }
    EXPECT_EQ(h.sest.counters.sentaway, 3u);
    // Once a minute: the next ones go without a line.
    Player& late = joined(h.sest, 70000);
    const Harness::Peer p = h.connect();
    upgraded(p.conn(h.sest), late);
    testing::internal::CaptureStdout();
    leasebeforetick(h.sest, lease, start + ms(100));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(late.connst, nullptr);
    // Once the stop has released every lease it closes the players itself.
    lease.released = true;
    Player& last = joined(h.sest, 70001);
    const Harness::Peer q = h.connect();
    upgraded(q.conn(h.sest), last);
    leasebeforetick(h.sest, lease, start + ms(200));
    EXPECT_NE(last.connst, nullptr);
}
