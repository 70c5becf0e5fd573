// The other processes of a world in this one's views and counts: their players shown exactly as members of
// the room would be (the same bytes), their sets forgotten after REMOTE_EXPIRY_TICKS of silence, a mark
// shown in one tick, and /stats counting the world.
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "builders.h"
#include "cell.h"
#include "harness.h"
#include "presence.h"
#include "remote.h"
#include "roomcopy.h"
#include "tick.h"

namespace {

const TimePoint T0{std::chrono::seconds(1700000000)};
constexpr uint64_t SELF = 1, OTHER = 2, THIRD = 3, CAMPAIGN = 77;

// A world table for the harness's campaign that follows every level.
struct World {
    Remote remote;
    explicit World(Harness& h) {
        initremote(remote, h.sest, "w", SELF, CAMPAIGN);
        remote.following.assign(remote.following.size(), true);
        h.sest.remote = &remote;
        h.sest.home = Home::World;
    }
};

bool take(World& w, uint64_t process, uint8_t level, std::vector<PresenceRecord> records, TimePoint at,
          uint32_t online = 0) {
    return takepresence(w.remote, Presence{level, online, process, CAMPAIGN, std::move(records)}, at);
}

// A tick with dt 0 at `at`: nobody moves.
void stilltick(Harness& h, TimePoint at) {
    h.sest.dispatch_start = at;
    runtick(h.sest, at);
}

// The last view message of a client end, without its frame header.
std::string lastview(Harness& h, const Harness::Peer& p) {
    const std::string bytes = h.received(p);
    size_t at = 0, start = 0, n = 0;
    while (at < bytes.size()) {
        const size_t len = uint8_t(bytes[at + 1]) == 126 ? (size_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]))
                                                         : uint8_t(bytes[at + 1]);
        start = at + (uint8_t(bytes[at + 1]) == 126 ? 4 : 2);
        n = len;
        at = start + len;
    }
    return bytes.substr(start, n);
}

}  // namespace

// The receivers' messages with some of the room's players held by another process equal, byte for byte,
// their messages with all of them members here: the same records, the same reach, merged in pid order.
TEST(Remote, OthersPlayersShowExactlyAsMembers) {
    std::mt19937 rng(5);
    for (const size_t level : {size_t(0), size_t(6)}) {  // a small room, scanned whole, and a large one, by cells
        for (int round = 0; round < 6; round++) {
            Harness h;
            World w(h);
            Room& room = *h.sest.campaign[level];
            const int32_t span = int32_t(room.rwidth) * 1000;
            std::uniform_int_distribution<int32_t> pos(0, span - 1), near(-6000, 6000);
            std::uniform_int_distribution<uint32_t> pid(1, 3000);
            // Receivers here, crowded around one point so that most see most: never at (0, 0), where the tick
            // would spawn them, nor in the exit cell, which would send them back or on.
            const Vec centre{pos(rng), pos(rng)};
            const auto around = [&] {
                for (;;) {
                    const Vec at{std::clamp(centre.x + near(rng), 1, span - 1), std::clamp(centre.y + near(rng), 1, span - 1)};
                    if (!(room.rmaze[size_t(at.y / 1000) * room.rwidth + size_t(at.x / 1000)] & CELL_EXIT)) return at;
                }
            };
            std::vector<Harness::Peer> receivers;
            std::vector<uint32_t> local;
            for (int i = 0; i < 12; i++) {
                const uint32_t id = pid(rng);
                if (h.sest.players.count(id)) continue;
                receivers.push_back(h.play(id, room, around(), {SPEED, 0}));
                h.sest.players[id].looped = i % 3 == 0;
                local.push_back(id);
            }
            // Two other processes' players, one of them with a pid that is also one of ours (ours shows).
            std::vector<PresenceRecord> a, b;
            for (uint32_t id = 1; id <= 3000; id += 1 + rng() % 97) {
                if (h.sest.players.count(id)) continue;
                const Vec at = rng() % 4 ? around() : Vec{0, 0};  // some waiting at the corner
                (rng() % 2 ? a : b).push_back({id, at, {int32_t(rng() % 3) * SPEED - SPEED, 0}, uint8_t(rng() % 4)});
            }
            b.insert(std::upper_bound(b.begin(), b.end(), local[0], [](uint32_t x, const PresenceRecord& r) { return x < r.pid; }),
                     {local[0], {0, 0}, {}, 0});
            ASSERT_TRUE(take(w, OTHER, uint8_t(level), a, T0));
            ASSERT_TRUE(take(w, THIRD, uint8_t(level), b, T0));
            refreshremote(h.sest, w.remote, T0);
            ASSERT_EQ(room.remote.size(), a.size() + b.size());

            stilltick(h, T0);
            std::vector<std::string> merged;
            for (const auto& p : receivers) merged.push_back(lastview(h, p));

            // The same players as members here (not connected: seen, never moved), and nothing remote.
            room.remote.clear();
            for (const auto& set : {a, b}) {
                for (const PresenceRecord& r : set) {
                    if (h.sest.players.count(r.pid)) continue;
                    Player& q = joined(h.sest, r.pid);
                    place(h.sest, q, room, r.pos);
                    q.vel = r.vel;
                    q.looped = r.flags & PRESENCE_LOOPED;
                    q.marking = r.flags & PRESENCE_MARKING;
                }
            }
            stilltick(h, T0);
            for (size_t i = 0; i < receivers.size(); i++) {
                EXPECT_EQ(merged[i], lastview(h, receivers[i])) << "level " << level + 1 << " round " << round;
            }
        }
    }
}

