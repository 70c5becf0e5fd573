// The view-message encoder against a plain transcription of the message's rules, byte for byte, over many
// random rooms; and the tick against a plain walk of its steps that builds every message that way. The
// encoder takes shortcuts (texts made ahead for each column and row of a small room, a large room's slots
// with the forms of a coordinate, a grid for large rooms, a copy of the room kept up to date through the
// tick): this is where they would show.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "cell.h"
#include "tick.h"
#include "view.h"
#include "rules.h"

namespace {

// The rules as written: the 7x7 window row by row from the lowest, the own record, then every other member
// in ascending pid order within 4000 on both axes, each record seven decimal fields.
std::string plainview(const Player& p, const Room& room, const std::vector<const Player*>& members, int32_t px,
                      int32_t py) {
    std::string text;
    const int64_t w = room.rwidth;
    for (int64_t row = py - 3; row <= py + 3; row++) {
        for (int64_t col = px - 3; col <= px + 3; col++) {
            const bool inside = col >= 0 && col < w && row >= 0 && row < w;
            text += inside ? char(room.rmaze[size_t(row * w + col)] + 32) : ' ';
        }
    }
    const auto record = [&text](int32_t x, int32_t y, const Player& q, int32_t flags) {
        text += std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(q.vel.x) + "," +
                std::to_string(q.vel.y) + "," + std::to_string((q.pid >> 8) & 255) + "," +
                std::to_string(q.pid & 255) + "," + std::to_string(flags) + ";";
    };
    record(p.pos.x % 1000 + 3000, p.pos.y % 1000 + 3000, p, p.looped);
    for (const Player* q : members) {
        const int32_t dx = q->pos.x - p.pos.x, dy = q->pos.y - p.pos.y;
        if (q->pid == p.pid || std::abs(dx) > 4000 || std::abs(dy) > 4000) continue;
        record(dx + 3000 + p.pos.x % 1000, dy + 3000 + p.pos.y % 1000, *q, int32_t(q->looped) + 2 * q->marking);
    }
    return text;
}

// Mostly what the commands give, now and then anything: records longer than the usual ones.
Vec randomvel(std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 19);
    const auto one = [&] {
        const int k = pick(rng);
        if (k == 0) return int32_t(rng());
        return k < 7 ? -SPEED : k < 13 ? 0 : SPEED;
    };
    return {one(), one()};
}

// Room cells: any byte a maze can hold, the exit bit included; "," and ";" among them.
void randomcells(Room& room, std::mt19937& rng) {
    for (uint8_t& c : room.rmaze) c = uint8_t(rng() % 32);
}

}  // namespace

TEST(ViewDiff, EncoderMatchesTheRulesInRandomRooms) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 400; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Widths around the size where the encoder switches to its grid, the campaign's own, and one wider than
        // the encoder's templates reach (128 cells).
        const uint32_t widths[] = {1, 2, 5, 10, 16, 18, 19, 21, 30, 40, 130};
        Room room;
        room.rid = 1;
        room.rwidth = widths[rng() % std::size(widths)];
        room.rmaze.resize(size_t(room.rwidth) * room.rwidth);
        randomcells(room, rng);
        const int32_t span = int32_t(room.rwidth) * 1000;

        std::map<uint32_t, Player> players;
        const size_t count = rng() % 4 == 0 ? rng() % 600 : rng() % 40;
        for (size_t k = 0; k <= count; k++) {
            // Small pids, large ones, and ones that share their low 16 bits.
            const uint32_t pid = rng() % 3 == 0 ? 1 + rng() % 300 : rng() % 3 == 0 ? (rng() % 5) << 16 | 77 : rng();
            if (pid == 0) continue;
            Player& q = players[pid];
            q.pid = pid;
            q.prid = room.rid;
            const int kind = int(rng() % 10);
            if (kind == 0) {
                q.pos = {0, 0};  // waiting or unplaced
            } else if (kind == 1) {
                // On cell borders and the maze's edges, where the forms of a coordinate change.
                const int32_t edges[] = {1, 999, 1000, 1001, 1999, 2000, span - 1000, span - 1};
                q.pos = {std::max(1, edges[rng() % 8]), std::max(1, edges[rng() % 8])};
            } else if (kind == 2) {
                // Outside the maze, as only tests put players.
                q.pos = {int32_t(rng() % uint32_t(span + 6000)) - 3000, int32_t(rng() % uint32_t(span + 6000)) - 3000};
            } else {
                q.pos = {1 + int32_t(rng() % uint32_t(span - 1)), 1 + int32_t(rng() % uint32_t(span - 1))};
            }
            q.vel = randomvel(rng);
            q.looped = rng() % 2;
            q.marking = rng() % 3 == 0;
            q.waiting = q.pos == Vec{0, 0} && rng() % 2;
            room.players[pid] = &q;
        }
        std::vector<const Player*> members;
        for (const auto& [pid, q] : room.players) members.push_back(q);

        for (int r = 0; r < 5 && !members.empty(); r++) {
            const Player& p = *members[rng() % members.size()];
            // The window's centre is the own cell, but in the tick of a first exit visit another cell.
            int32_t px = p.pos.x / 1000, py = p.pos.y / 1000;
            if (rng() % 5 == 0) px = int32_t(rng() % (room.rwidth + 8)) - 4, py = int32_t(rng() % (room.rwidth + 8)) - 4;
            std::string fast;
            viewmessage(fast, p, room, px, py);
            ASSERT_EQ(fast, plainview(p, room, members, px, py)) << "receiver " << p.pid << " at " << p.pos.x << ","
                                                                  << p.pos.y;
        }
    }
}

