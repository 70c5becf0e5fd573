// The tick: measured step, spawning, movement within the walls, the exit cell and the output cap.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "cell.h"
#include "tick.h"
#include "view.h"
#include "rules.h"

namespace {

using std::chrono::nanoseconds;

const TimePoint T0{std::chrono::seconds(1700000000)};

// One tick that starts `ns` nanoseconds after the previous one.
void tickafter(Harness& h, int64_t ns) {
    h.sest.dispatch_start = T0;
    runtick(h.sest, T0 + nanoseconds(ns));
}

constexpr int64_t MS = 1000000;

// Closes the passage on side dir of cell (col, row) and the matching one of its neighbour.
struct Cut {
    uint32_t col, row;
    uint8_t dir;
};
void cut(Room& room, Cut c) {
    const uint32_t w = room.rwidth;
    room.rmaze[c.row * w + c.col] &= uint8_t(~c.dir);
    switch (c.dir) {
    case CELL_UP: room.rmaze[(c.row + 1) * w + c.col] &= uint8_t(~CELL_DOWN); break;
    case CELL_DOWN: room.rmaze[(c.row - 1) * w + c.col] &= uint8_t(~CELL_UP); break;
    case CELL_RIGHT: room.rmaze[c.row * w + c.col + 1] &= uint8_t(~CELL_LEFT); break;
    case CELL_LEFT: room.rmaze[c.row * w + c.col - 1] &= uint8_t(~CELL_RIGHT); break;
    }
}

std::string windowof(const Room& room, int32_t cx, int32_t cy) {
    std::string w;
    for (int32_t row = cy - 3; row <= cy + 3; row++)
        for (int32_t col = cx - 3; col <= cx + 3; col++) {
            const bool inside = col >= 0 && row >= 0 && col < int32_t(room.rwidth) && row < int32_t(room.rwidth);
            w += inside ? char(room.rmaze[size_t(row) * room.rwidth + size_t(col)] + 32) : ' ';
        }
    return w;
}

struct MoveCase {
    const char* name;
    Vec pos, vel;
    int64_t ns;  // time since the previous tick's start
    std::vector<Cut> cuts;
    Vec expect;
};

// A 6x6 room with every passage open unless cut; W is 6000.
const MoveCase MOVE_CASES[] = {
    {"right 0.1 s", {1000, 1500}, {2500, 0}, 100 * MS, {}, {1250, 1500}},
    {"right 0.101 s truncates", {1000, 1500}, {2500, 0}, 101 * MS, {}, {1252, 1500}},
    {"left 0.1 s into the next cell", {1000, 1500}, {-2500, 0}, 100 * MS, {}, {750, 1500}},
    {"left 0.101 s truncates", {1000, 1500}, {-2500, 0}, 101 * MS, {}, {747, 1500}},
    {"up 0.1 s", {1500, 1000}, {0, 2500}, 100 * MS, {}, {1500, 1250}},
    {"up 0.101 s", {1500, 1000}, {0, 2500}, 101 * MS, {}, {1500, 1252}},
    {"down 0.1 s", {1500, 1000}, {0, -2500}, 100 * MS, {}, {1500, 750}},
    {"down 0.101 s", {1500, 1000}, {0, -2500}, 101 * MS, {}, {1500, 747}},
    {"step is whole milliseconds", {1000, 1500}, {2500, 0}, 101 * MS + 999999, {}, {1252, 1500}},
    {"negative step moves backwards", {1500, 1500}, {2500, 0}, -100 * MS, {}, {1250, 1500}},
    {"negative step truncates toward zero", {1500, 1500}, {2500, 0}, -100 * MS - 999999, {}, {1250, 1500}},
    {"still player stays", {1500, 1500}, {0, 0}, 100 * MS, {}, {1500, 1500}},
    {"left border stops both axes", {200, 1500}, {-2500, 2500}, 100 * MS, {}, {200, 1500}},
    {"candidate exactly 0 is outside", {250, 1500}, {-2500, 2500}, 100 * MS, {}, {250, 1500}},
    {"top border stops both axes", {1500, 5900}, {2500, 2500}, 100 * MS, {}, {1500, 5900}},
    {"candidate exactly W is outside", {1500, 5750}, {-2500, 2500}, 100 * MS, {}, {1500, 5750}},
    {"bottom border", {1500, 100}, {2500, -2500}, 100 * MS, {}, {1500, 100}},
    {"right border", {5800, 1500}, {2500, -2500}, 100 * MS, {}, {5800, 1500}},
    {"wall on the right: slides up", {1900, 1500}, {2500, 2500}, 100 * MS, {{1, 1, CELL_RIGHT}}, {1900, 1750}},
    {"wall above: slides right", {1500, 1900}, {2500, 2500}, 100 * MS, {{1, 1, CELL_UP}}, {1750, 1900}},
    {"wall on the left", {1100, 1500}, {-2500, 0}, 100 * MS, {{1, 1, CELL_LEFT}}, {1100, 1500}},
    {"wall below", {1500, 1100}, {0, -2500}, 100 * MS, {{1, 1, CELL_DOWN}}, {1500, 1100}},
    {"across a corner of open cells", {1900, 1900}, {2500, 2500}, 100 * MS, {}, {1900, 1900}},
    {"several cells: only the facing passage counts", {500, 1500}, {2500, 0}, 1000 * MS, {{1, 1, CELL_RIGHT}},
     {3000, 1500}},
    {"several cells: facing passage closed", {500, 1500}, {2500, 0}, 1000 * MS, {{3, 1, CELL_LEFT}}, {500, 1500}},
    {"ends exactly at the origin", {253, 253}, {-2500, -2500}, 101 * MS, {}, {0, 0}},
};

}  // namespace

