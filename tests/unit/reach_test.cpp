// The reach scans of every width this build has, against the rule written plainly, over random rooms: the
// kernels a processor does not choose are tested too wherever it can run them (the 512-bit scans need only
// AVX-512F and BW, the 512-bit list VBMI2 as well), so that a narrower machine still checks most of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "reach.h"
#include "roomcopy.h"

namespace {

struct Kernels {
    std::string name;
    const ReachKernels* k;
    bool list;  // the processor runs its list too
};

std::vector<Kernels> runnable() {
    std::vector<Kernels> all = {{"narrow", &narrowkernels(), true}};
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    const bool scans = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                       __builtin_cpu_supports("popcnt");
    if (widekernels() != nullptr && scans) all.push_back({"wide", widekernels(), bool(__builtin_cpu_supports("avx512vbmi2"))});
#endif
    return all;
}

}  // namespace

TEST(Reach, KernelsOfEveryWidthFindTheMembersWithinReach) {
    const std::vector<Kernels> kernels = runnable();
    std::cout << "kernels run here:";
    for (const Kernels& k : kernels) std::cout << " " << k.name << (k.list ? "" : " (scans only)");
    std::cout << std::endl;

    std::mt19937 rng(4711);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Widths on both sides of the size where rooms are filed by cell.
        const uint32_t widths[] = {1, 5, 10, 18, 19, 25, 40};
        Room room;
        room.rid = 1;
        room.rwidth = widths[rng() % std::size(widths)];
        room.rmaze.assign(size_t(room.rwidth) * room.rwidth, 0);
        const int32_t span = int32_t(room.rwidth) * 1000;
        const auto anywhere = [&] {
            // Now and then outside the maze, as only tests put players.
            if (rng() % 10 == 0) return Vec{int32_t(rng() % uint32_t(span + 8000)) - 4000, int32_t(rng() % uint32_t(span + 8000)) - 4000};
            return Vec{1 + int32_t(rng() % uint32_t(span - 1)), 1 + int32_t(rng() % uint32_t(span - 1))};
        };

        std::map<uint32_t, Player> players;
        const size_t count = rng() % 3 == 0 ? rng() % 700 : rng() % 70;
        for (size_t k = 0; k < count; k++) {
            const uint32_t pid = 1 + rng() % 100000;
            players[pid].pid = pid;
            players[pid].pos = anywhere();
        }
        std::vector<const Player*> members;
        for (const auto& [pid, q] : players) members.push_back(&q);
        RoomCopy copy;
        copy.build(room, members);
        // Some move after the copy is built, a step or across the room, as ticks move them.
        for (auto& [pid, q] : players) {
            if (rng() % 4 != 0) continue;
            q.pos = rng() % 3 == 0 ? anywhere() : Vec{q.pos.x + int32_t(rng() % 1201) - 600, q.pos.y + int32_t(rng() % 1201) - 600};
            copy.update(q);
        }

        const size_t n = copy.pids.size(), words = (n + 63) / 64;
        for (int r = 0; r < 4; r++) {
            Player receiver;
            receiver.pos = rng() % 2 == 0 && n > 0 ? copy.players[rng() % n]->pos : anywhere();
            std::vector<uint64_t> want(words, 0);
            std::vector<uint32_t> wantlist;
            for (size_t i = 0; i < n; i++) {
                const Player& q = *copy.players[i];
                if (std::abs(int64_t(q.pos.x) - receiver.pos.x) <= REACH && std::abs(int64_t(q.pos.y) - receiver.pos.y) <= REACH) {
                    want[i / 64] |= uint64_t(1) << (i % 64);
                    wantlist.push_back(uint32_t(i));
                }
            }
            for (const Kernels& k : kernels) {
                SCOPED_TRACE(k.name);
                ReachSet rs;
                rs.bits.assign(words, ~uint64_t(0));  // whatever the previous message left
                if (copy.cells.on) {
                    k.k->scancells(rs, receiver, Reach(receiver), copy, words);
                } else {
                    k.k->scanall(rs, Reach(receiver), copy, words);
                }
                ASSERT_EQ(std::vector<uint64_t>(rs.bits.begin(), rs.bits.begin() + long(words)), want);
                if (!k.list) continue;
                const size_t listed = k.k->list(rs, words);
                ASSERT_EQ(std::vector<uint32_t>(rs.near.begin(), rs.near.begin() + long(listed)), wantlist);
            }
        }
    }
}

// A receiver is found in its room's copy by pid: every member at its index, anyone else nowhere, in rooms
// of every size (the table's smallest and those that fill it most), and after the copy is built again with
// other members.
TEST(RoomCopy, FindsEveryMemberByPidAndNobodyElse) {
    std::mt19937 rng(99);
    Room room;
    room.rid = 1;
    room.rwidth = 25;
    room.rmaze.assign(size_t(room.rwidth) * room.rwidth, 0);
    RoomCopy copy;  // kept from room to room, as the tick keeps it
    EXPECT_EQ(copy.find(7), 0u);  // never built: nobody
    for (const size_t count : {0, 1, 8, 9, 100, 1000, 3}) {
        SCOPED_TRACE("members " + std::to_string(count));
        std::map<uint32_t, Player> players;
        while (players.size() < count) {
            // Runs of neighbours, as pids are handed out, and strays from all over.
            const uint32_t pid = rng() % 2 == 0 ? 1 + uint32_t(players.size()) : uint32_t(rng());
            players[pid].pid = pid;
            players[pid].pos = {1 + int32_t(rng() % 24999), 1 + int32_t(rng() % 24999)};
        }
        std::vector<const Player*> members;
        for (const auto& [pid, q] : players) members.push_back(&q);
        copy.build(room, members);
        for (size_t i = 0; i < count; i++) ASSERT_EQ(copy.find(copy.pids[i]), i);
        std::vector<uint32_t> others = {0, UINT32_MAX, uint32_t(count + 1)};
        for (int k = 0; k < 1000; k++) others.push_back(uint32_t(rng()));
        for (const uint32_t pid : others) {
            if (players.count(pid) == 0) {
                ASSERT_EQ(copy.find(pid), count) << "pid " << pid;
            }
        }
    }
}