namespace {

// The tick's steps written out plainly for a copy of the players, with the plain encoder: the frames each
// connection should receive in one tick, in the walk's order. Nothing here is shared with the tick but the
// game rules it calls (spawn, move, exitrule) and the random generator, set as the tick found it. The
// connections in `dropped` have left more output unread than the cap: the walk lets them go.
struct PlainTick {
    std::map<uint32_t, Player> players;          // copies
    std::map<uint32_t, std::set<uint32_t>> members;  // rid -> pids
    std::map<uint64_t, std::vector<std::string>> frames;  // connection key -> payloads

    PlainTick(const ServerState& sest) {
        for (const auto& [pid, q] : sest.players) players[pid] = q;
        for (const auto& [rid, room] : sest.rooms)
            for (const auto& [pid, q] : room.players) members[rid].insert(pid);
    }

    std::vector<const Player*> memberlist(uint32_t rid) const {
        std::vector<const Player*> list;
        for (uint32_t pid : members.at(rid)) list.push_back(&players.at(pid));
        return list;
    }

    void run(const ServerState& sest, const std::vector<std::pair<uint64_t, uint32_t>>& walk, double dt,
             const std::set<uint64_t>& dropped = {}) {
        std::set<uint32_t> stillbound;
        for (const auto& [key, cpid] : walk) {
            if (cpid == 0) continue;
            Player& p = players.at(cpid);
            if (p.waiting) {
                stillbound.insert(cpid);
                continue;
            }
            if (dropped.count(key)) {
                members[p.prid].erase(cpid);
                p.prid = 0;
                continue;
            }
            const Room& room = sest.rooms.at(p.prid);
            if (p.pos == Vec{0, 0}) {
                spawn(p, room);
            } else {
                move(p, room, dt);
            }
            const int32_t px = p.pos.x / 1000, py = p.pos.y / 1000;
            if (exitrule(p, room) == ExitVisit::Done) {
                members[p.prid].erase(cpid);
                p.looped = false;
                p.waiting = true;
                p.xp = uint16_t(p.xp + 1);
                frames[key].push_back("w");
                if (p.xp < sest.campaign.size()) {
                    p.prid = sest.campaign[p.xp]->rid;
                    members[p.prid].insert(cpid);
                    p.pos = {0, 0};
                    stillbound.insert(cpid);
                } else {
                    p.xp = 0;  // let go at once; the connection closes once the "w" is out
                    p.prid = 0;
                }
                continue;
            }
            frames[key].push_back(plainview(p, room, memberlist(p.prid), px, py));
            stillbound.insert(cpid);
        }
        for (uint32_t pid : stillbound) players.at(pid).marking = false;
    }
};

// More output left unread than the cap allows: the next tick lets the connection go.
void stopreading(bufferevent* bev) {
    const std::string unread(OUTPUT_CAP + 1, 'x');
    evbuffer_add(bufferevent_get_output(bev), unread.data(), unread.size());
}

// The frames of one tick on each connection against the plain walk's, and the players' records after it.
void expectplain(Harness& h, const std::vector<Harness::Peer>& peers, PlainTick& plain, const std::string& what) {
    for (const Harness::Peer& peer : peers) {
        const uint64_t key = connkey(peer.bev);
        std::vector<std::string> got;
        for (const auto& f : splitframes(h.received(peer))) got.push_back(f.second);
        const auto& want = plain.frames[key];
        ASSERT_EQ(got.size(), want.size()) << what << ", connection " << key;
        for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], want[i]) << what << ", connection " << key;
    }
    for (const auto& [p, q] : plain.players) {
        const Player& real = h.sest.players.at(p);
        ASSERT_EQ(real.pos, q.pos) << what << ", pid " << p;
        ASSERT_EQ(real.prid, q.prid) << what << ", pid " << p;
        ASSERT_EQ(real.marking, q.marking) << what << ", pid " << p;
    }
}

}  // namespace