TEST(Tick, MovementTable) {
    for (const MoveCase& c : MOVE_CASES) {
        SCOPED_TRACE(c.name);
        Harness h(false);
        Room& room = h.openroom(7, 6);
        for (const Cut& k : c.cuts) cut(room, k);
        h.play(42, room, c.pos, c.vel);
        tickafter(h, c.ns);
        const Player& player = h.sest.players[42];
        EXPECT_EQ(player.pos.x, c.expect.x);
        EXPECT_EQ(player.pos.y, c.expect.y);
        EXPECT_EQ(player.vel, c.vel);
        EXPECT_EQ(player.initpos, c.pos);
    }
}

TEST(Tick, PlayerEndingAtOriginIsSpawnedAnewNextTick) {
    Harness h(false);
    Room& room = h.openroom(7, 6);
    h.play(42, room, {253, 253}, {-2500, -2500});
    Player& player = h.sest.players[42];
    tickafter(h, 101 * MS);
    ASSERT_EQ(player.pos, (Vec{0, 0}));
    tickafter(h, 100 * MS);  // a spawn, not a move
    EXPECT_NE(player.pos.x, 0);
    EXPECT_NE(player.pos.y, 0);
    EXPECT_EQ(player.initpos, player.pos);
    EXPECT_NE(player.initpos, (Vec{253, 253}));
    EXPECT_EQ(player.vel, (Vec{-2500, -2500}));
}

TEST(Spawn, NeverAtCoordinateZero) {
    Harness h(false);
    Room& room = h.openroom(7, 1);  // draws from 1 to 999: a 0 would show quickly
    Player player;
    for (int i = 0; i < 5000; i++) {
        spawn(player, room);
        ASSERT_GE(player.pos.x, 1);
        ASSERT_GE(player.pos.y, 1);
        ASSERT_LE(player.pos.x, 999);
        ASSERT_LE(player.pos.y, 999);
        ASSERT_EQ(player.initpos, player.pos);
    }
}

TEST(Spawn, AvoidsTheExitCell) {
    Harness h(false);
    Room& room = h.openroom(7, 2);
    room.rmaze[0] |= CELL_EXIT;  // a quarter of the room
    mtwister.seed(20240601);
    Player player;
    for (int i = 0; i < 400; i++) {
        spawn(player, room);
        ASSERT_FALSE(player.pos.x < 1000 && player.pos.y < 1000) << player.pos.x << "," << player.pos.y;
    }
}

TEST(Spawn, TenDrawsInTheExitCellKeepTheTenth) {
    Harness h(false);
    Room& room = h.openroom(7, 1);
    room.rmaze[0] |= CELL_EXIT;
    std::mt19937 expected = mtwister;
    std::uniform_int_distribution<uint32_t> dist(1, 999);
    Vec last;
    for (int k = 0; k < 10; k++) {
        last.x = int32_t(dist(expected));  // x first, then y
        last.y = int32_t(dist(expected));
    }
    Player player;
    spawn(player, room);
    EXPECT_EQ(player.pos, last);
    EXPECT_EQ(player.initpos, last);
    EXPECT_TRUE(mtwister == expected) << "exactly ten tries of two draws";
}