// A copy of a room kept from before a refresh that remade the level's remote players is built again at its
// next use, even within one tick: it shows the new ones and reads nothing of the records the refresh replaced.
TEST(Remote, ARefreshMakesTheRoomCopyStale) {
    Harness h;
    World w(h);
    Room& room = *h.sest.campaign[0];
    [[maybe_unused]] const auto peer = h.play(10, room, {1500, 1500});
    const Player& me = h.sest.players.at(10);
    ASSERT_TRUE(take(w, OTHER, 0, {{20, {1600, 1500}, {}, 0}}, T0));
    refreshremote(h.sest, w.remote, T0);
    RoomCopies& copies = roomcopies();
    copies.newtick();
    size_t self;
    ASSERT_EQ(copies.current(room, me, &self).pids, (std::vector<uint32_t>{10, 20}));

    const TimePoint later = T0 + std::chrono::milliseconds(50);
    ASSERT_TRUE(take(w, OTHER, 0, {{5, {1400, 1500}, {}, 0}, {30, {1700, 1500}, {}, 0}}, later));
    refreshremote(h.sest, w.remote, later);
    const RoomCopy& copy = copies.current(room, me, &self);
    EXPECT_EQ(copy.pids, (std::vector<uint32_t>{5, 10, 30}));
    EXPECT_EQ(self, 1u);
    ASSERT_EQ(copy.players.size(), 3u);
    EXPECT_EQ(copy.players[2]->pos, (Vec{1700, 1500}));
    copies.newtick();  // no copy outlives this test's room
}