TEST(ViewDiff, TickMatchesAPlainWalkWithThePlainEncoder) {
    std::mt19937 rng(7001);
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        Harness h(false);
        // A small room, one at the grid's size and a large one; random walls and a few exit cells.
        Room& a = h.openroom(7, 10);
        Room& b = h.openroom(8, 19);
        Room& c = h.openroom(9, 30);
        h.sest.campaign = {&a, &b, &c};
        for (Room* room : h.sest.campaign) {
            for (uint8_t& cell : room->rmaze) {
                if (rng() % 4 == 0) cell &= uint8_t(~(rng() % 16));
                if (rng() % 40 == 0) cell |= CELL_EXIT;
            }
        }
        std::vector<Harness::Peer> peers;
        uint32_t pid = 100;
        for (size_t r = 0; r < 3; r++) {
            Room& room = *h.sest.campaign[r];
            const int32_t span = int32_t(room.rwidth) * 1000;
            const size_t n = r == 0 ? 60 + rng() % 60 : 20 + rng() % 120;
            for (size_t k = 0; k < n; k++, pid += 1 + rng() % 3) {
                const Vec pos = rng() % 8 == 0 ? Vec{0, 0}
                                               : Vec{1 + int32_t(rng() % uint32_t(span - 1)),
                                                     1 + int32_t(rng() % uint32_t(span - 1))};
                if (rng() % 6 == 0) {
                    // A member without a connection: seen by others, never moved by the walk.
                    Player& q = h.sest.players[pid];
                    q.pid = pid, q.prid = room.rid, q.xp = uint16_t(r), q.pos = pos, q.vel = randomvel(rng);
                    q.looped = rng() % 2, q.marking = rng() % 2;
                    room.players[pid] = &q;
                    continue;
                }
                peers.push_back(h.play(pid, room, pos, randomvel(rng)));
                Player& q = h.sest.players[pid];
                q.xp = uint16_t(r);
                q.initpos = {1 + int32_t(rng() % uint32_t(span - 1)), 1 + int32_t(rng() % uint32_t(span - 1))};
                q.looped = rng() % 3 == 0;
                q.waiting = rng() % 8 == 0;
            }
        }

        TimePoint start{std::chrono::seconds(1700000000)};
        for (int tick = 0; tick < 4; tick++) {
            // Commands between ticks: marks and new velocities.
            for (auto& [p, q] : h.sest.players) {
                q.marking = q.marking || rng() % 5 == 0;
                if (rng() % 6 == 0) q.vel = randomvel(rng);
            }
            const int64_t ms = 80 + int64_t(rng() % 60);
            h.sest.dispatch_start = start;
            start += std::chrono::milliseconds(ms);

            std::vector<std::pair<uint64_t, uint32_t>> walk;
            for (const auto& [key, conn] : h.sest.connst) walk.emplace_back(key, conn.cpid);
            // Now and then a started player's client has stopped reading.
            std::set<uint64_t> dropped;
            for (const auto& [key, conn] : h.sest.connst) {
                if (conn.cpid != 0 && !conn.player->waiting && rng() % 25 == 0) {
                    stopreading(reinterpret_cast<bufferevent*>(key));
                    dropped.insert(key);
                }
            }
            PlainTick plain(h.sest);
            const std::mt19937 draws = mtwister;
            testing::internal::CaptureStdout();  // level changes and teardowns log
            runtick(h.sest, start);
            testing::internal::GetCapturedStdout();
            const std::mt19937 after = mtwister;
            mtwister = draws;
            plain.run(h.sest, walk, double(ms) / 1000.0, dropped);
            EXPECT_TRUE(mtwister == after) << "the same spawn draws";
            expectplain(h, peers, plain, "tick " + std::to_string(tick));
            if (HasFatalFailure()) return;
        }
    }
}

// Three players in reach of each other, one of them let go in the walk: those served before it saw it, and
// those after it must not, although the room's copy was built before it went.
TEST(ViewDiff, APlayerLetGoInTheWalkIsGoneForTheRestOfIt) {
    for (size_t gone = 0; gone < 3; gone++) {
        SCOPED_TRACE("the one let go is number " + std::to_string(gone) + " in the walk");
        Harness h(false);
        Room& room = h.openroom(7, 10);
        h.sest.campaign = {&room};
        std::vector<Harness::Peer> peers;
        for (uint32_t pid = 1; pid <= 3; pid++) {
            peers.push_back(h.play(pid, room, {int32_t(1000 * pid + 500), 2500}, {SPEED, 0}));
        }
        std::sort(peers.begin(), peers.end(), [](auto& a, auto& b) { return connkey(a.bev) < connkey(b.bev); });
        stopreading(peers[gone].bev);

        std::vector<std::pair<uint64_t, uint32_t>> walk;
        for (const auto& [key, conn] : h.sest.connst) walk.emplace_back(key, conn.cpid);
        PlainTick plain(h.sest);
        h.sest.dispatch_start = TimePoint{std::chrono::seconds(1700000000)};
        testing::internal::CaptureStdout();
        runtick(h.sest, h.sest.dispatch_start + std::chrono::milliseconds(100));
        testing::internal::GetCapturedStdout();
        plain.run(h.sest, walk, 0.1, {connkey(peers[gone].bev)});
        EXPECT_EQ(h.sest.connst.count(connkey(peers[gone].bev)), 0u);
        expectplain(h, peers, plain, "one tick");
    }
}