namespace {

// What one tick does to the players that walk into the exit cell, and what it sends them.
struct ExitTick {
    enum Sent { View, Bytes, Gone } sent;
    std::string bytes{};                   // Bytes: exactly what arrives ("" for nothing)
    std::optional<std::string> records{};  // View: what follows the window, which is centred on the exit cell;
                                           // unset when the own record is at a drawn spawn point
    bool looped = false;
    bool waiting = false;
    std::optional<Vec> pos{};  // unset: at its spawn point, wherever that was drawn
    Vec vel{};
    int level = 0;  // campaign index of the room it is in afterwards; -1: in none, its connection gone
};

struct ExitCase {
    const char* name;
    uint32_t width;                 // of room 7, every passage open
    uint32_t exitcol, exitrow;      // the exit cell of room 7
    bool last;                      // room 7 is the campaign's last; else a 3 x 3 room 8 follows it
    Vec pos, vel;                   // of the players walking in
    std::optional<Vec> start = {};  // their spawn point, when not where they stand
    bool looped = false;            // they have been in the exit cell once
    int walkers = 1;                // connected players walking in, first in the walk's order
    bool stayer = false;            // a connected player after them in the walk, still, away from the exit
    bool bystander = false;         // a room member without a connection, at (5900, 5900)
    std::vector<ExitTick> ticks;
};

const ExitCase EXIT_CASES[] = {
    {.name = "spawned in the exit cell: the first visit, then the second",
     .width = 1, .exitcol = 0, .exitrow = 0, .last = false, .pos = {0, 0}, .vel = {2500, 0},
     .ticks = {{.sent = ExitTick::View, .looped = true, .vel = {0, 0}},
               {.sent = ExitTick::Bytes, .bytes = "\x81\x01w", .waiting = true, .pos = Vec{0, 0}, .level = 1}}},
    // Seen from the start point (dx 1400, dy 1400), out of reach from the exit (dy 4400).
    {.name = "first visit: back to the start and stopped, the window still on the exit",
     .width = 6, .exitcol = 2, .exitrow = 1, .last = true, .pos = {1900, 1500}, .vel = {2500, 2500},
     .start = Vec{4500, 4500}, .bystander = true,
     .ticks = {{.sent = ExitTick::View, .records = "3500,3500,0,0,0,42,1;4900,4900,0,0,0,43,0;", .looped = true,
                .pos = Vec{4500, 4500}, .vel = {0, 0}}}},
    {.name = "second visit: only w, then waiting in the next room without messages",
     .width = 6, .exitcol = 2, .exitrow = 1, .last = false, .pos = {1900, 1500}, .vel = {2500, 0}, .looped = true,
     .ticks = {{.sent = ExitTick::Bytes, .bytes = "\x81\x01\x77", .waiting = true, .pos = Vec{0, 0},
                .vel = {2500, 0}, .level = 1},
               {.sent = ExitTick::Bytes, .bytes = "", .waiting = true, .pos = Vec{0, 0}, .vel = {2500, 0},
                .level = 1}}},
    // Two in a row end the campaign in one walk, which erases their records under it; the third plays on.
    {.name = "after the last room the w goes out, then the connection, and the walk goes on",
     .width = 6, .exitcol = 2, .exitrow = 1, .last = true, .pos = {1900, 1500}, .vel = {2500, 0}, .looped = true,
     .walkers = 2, .stayer = true,
     .ticks = {{.sent = ExitTick::Gone, .waiting = true, .pos = Vec{2150, 1500}, .vel = {2500, 0}, .level = -1}}},
};

}  // namespace

TEST(Exit, ExitCellTable) {
    auto check = [](const ExitCase& c) {
        SCOPED_TRACE(c.name);
        Harness h(false);
        Room& room = h.openroom(7, c.width);
        room.rmaze[c.exitrow * c.width + c.exitcol] |= CELL_EXIT;
        h.sest.campaign = {&room};
        if (!c.last) h.sest.campaign.push_back(&h.openroom(8, 3));
        if (c.bystander) place(h.sest, joined(h.sest, 43), room, {5900, 5900});

        // Roles go by the walk's order, which is that of the connection keys.
        std::vector<Harness::Peer> peers;
        for (int i = 0; i < c.walkers + int(c.stayer); i++)
            peers.push_back(h.play(uint32_t(42 + 10 * i), room, {4500, 4500}));
        std::sort(peers.begin(), peers.end(), [](auto& a, auto& b) { return connkey(a.bev) < connkey(b.bev); });
        std::vector<std::pair<Harness::Peer, uint32_t>> walkers;
        for (int i = 0; i < c.walkers; i++) {
            const uint32_t pid = peers[size_t(i)].conn(h.sest).cpid;
            Player& player = h.sest.players[pid];
            player.pos = c.pos;
            player.initpos = c.start.value_or(c.pos);
            player.vel = c.vel;
            player.looped = c.looped;
            walkers.emplace_back(peers[size_t(i)], pid);
        }

        for (size_t t = 0; t < c.ticks.size(); t++) {
            SCOPED_TRACE("tick " + std::to_string(t + 1));
            const ExitTick& e = c.ticks[t];
            tickafter(h, 100 * MS);
            for (const auto& [peer, pid] : walkers) {
                const Player& player = h.sest.players[pid];
                const bool open = h.sest.connst.count(connkey(peer.bev)) != 0;
                switch (e.sent) {
                case ExitTick::View: {
                    auto frames = splitframes(h.received(peer));
                    ASSERT_EQ(frames.size(), 1u);
                    EXPECT_EQ(frames[0].first, 0x81);
                    EXPECT_EQ(frames[0].second.substr(0, 49),
                              windowof(room, int32_t(c.exitcol), int32_t(c.exitrow)));
                    if (e.records) {
                        EXPECT_EQ(frames[0].second.substr(49), *e.records);
                    }
                    break;
                }
                case ExitTick::Bytes: EXPECT_EQ(h.received(peer), e.bytes); break;
                case ExitTick::Gone:
                    // Let go in the tick, closed once the "w" is out.
                    EXPECT_EQ(h.received(peer), "\x81\x01w");
                    EXPECT_EQ(h.sest.connst.count(connkey(peer.bev)), 0u);
                    break;
                }
                EXPECT_EQ(player.looped, e.looped);
                EXPECT_EQ(player.waiting, e.waiting);
                if (e.pos) {
                    EXPECT_EQ(player.pos, *e.pos);
                } else {
                    EXPECT_NE(player.pos, (Vec{0, 0}));
                    EXPECT_EQ(player.pos, player.initpos);
                }
                EXPECT_EQ(player.vel, e.vel);
                if (e.level < 0) {
                    EXPECT_EQ(player.xp, 0u);
                    EXPECT_EQ(player.prid, 0u);
                    EXPECT_EQ(player.connst, nullptr);
                } else {
                    EXPECT_TRUE(open);
                    EXPECT_EQ(player.xp, uint32_t(e.level));
                    EXPECT_EQ(player.prid, h.sest.campaign[size_t(e.level)]->rid);
                }
                for (size_t level = 0; level < h.sest.campaign.size(); level++)
                    EXPECT_EQ(h.sest.campaign[level]->players.count(pid), size_t(int(level) == e.level)) << level;
            }
            if (c.stayer) {
                const Harness::Peer& stayer = peers.back();
                const uint32_t pid = stayer.conn(h.sest).cpid;
                ASSERT_EQ(h.sest.connst.count(connkey(stayer.bev)), 1u);
                auto frames = splitframes(h.received(stayer));
                ASSERT_EQ(frames.size(), 1u);
                EXPECT_EQ(frames[0].second.substr(49), "3500,3500,0,0,0," + std::to_string(pid) + ",0;");
            }
        }
    };
    for (const ExitCase& c : EXIT_CASES) check(c);
}