TEST(Remote, SilentProcessesExpireAndCountsFollow) {
    Harness h;
    World w(h);
    Room& room = *h.sest.campaign[0];
    ASSERT_TRUE(take(w, OTHER, PRESENCE_BEAT, {}, T0, 5));
    ASSERT_TRUE(take(w, OTHER, 0, {{10, {1500, 1500}, {}, 0}, {11, {2500, 1500}, {}, 0}}, T0));
    ASSERT_TRUE(take(w, THIRD, PRESENCE_BEAT, {}, T0 + std::chrono::milliseconds(200), 2));
    ASSERT_TRUE(take(w, THIRD, 0, {{12, {3500, 1500}, {}, 0}}, T0 + std::chrono::milliseconds(200)));
    const auto pids = [&room] {
        std::vector<uint32_t> out;
        for (const Player& q : room.remote) out.push_back(q.pid);
        return out;
    };
    refreshremote(h.sest, w.remote, T0 + std::chrono::milliseconds(300));  // three ticks: still there
    EXPECT_EQ(pids(), (std::vector<uint32_t>{10, 11, 12}));
    EXPECT_EQ(remoteonline(w.remote), 7u);
    refreshremote(h.sest, w.remote, T0 + std::chrono::milliseconds(301));  // past them: the first is gone
    EXPECT_EQ(pids(), (std::vector<uint32_t>{12}));
    EXPECT_EQ(remoteonline(w.remote), 2u);
    // A level's empty message clears the sender's players there at once.
    ASSERT_TRUE(take(w, THIRD, 0, {}, T0 + std::chrono::milliseconds(350)));
    refreshremote(h.sest, w.remote, T0 + std::chrono::milliseconds(350));
    EXPECT_TRUE(room.remote.empty());

    // Not for this process: its own echo, another campaign (both refused); a level it does not follow (taken
    // and passed over).
    EXPECT_FALSE(take(w, SELF, 0, {{20, {1, 1}, {}, 0}}, T0));
    EXPECT_FALSE(takepresence(w.remote, Presence{0, 0, OTHER, CAMPAIGN + 1, {{21, {1, 1}, {}, 0}}}, T0));
    w.remote.following[0] = false;
    EXPECT_TRUE(take(w, OTHER, 0, {{22, {1, 1}, {}, 0}}, T0 + std::chrono::milliseconds(400)));
    refreshremote(h.sest, w.remote, T0 + std::chrono::milliseconds(400));
    EXPECT_TRUE(room.remote.empty());
}

// What comes on the subscriptions: taken when whole and on its own channel, counted as dropped otherwise;
// this process's own beat tells the link works and is not taken.
TEST(Remote, MessagesFromTheBusAreCheckedAndCounted) {
    Harness h;
    World w(h);
    const auto bytes = [](uint8_t level, uint64_t process, uint64_t campaign, std::vector<PresenceRecord> records) {
        std::string out;
        encodepresence(Presence{level, 4, process, campaign, std::move(records)}, &out);
        return out;
    };
    const std::string level1 = bytes(0, OTHER, CAMPAIGN, {{10, {1500, 1500}, {}, 0}});
    Counters c;
    EXPECT_FALSE(receivemessage(w.remote, c, "w:level:1", level1, T0));
    EXPECT_FALSE(receivemessage(w.remote, c, "w:processes", bytes(PRESENCE_BEAT, OTHER, CAMPAIGN, {}), T0));
    EXPECT_EQ(c.worlddropped, 0u);
    EXPECT_TRUE(receivemessage(w.remote, c, "w:processes", bytes(PRESENCE_BEAT, SELF, CAMPAIGN, {}), T0));
    EXPECT_FALSE(receivemessage(w.remote, c, "w:level:1", bytes(0, SELF, CAMPAIGN, {}), T0));
    EXPECT_EQ(c.worlddropped, 0u);
    const std::pair<const char*, std::string> dropped[] = {
        {"w:level:2", level1},                                                // another level's channel
        {"w:processes", level1},                                              // a level's message as a beat
        {"w:level:1", level1.substr(0, level1.size() - 1)},                   // cut short
        {"w:level:1", bytes(0, THIRD, CAMPAIGN + 1, {{11, {1, 1}, {}, 0}})},  // another campaign
    };
    for (const auto& [channel, payload] : dropped) EXPECT_FALSE(receivemessage(w.remote, c, channel, payload, T0));
    EXPECT_EQ(c.worlddropped, 4u);
    EXPECT_EQ(c.worldreceived, 8u);
    refreshremote(h.sest, w.remote, T0);
    ASSERT_EQ(h.sest.campaign[0]->remote.size(), 1u);
    EXPECT_EQ(h.sest.campaign[0]->remote[0].pid, 10u);
    EXPECT_EQ(remoteonline(w.remote), 4u);
}