// The campaign's end over a real socket, with the log: the player is let go in the tick, and the connection
// stays only until the "w" is out, so the client reads it and then the end of the stream.
TEST(Exit, AfterTheLastRoomTheWReachesTheClientThenTheStreamEnds) {
    Harness h(false);
    Room& first = h.openroom(6, 3);
    Room& last = h.openroom(7, 6);
    last.rmaze[1 * 6 + 2] |= CELL_EXIT;
    h.sest.campaign = {&first, &last};
    Harness::Peer p = h.play(42, last, {1900, 1500}, {2500, 0});
    Player& player = h.sest.players[42];
    player.xp = 1;
    player.looped = true;

    testing::internal::CaptureStdout();
    tickafter(h, 100 * MS);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Levelup ??\n");
    EXPECT_EQ(player.xp, 0u);
    EXPECT_EQ(player.prid, 0u);
    EXPECT_EQ(player.connst, nullptr);
    EXPECT_TRUE(last.players.empty());
    EXPECT_TRUE(first.players.empty());
    ASSERT_EQ(h.sest.connst.count(connkey(p.bev)), 1u);
    EXPECT_EQ(p.conn(h.sest).connf, Connf::DISCONNECTING);
    EXPECT_EQ(p.conn(h.sest).cpid, 0u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(h.received(p), "\x81\x01w");
    char byte;
    EXPECT_EQ(::read(p.fd, &byte, 1), 0) << "end of stream after the w";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Disconnecting a socket...\nBev left in sest.connst: \n");
    EXPECT_TRUE(h.sest.connst.empty());
    EXPECT_EQ(player.xp, 0u);  // the teardown left the released player alone
}

TEST(Tick, WalkSkipsUnboundConnectionsAndWaitingPlayers) {
    Harness h(false);
    Room& room = h.openroom(7, 6);
    Harness::Peer bare = h.connect();
    Harness::Peer p = h.play(42, room, {1500, 1500}, {2500, 0});
    Player& player = h.sest.players[42];
    player.waiting = true;
    player.marking = true;

    tickafter(h, 100 * MS);
    EXPECT_EQ(h.sest.players.size(), 1u);  // the bare connection made no record
    EXPECT_EQ(player.pos, (Vec{1500, 1500}));
    EXPECT_FALSE(player.marking);  // cleared for waiting players too
    EXPECT_EQ(h.received(p), "");
    EXPECT_EQ(h.received(bare), "");
}

TEST(Tick, ClientThatStopsReadingIsLetGo) {
    Harness h(false);
    Room& room = h.openroom(7, 6);
    Harness::Peer full = h.play(41, room, {1500, 1500});
    Harness::Peer over = h.play(42, room, {2500, 1500});
    h.sest.players[42].xp = 3;
    const std::string mib(OUTPUT_CAP, 'x');
    evbuffer_add(bufferevent_get_output(full.bev), mib.data(), mib.size());
    evbuffer_add(bufferevent_get_output(over.bev), mib.data(), mib.size());
    evbuffer_add(bufferevent_get_output(over.bev), "x", 1);  // one byte over

    testing::internal::CaptureStdout();
    tickafter(h, 100 * MS);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Client is not reading, 1048577 bytes waiting: disconnecting\n" + h.bevleft()),
              std::string::npos)
        << log;
    EXPECT_EQ(h.sest.connst.count(connkey(full.bev)), 1u);  // at the cap, not over it: still served
    EXPECT_GT(evbuffer_get_length(bufferevent_get_output(full.bev)), OUTPUT_CAP);
    const Player& gone = h.sest.players[42];
    EXPECT_EQ(gone.connst, nullptr);
    EXPECT_EQ(gone.xp, 3u);  // keeps its level for the next connection
    EXPECT_EQ(room.players.count(42), 0u);
}

TEST(Tick, ClientThatStaysOverTheSoftCapIsLetGo) {
    // Over the soft cap for as many ticks as allowed: let go in the last of them. One that went under it in
    // between starts its count again and is still served; one at the soft cap is within it.
    Harness h(false);
    Room& room = h.openroom(7, 6);
    Harness::Peer behind = h.play(41, room, {1500, 1500});
    Harness::Peer caughtup = h.play(42, room, {2500, 1500});
    Harness::Peer atcap = h.play(43, room, {3500, 1500});
    h.sest.players[41].xp = 2;
    const std::string over(OUTPUT_SOFT_CAP + 1, 'x');
    evbuffer_add(bufferevent_get_output(behind.bev), over.data(), over.size());
    evbuffer_add(bufferevent_get_output(caughtup.bev), over.data(), over.size());
    evbuffer_add(bufferevent_get_output(atcap.bev), over.data(), OUTPUT_SOFT_CAP);

    evbuffer* const caughtout = bufferevent_get_output(caughtup.bev);
    evbuffer* const atout = bufferevent_get_output(atcap.bev);
    // What the client reads, as the buffered socket's own writes would take it (which alone may drain it).
    const auto leave = [](evbuffer* out, size_t keep) {
        evbuffer_unfreeze(out, 1);
        evbuffer_drain(out, evbuffer_get_length(out) - keep);
        evbuffer_freeze(out, 1);
    };
    const auto keepatcap = [&] { leave(atout, OUTPUT_SOFT_CAP); };
    testing::internal::CaptureStdout();
    for (uint32_t t = 1; t < OUTPUT_SOFT_TICKS; t++) {
        keepatcap();
        tickafter(h, 100 * MS);
        if (t == 2) leave(caughtout, 0);  // it read everything
        if (t == 3) evbuffer_add(caughtout, over.data(), over.size());        // and fell behind again
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(h.sest.connst.size(), 3u);
    keepatcap();

    const size_t waiting = evbuffer_get_length(bufferevent_get_output(behind.bev));
    testing::internal::CaptureStdout();
    tickafter(h, 100 * MS);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "Client is not keeping up, " + std::to_string(waiting) + " bytes waiting for " +
                       std::to_string(OUTPUT_SOFT_TICKS) + " ticks: disconnecting\n" + h.bevleft());
    EXPECT_EQ(h.sest.connst.count(connkey(behind.bev)), 0u);
    EXPECT_EQ(h.sest.connst.count(connkey(caughtup.bev)), 1u);
    EXPECT_EQ(h.sest.connst.count(connkey(atcap.bev)), 1u);
    EXPECT_EQ(h.sest.counters.softlimitdrops, 1u);
    EXPECT_EQ(h.sest.counters.slowconsumerdrops, 0u);
    const Player& gone = h.sest.players[41];
    EXPECT_EQ(gone.connst, nullptr);
    EXPECT_EQ(gone.xp, 2u);  // keeps its level for the next connection
    EXPECT_EQ(room.players.count(41), 0u);
}