// A sender's players in one level are taken up to REMOTE_SENDER_CAP; a message with more is refused whole
// and counted as dropped, and what the sender had there before stays until it expires.
TEST(Remote, ASendersPlayersPerLevelAreCapped) {
    Harness h;
    World w(h);
    const auto crowd = [](size_t n) {
        std::vector<PresenceRecord> out;
        for (uint32_t i = 1; i <= n; i++) out.push_back({i, {int32_t(i % 10000), 1}, {}, 0});
        return out;
    };
    std::string bytes;
    Counters c;
    ASSERT_TRUE(encodepresence(Presence{0, 0, OTHER, CAMPAIGN, crowd(REMOTE_SENDER_CAP)}, &bytes));
    EXPECT_FALSE(receivemessage(w.remote, c, "w:level:1", bytes, T0));
    ASSERT_TRUE(encodepresence(Presence{0, 0, OTHER, CAMPAIGN, crowd(REMOTE_SENDER_CAP + 1)}, &bytes));
    EXPECT_FALSE(receivemessage(w.remote, c, "w:level:1", bytes, T0));
    EXPECT_EQ(c.worlddropped, 1u);
    refreshremote(h.sest, w.remote, T0);
    EXPECT_EQ(h.sest.campaign[0]->remote.size(), REMOTE_SENDER_CAP);
    // Another sender's are its own count.
    ASSERT_TRUE(encodepresence(Presence{0, 0, THIRD, CAMPAIGN, crowd(REMOTE_SENDER_CAP)}, &bytes));
    EXPECT_FALSE(receivemessage(w.remote, c, "w:level:1", bytes, T0));
    EXPECT_EQ(c.worlddropped, 1u);
}

// Forged messages that pass every check, from many senders at once, cost a bounded share: at most
// REMOTE_LEVEL_SENDERS senders and REMOTE_LEVEL_RECORDS records a level, REMOTE_PEERS processes, and beats
// that say no more than a process can hold. Those beyond are dropped and counted; the senders already taken
// keep their place, and one that shrinks or leaves makes room.
TEST(Remote, WhatOthersSendIsCappedInTotal) {
    Harness h;
    World w(h);
    Counters c;
    std::string bytes;
    const auto crowd = [](uint32_t first, size_t n) {
        std::vector<PresenceRecord> out;
        for (uint32_t i = 0; i < n; i++) out.push_back({first + i, {int32_t(1 + i % 9000), 1}, {}, 0});
        return out;
    };
    const auto send = [&](uint64_t process, uint8_t level, std::vector<PresenceRecord> recs, uint32_t online = 0) {
        const uint64_t before = c.worlddropped;
        const bool beat = level == PRESENCE_BEAT;
        EXPECT_TRUE(encodepresence(Presence{level, online, process, CAMPAIGN, std::move(recs)}, &bytes));
        receivemessage(w.remote, c, beat ? "w:processes" : "w:level:" + std::to_string(level + 1), bytes, T0);
        return c.worlddropped == before;  // taken
    };
    // Records: four full senders fill level 1; a fifth finds no room, a small one neither.
    const size_t per = REMOTE_SENDER_CAP;
    for (uint64_t p = 0; p < REMOTE_LEVEL_RECORDS / per; p++) EXPECT_TRUE(send(100 + p, 0, crowd(uint32_t(p * per + 1), per)));
    EXPECT_FALSE(send(200, 0, crowd(1000000, per)));
    EXPECT_FALSE(send(201, 0, crowd(2000000, 1)));
    // A sender already there may send as many again, not more.
    EXPECT_TRUE(send(100, 0, crowd(1, per)));
    EXPECT_FALSE(send(100, 0, crowd(1, per + 1)));
    // It shrinks: room for the small one.
    EXPECT_TRUE(send(100, 0, crowd(1, per - 1)));
    EXPECT_TRUE(send(201, 0, crowd(2000000, 1)));
    refreshremote(h.sest, w.remote, T0);
    EXPECT_EQ(h.sest.campaign[0]->remote.size(), REMOTE_LEVEL_RECORDS);
    // Senders: level 2 takes REMOTE_LEVEL_SENDERS of one player each, not one more.
    for (uint64_t p = 0; p < REMOTE_LEVEL_SENDERS; p++) EXPECT_TRUE(send(1000 + p, 1, crowd(uint32_t(p + 1), 1)));
    EXPECT_FALSE(send(5000, 1, crowd(9999, 1)));
    EXPECT_TRUE(send(1000, 1, crowd(1, 1)));  // one of them again
    // Processes: beats of REMOTE_PEERS, then no new one; a beat saying more than a process can hold is refused.
    for (uint64_t p = 0; p < REMOTE_PEERS; p++) EXPECT_TRUE(send(10000 + p, PRESENCE_BEAT, {}, 5));
    EXPECT_FALSE(send(90000, PRESENCE_BEAT, {}, 5));
    EXPECT_TRUE(send(10000, PRESENCE_BEAT, {}, REMOTE_ONLINE));
    EXPECT_FALSE(send(10001, PRESENCE_BEAT, {}, REMOTE_ONLINE + 1));
    EXPECT_FALSE(send(10002, PRESENCE_BEAT, {}, 4294967295u));
    EXPECT_EQ(remoteonline(w.remote), uint64_t(REMOTE_PEERS - 1) * 5 + REMOTE_ONLINE);
    // The silent ones expire, and make room.
    refreshremote(h.sest, w.remote, T0 + std::chrono::seconds(1));
    EXPECT_TRUE(send(90000, PRESENCE_BEAT, {}, 5));
    EXPECT_TRUE(send(200, 0, crowd(1000000, per)));
}