TEST(Tick, OutputOverBudgetLetsTheFurthestBehindGo) {
    // Sixty-four connections a little under 1 MiB behind each and two a full MiB behind: together over the
    // budget by more than one MiB and less than two, so the two go, the larger first, and the rest are served.
    Harness h(false);
    Room& room = h.openroom(7, 6);
    std::vector<Harness::Peer> peers;
    const size_t most = OUTPUT_CAP, less = OUTPUT_BUDGET / 64 - 8192;
    static_assert(OUTPUT_BUDGET / 64 - 8192 > OUTPUT_SOFT_CAP, "each of the rest is over the soft cap, for one tick");
    const std::string bytes(most, 'x');
    for (uint32_t pid = 1; pid <= 66; pid++) {
        peers.push_back(h.play(pid, room, {int32_t(500 + pid * 80), 1500}));
        size_t n = less;
        if (pid == 20) n = most;
        if (pid == 50) n = most - 1;
        evbuffer_add(bufferevent_get_output(peers.back().bev), bytes.data(), n);
    }

    testing::internal::CaptureStdout();
    tickafter(h, 100 * MS);
    const std::string log = testing::internal::GetCapturedStdout();
    const size_t first = log.find("Clients' output over budget, ");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("Clients' output over budget, ", first + 1), std::string::npos) << log;
    EXPECT_EQ(h.sest.connst.count(connkey(peers[19].bev)), 0u);
    EXPECT_EQ(h.sest.connst.count(connkey(peers[49].bev)), 0u);
    EXPECT_EQ(h.sest.connst.size(), 64u);
    // The larger goes first; each line gives what was waiting before it went.
    size_t total1 = 0, with1 = 0, total2 = 0, with2 = 0;
    ASSERT_EQ(std::sscanf(log.c_str() + first, "Clients' output over budget, %zu bytes waiting: disconnecting one with %zu",
                          &total1, &with1), 2);
    ASSERT_EQ(std::sscanf(log.c_str() + log.rfind("Clients' output over budget, "),
                          "Clients' output over budget, %zu bytes waiting: disconnecting one with %zu", &total2, &with2),
              2);
    EXPECT_GT(with1, with2);
    EXPECT_GT(with2, most - 1);
    EXPECT_EQ(total2, total1 - with1);
    EXPECT_EQ(h.sest.counters.outputwaiting, total2 - with2);
    EXPECT_EQ(h.sest.counters.budgetdrops, 2u);
    EXPECT_LE(h.sest.counters.outputwaiting, OUTPUT_BUDGET);
    EXPECT_GT(h.sest.counters.outputwaiting, OUTPUT_BUDGET - OUTPUT_CAP);
    EXPECT_EQ(h.sest.players[20].connst, nullptr);
    EXPECT_EQ(room.players.size(), 64u);
    for (uint32_t pid : {1u, 19u, 21u, 66u}) EXPECT_NE(h.sest.players[pid].connst, nullptr) << pid;
}

TEST(Tick, MessagesForAClientThatFallsBehindQueueInOrder) {
    // A client that reads nothing while the socket fills: each message goes to the kernel while it takes
    // them, then the rest of one is queued, and later ones wait behind it. When the client reads again,
    // the stream holds every frame whole and in order.
    Harness h(false);
    Room& room = h.openroom(7, 6);
    Harness::Peer p = h.play(5, room, {2500, 2500});
    for (uint32_t pid = 100; pid < 400; pid++) h.play(pid, room, {int32_t(1 + pid * 13 % 5998), int32_t(1 + pid * 11 % 5998)});
    const int small = 4096;
    setsockopt(bufferevent_getfd(p.bev), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    std::string expected;
    viewmessage(expected, h.sest.players[5], room, 2, 2);
    const int ticks = 12;
    bool queued = false;
    std::string got;
    for (int i = 0; i < ticks; i++) {
        h.sest.dispatch_start = T0;
        runtick(h.sest, T0);  // nobody moves: every message is the same
        queued = queued || evbuffer_get_length(bufferevent_get_output(p.bev)) > 0;
        // The client takes a little between ticks, while the loop does not run: the socket has room again
        // but the queue has not moved, so the next message must not jump it.
        char buf[1500];
        const ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
    }
    ASSERT_TRUE(queued) << "the socket never filled: the test shows nothing";
    const auto frames = splitframes(got + h.received(p));
    ASSERT_EQ(frames.size(), size_t(ticks));
    for (const auto& [head, payload] : frames) {
        EXPECT_EQ(head, 0x81);
        EXPECT_TRUE(payload == expected);
    }
}

TEST(Tick, ClientGoneBeforeItsMessageIsTornDown) {
    // The write in the tick fails; the buffered socket meets the failure too and the connection goes.
    std::signal(SIGPIPE, SIG_IGN);  // as the server has it
    Harness h(false);
    Room& room = h.openroom(7, 6);
    Harness::Peer gone = h.play(5, room, {2500, 2500});
    Harness::Peer stays = h.play(6, room, {3500, 2500});
    close(gone.fd);
    testing::internal::CaptureStdout();
    tickafter(h, 100 * MS);
    h.pump();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(h.sest.connst.count(connkey(gone.bev)), 0u) << log;
    EXPECT_NE(log.find("Suddenly disconnected: error 0x"), std::string::npos) << log;
    EXPECT_EQ(h.sest.players[5].connst, nullptr);
    EXPECT_EQ(splitframes(h.received(stays)).size(), 1u);
}

TEST(Tick, ConnectionsThatComeAndGoBetweenTicksAreWalkedAsTheyAreNow) {
    // The tick keeps its list of the connections from one tick to the next. One that came since is served, and
    // one torn down since is never touched again (a read of its freed record is what the sanitizers would see),
    // even when the count of connections is what it was.
    Harness h(false);
    Room& room = h.openroom(7, 6);
    Harness::Peer a = h.play(5, room, {2500, 2500});
    Harness::Peer b = h.play(6, room, {3500, 2500});
    tickafter(h, 100 * MS);
    EXPECT_EQ(splitframes(h.received(a)).size(), 1u);
    EXPECT_EQ(splitframes(h.received(b)).size(), 1u);

    testing::internal::CaptureStdout();
    disconnect(b.bev, h.sest);
    Harness::Peer c = h.play(7, room, {1500, 2500});
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(h.sest.connst.size(), 2u);
    tickafter(h, 100 * MS);

    std::string expected;
    viewmessage(expected, h.sest.players[5], room, 2, 2);
    const auto frames = splitframes(h.received(a));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].second, expected);  // the newcomer in it, the one gone not
    EXPECT_EQ(splitframes(h.received(c)).size(), 1u);
}