// A mark shows in one tick: the tick after the message that carried it, and not again while no newer
// message comes; a mark in a message replaced before any tick showed it goes on with the newer one.
TEST(Remote, MarkShowsInOneTick) {
    Harness h;
    World w(h);
    Room& room = *h.sest.campaign[0];
    const auto flags = [&room] { return room.remote.empty() ? -1 : int(room.remote[0].looped) + 2 * room.remote[0].marking; };
    const auto tick = [](int k) { return T0 + std::chrono::milliseconds(100 * k); };

    take(w, OTHER, 0, {{10, {1500, 1500}, {}, 1 | PRESENCE_MARKING}}, tick(0));
    refreshremote(h.sest, w.remote, tick(0));
    EXPECT_EQ(flags(), 3);
    refreshremote(h.sest, w.remote, tick(1));
    EXPECT_EQ(flags(), 1);

    take(w, OTHER, 0, {{10, {1500, 1500}, {}, PRESENCE_MARKING}}, tick(2));
    take(w, OTHER, 0, {{9, {1, 1}, {}, 0}, {10, {1600, 1500}, {}, 0}}, tick(2));
    refreshremote(h.sest, w.remote, tick(2));
    ASSERT_EQ(room.remote.size(), 2u);
    EXPECT_FALSE(room.remote[0].marking);
    EXPECT_TRUE(room.remote[1].marking);
    EXPECT_EQ(room.remote[1].pos.x, 1600);
    refreshremote(h.sest, w.remote, tick(3));
    EXPECT_FALSE(room.remote[1].marking);
}

TEST(Remote, StatsCountTheWorld) {
    Harness h;
    Harness::Peer a = h.connect(), b = h.connect();
    (void)a;
    h.sest.nvisitors = 4;
    const auto stats = [&h, &b] {
        h.feed(b, "GET /stats HTTP/1.1\r\n\r\n");
        const std::string reply = h.received(b);
        return reply.substr(reply.find("\r\n\r\n") + 4);
    };
    EXPECT_EQ(stats(), R"({"nrooms":7,"nonline":1,"nvisitors":4})");

    World w(h);
    Harness::Peer c = h.connect();
    take(w, OTHER, PRESENCE_BEAT, {}, T0, 5);
    take(w, THIRD, PRESENCE_BEAT, {}, T0, 3);
    w.remote.visitors = 20;  // the world's counter, of which this process's first 3 are a part
    w.remote.pushed = 3;
    h.feed(c, "GET /stats HTTP/1.1\r\n\r\n");
    const std::string reply = h.received(c);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), R"({"nrooms":7,"nonline":9,"nvisitors":21})");
}