TEST(Schedule, NextDeadlineTable) {
    // D is when a tick was due; each case gives when its work ended and when the next tick is due.
    const auto D = T0;
    const std::chrono::nanoseconds I = std::chrono::milliseconds(100);
    const struct {
        const char* name;
        nanoseconds end, want;  // after D
    } cases[] = {
        {"on time: one interval after the deadline", 30 * nanoseconds(MS), 100 * nanoseconds(MS)},
        {"ended just before the next deadline", 100 * nanoseconds(MS) - nanoseconds(1), 100 * nanoseconds(MS)},
        {"ended at the next deadline: at once", 100 * nanoseconds(MS), 100 * nanoseconds(MS)},
        {"late by a fraction of an interval: at once", 128 * nanoseconds(MS), 128 * nanoseconds(MS)},
        {"late by several intervals: at once, no burst after", 350 * nanoseconds(MS), 350 * nanoseconds(MS)},
        {"the clock set forward: at once", std::chrono::hours(1), std::chrono::hours(1)},
        {"the clock set back: one interval from now", -std::chrono::seconds(5),
         -std::chrono::seconds(5) + 100 * nanoseconds(MS)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nextdeadline(D, D + c.end, I) - D, c.want) << c.name;
    }
}

TEST(Schedule, LongTicksFollowEachOtherAndShortOnesKeepTheirPace) {
    // Ticks that take 128 ms each: every one is due when the one before ended, so none sleeps a whole interval
    // and the views come every 128 ms. Ticks of 30 ms keep to the 100 ms deadlines, as a steady timer does.
    const std::chrono::nanoseconds I = std::chrono::milliseconds(100);
    for (const auto& [work, gap] : {std::pair{128 * MS, 128 * MS}, std::pair{30 * MS, 100 * MS}}) {
        TimePoint due = T0, started = T0;
        for (int i = 0; i < 20; i++) {
            const TimePoint start = std::max(due, started);  // the timer fires at the deadline, or at once
            if (i > 0) {
                EXPECT_EQ((start - started).count(), gap) << "tick " << i << " of " << work / MS << " ms";
            }
            started = start;
            due = nextdeadline(due, start + nanoseconds(work), I);
        }
    }
}

TEST(Schedule, DispatchArmsTheTimerForTheNextDeadline) {
    // The timer callback itself: after a tick due long ago the timer is armed to fire at once; after one on
    // time, at the deadline one interval on. Read back from libevent, in the wall-clock time it reports.
    Harness h(false);
    Room& room = h.openroom(7, 6);
    Harness::Peer p = h.play(5, room, {2500, 2500});
    h.sest.desired_dispatch_interval_us = TICK_INTERVAL_US;
    h.sest.tickev = event_new(h.sest.eb, -1, EV_TIMEOUT, dispatch, &h.sest);
    const auto expiry = [&] {
        timeval tv{};
        EXPECT_TRUE(event_pending(h.sest.tickev, EV_TIMEOUT, &tv));
        return TimePoint(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    };
    const auto ms = [](std::chrono::system_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // libevent counts its timers on the coarse monotonic clock (unless asked for a precise one), which moves a
    // jiffy at a time: the expiry it reports back in wall-clock time is off by up to that much either way.
    timespec coarse{};
    ASSERT_EQ(clock_getres(CLOCK_MONOTONIC_COARSE, &coarse), 0);
    const int64_t jiffy = (int64_t(coarse.tv_sec) * 1000000000 + coarse.tv_nsec + 999999) / 1000000;

    h.sest.tickdeadline = now() - std::chrono::milliseconds(250);  // due a while ago: late
    h.sest.dispatch_start = now() - std::chrono::milliseconds(250);
    const TimePoint before = now();
    dispatch(-1, EV_TIMEOUT, &h.sest);
    EXPECT_LE(ms(expiry() - now()), 1 + jiffy) << "armed to fire at once";
    EXPECT_GE(ms(h.sest.tickdeadline - before), 0);

    const TimePoint due = now();  // on time: the next one interval after this deadline
    h.sest.tickdeadline = due;
    dispatch(-1, EV_TIMEOUT, &h.sest);
    EXPECT_EQ(h.sest.tickdeadline, due + std::chrono::microseconds(TICK_INTERVAL_US));
    EXPECT_NEAR(double(ms(expiry() - due)), 100.0, 2.0 + double(jiffy));
    EXPECT_EQ(splitframes(h.received(p)).size(), 2u);
    event_free(h.sest.tickev);
    h.sest.tickev = nullptr;
}

namespace {
// A room crowded with waiting players (they get no messages but are in everyone's view, so a view is some
// kilobytes), and one player moving up through it, so that every tick's view differs.
struct Crowd {
    Harness h{false};
    Room& room = h.openroom(7, 6);
    Crowd() {
        for (uint32_t pid = 100; pid < 400; pid++) {
            h.play(pid, room, {int32_t(1 + pid * 13 % 5998), int32_t(1 + pid * 11 % 5998)});
            h.sest.players[pid].waiting = true;
        }
    }
    // The view a player gets after the tick just run.
    std::string view(uint32_t pid) {
        const Player& p = h.sest.players[pid];
        std::string text;
        viewmessage(text, p, room, p.pos.x / 1000, p.pos.y / 1000);
        return text;
    }
};

// A client end that takes little: the server's socket fills after a message or two.
void narrow(const Harness::Peer& p) {
    const int small = 4096;
    setsockopt(bufferevent_getfd(p.bev), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(p.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}
}  // namespace

TEST(Tick, AStalledReaderOverTheBudgetHoldsItsPartlyWrittenViewAndTheNewest) {
    // With all output at the budget, a view for a client that reads nothing takes the place of its newest
    // queued view that has not started to leave; the one partly written is finished first. The client then
    // reads a stream of whole frames, in order, the last of them the newest view.
    Crowd c;
    Harness& h = c.h;
    Harness::Peer p = h.play(5, c.room, {1500, 1500}, {0, 2500});
    narrow(p);
    const size_t frame = c.view(5).size() + 4;
    h.sest.outputbudget = frame * 3 / 2;  // the part of one view and one whole
    evbuffer* const out = bufferevent_get_output(p.bev);

    std::vector<std::string> views;
    const int ticks = 12;
    for (int i = 0; i < ticks; i++) {
        tickafter(h, 100 * MS);
        views.push_back(c.view(5));
        ASSERT_LE(evbuffer_get_length(out), h.sest.outputbudget) << "tick " << i;
    }
    ASSERT_EQ(h.sest.connst.count(connkey(p.bev)), 1u);
    const auto frames = splitframes(h.received(p));
    ASSERT_LT(frames.size(), size_t(ticks)) << "nothing was replaced: the test shows nothing";
    size_t at = 0;
    for (const auto& [head, payload] : frames) {
        EXPECT_EQ(head, 0x81);
        while (at < views.size() && views[at] != payload) at++;
        ASSERT_LT(at, views.size()) << "a frame that is no whole view, or out of order";
    }
    EXPECT_EQ(frames.back().second, views.back());
}

TEST(Tick, WithNoRoomLeftASocketThatFillsGoesAndAReaderStays) {
    // The budget holds within the walk: a connection whose socket cannot take its view whole, when what it
    // would leave waiting does not fit and no connection further behind could make room, goes at once. One
    // whose client reads gets every view.
    Crowd c;
    Harness& h = c.h;
    Harness::Peer stalled = h.play(5, c.room, {1500, 1500}, {0, 2500});
    Harness::Peer reader = h.play(6, c.room, {2500, 1500}, {0, 2500});
    narrow(stalled);
    h.sest.outputbudget = 1;
    std::string got;
    std::vector<std::string> views;
    std::string log;
    int gone = -1;  // the tick it went in: the reader's view of that tick may still show it
    for (int i = 0; i < 12; i++) {
        testing::internal::CaptureStdout();
        tickafter(h, 100 * MS);
        log += testing::internal::GetCapturedStdout();
        views.push_back(c.view(6));
        if (gone < 0 && h.sest.connst.count(connkey(stalled.bev)) == 0) gone = i;
        got += h.received(reader);
    }
    EXPECT_EQ(h.sest.connst.count(connkey(stalled.bev)), 0u);
    EXPECT_EQ(h.sest.players[5].connst, nullptr);
    size_t waiting = 0, with = 0;
    ASSERT_EQ(std::sscanf(log.c_str(), "Clients' output over budget, %zu bytes waiting: disconnecting one with %zu\n",
                          &waiting, &with), 2) << log;
    EXPECT_EQ(waiting, with);
    EXPECT_GT(with, 0u);
    EXPECT_EQ(h.sest.counters.budgetdrops, 1u);
    const auto frames = splitframes(got);
    ASSERT_EQ(frames.size(), views.size());
    for (size_t i = 0; i < frames.size(); i++) {
        if (int(i) != gone) {
            EXPECT_EQ(frames[i].second, views[i]) << "tick " << i;
        }
    }
}
