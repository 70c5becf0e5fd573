// The view message: the 7x7 window, the own record and the records of the room members within reach.
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "builders.h"
#include "harness.h"
#include "cell.h"
#include "tick.h"
#include "view.h"
#include "viewrecord.h"
#include "rules.h"

namespace {

// An arbitrary fixed instant; stilltick uses it both as the dispatch start and as the tick's own
// time, so their difference stays zero however often a test ticks.
const TimePoint T0{std::chrono::seconds(1700000000)};

// A tick with dt 0: nobody moves, so positions are the ones the test set.
void stilltick(Harness& h) {
    h.sest.dispatch_start = T0;
    runtick(h.sest, T0);
}

// A room member that is not connected: seen by others, never processed by the walk.
Player& member(Harness& h, Room& room, uint32_t pid, Vec pos, Vec vel = {}, bool looped = false,
               bool marking = false) {
    // The velocity and flags go in after joined and place, so the arguments decide their final
    // values.
    Player& q = joined(h.sest, pid);
    place(h.sest, q, room, pos);
    q.vel = vel;
    q.looped = looped;
    q.marking = marking;
    return q;
}

}  // namespace

TEST(View, WorkedExampleByteForByte) {
    Harness h(false);
    Room& room = h.openroom(7, 10);
    room.rmaze.assign(100, 0);
    // Maze rows 0 to 5, columns 1 to 7: the part of the window around cell 4,2 that lies inside
    // the maze. The window starts at row -1, hence the seven spaces that open the expected text.
    const uint8_t rows[6][7] = {
        {9, 3, 9, 2, 11, 9, 3}, {6, 12, 5, 3, 12, 5, 6},  {10, 9, 6, 12, 1, 6, 10},
        {2, 14, 9, 3, 13, 3, 9}, {9, 2, 13, 5, 4, 5, 5}, {6, 9, 5, 5, 3, 12, 6},
    };
    for (int row = 0; row < 6; row++)
        for (int col = 1; col <= 7; col++) room.rmaze[size_t(row * 10 + col)] = rows[row][col - 1];
    // The own record keeps only the place within the cell: 4250 gives 3250 and 2600 gives 3600.
    // Pid 70000 has low 16 bits 4464 = 17 * 256 + 112, shown as 17,112.
    Harness::Peer p = h.play(70000, room, {4250, 2600}, {2500, 0});
    // 4100 above the receiver, so out of reach: the expected text has no record for pid 12.
    member(h, room, 12, {1000, 6700});
    member(h, room, 300, {2100, 5400}, {0, -2500}, false, true);
    // Exactly 4000 to the right, the last distance in reach: 4000 + 3250 = 7250.
    member(h, room, 511, {8250, 2600}, {}, true);

    stilltick(h);
    const std::string expected =
        "       "
        ")#)\"+)#"
        "&,%#,%&"
        "*)&,!&*"
        "\".)#-#)"
        ")\"-%$%%"
        "&)%%#,&"
        "3250,3600,2500,0,17,112,0;"
        "1100,6400,0,-2500,1,44,2;"
        "7250,3600,0,0,1,255,1;";
    ASSERT_EQ(expected.size(), 122u);
    // 0x81 is a final text frame and 0x7a is 122, a length that fits the single length byte; the
    // size check above guards this constant.
    EXPECT_EQ(h.received(p), "\x81\x7a" + expected);
}

TEST(View, ReachIdsAndNegativeCoordinates) {
    struct Case {
        const char* name;
        uint32_t qpid;
        Vec offset;
        const char* record;  // "" when out of reach
    };
    // The receiver shows at 3500,3500, so an offset of -4000 gives -500, a negative number in the
    // text. For 0x12345678 the low 16 bits are 0x5678, shown as 86,120.
    const Case cases[] = {
        {"x +4000 is in reach", 2, {4000, 0}, "7500,3500,0,0,0,2,0;"},
        {"x -4000 is in reach", 2, {-4000, 0}, "-500,3500,0,0,0,2,0;"},
        {"x +4001 is not", 2, {4001, 0}, ""},
        {"x -4001 is not", 2, {-4001, 0}, ""},
        {"y +4000 is in reach", 2, {0, 4000}, "3500,7500,0,0,0,2,0;"},
        {"y -4001 is not", 2, {0, -4001}, ""},
        {"corner of the reach square", 2, {4000, -4000}, "7500,-500,0,0,0,2,0;"},
        {"in x, out in y", 2, {10, 4001}, ""},
        {"id 65538 shows as 0,2", 65538, {1, 2}, "3501,3502,0,0,0,2,0;"},
        {"id 0x12345678 shows its low 16 bits", 0x12345678, {-1, 0}, "3499,3500,0,0,86,120,0;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(false);
        Room& room = h.openroom(7, 21);
        // In a maze 21000 wide, 10500 plus or minus 4001 stays inside, so only the reach rule can
        // drop a member. The receiver's pid is above 2, yet its record must still come first.
        Player& p = member(h, room, 65537, {10500, 10500}, {-2500, 2500});
        member(h, room, c.qpid, {10500 + c.offset.x, 10500 + c.offset.y});
        // Old content must be replaced: if the encoder appended, the cut at 49 would land five
        // characters early.
        std::string roomdata = "stale";
        viewmessage(roomdata, p, room, 10, 10);
        EXPECT_EQ(roomdata.substr(49), std::string("3500,3500,-2500,2500,0,1,0;") + c.record);
    }
}

TEST(View, WindowAtTheMazeBorder) {
    Harness h(false);
    Room& room = h.openroom(7, 2);
    room.rmaze = {12, 27, 16, 0};  // "," and ";" are ordinary window characters; 0 is a space
    Player& p = member(h, room, 1, {500, 500});
    std::string roomdata;
    // Centre 0,0 puts three window rows below the maze (21 spaces) and two above it (14); at
    // centre 1,1 this is reversed.
    viewmessage(roomdata, p, room, 0, 0);
    EXPECT_EQ(roomdata.substr(0, 49), std::string(21, ' ') + "   ,;  " + "   0   " + std::string(14, ' '));
    p.pos = {1500, 1500};
    viewmessage(roomdata, p, room, 1, 1);
    EXPECT_EQ(roomdata.substr(0, 49), std::string(14, ' ') + "  ,;   " + "  0    " + std::string(21, ' '));
    EXPECT_EQ(roomdata.substr(49), "3500,3500,0,0,0,1,0;");
}

TEST(View, WaitingMemberShowsAtTheCornerPoint) {
    Harness h(false);
    Room& room = h.openroom(7, 6);
    Harness::Peer p = h.play(5, room, {2500, 1500});
    Harness::Peer w = h.play(9, room, {0, 0}, {0, 2500});
    // Waiting is what keeps this player at 0,0 without a frame. The other player still sees it: 0
    // - 2500 + 3500 = 1000 and 0 - 1500 + 3500 = 2000.
    h.sest.players[9].waiting = true;

    stilltick(h);
    auto frames = splitframes(h.received(p));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].second.substr(49), "3500,3500,0,0,0,5,0;1000,2000,0,2500,0,9,0;");
    EXPECT_EQ(h.received(w), "");
    EXPECT_EQ(h.sest.players[9].pos, (Vec{0, 0}));
}

TEST(View, MarkShowsToOthersForOneTickAndNeverToItself) {
    Harness h(false);
    Room& room = h.openroom(7, 6);
    Harness::Peer a = h.play(5, room, {1500, 1500});
    Harness::Peer b = h.play(6, room, {2500, 1500});
    h.sest.players[6].looped = true;
    oncommand(h.sest, b.conn(h.sest), 'm');
    // A second mark in the same tick must leave the flag set, not toggle it off.
    oncommand(h.sest, b.conn(h.sest), 'm');

    // Anything but exactly one frame comes back as a count, so a missing or extra frame fails the
    // comparison with a readable text instead of indexing an empty list.
    const auto records = [&](Harness::Peer& peer) {
        auto frames = splitframes(h.received(peer));
        return frames.size() == 1 ? frames[0].second.substr(49) : "frames: " + std::to_string(frames.size());
    };
    stilltick(h);
    // Flags 3 is looped (1) plus marked (2); the marked player's own record below carries just the
    // 1.
    EXPECT_EQ(records(a), "3500,3500,0,0,0,5,0;4500,3500,0,0,0,6,3;");
    EXPECT_EQ(records(b), "3500,3500,0,0,0,6,1;2500,3500,0,0,0,5,0;");
    stilltick(h);
    // The first tick has used up the mark, so 3 falls back to 1, while looped stays.
    EXPECT_EQ(records(a), "3500,3500,0,0,0,5,0;4500,3500,0,0,0,6,1;");
    EXPECT_EQ(records(b), "3500,3500,0,0,0,6,1;2500,3500,0,0,0,5,0;");
}

TEST(View, CrowdedMessageGoesOutWholeWithTheLongLength) {
    Harness h(false);
    Room& room = h.openroom(7, 6);
    Harness::Peer p = h.play(1, room, {2500, 2500});
    for (uint32_t pid = 1000; pid < 4200; pid++) member(h, room, pid, {2500, 2500});
    std::string expected;
    // The expected payload comes from the encoder itself, so this test checks framing and
    // delivery, not the record texts. With dt 0 the tick must build the same message.
    viewmessage(expected, h.sest.players[1], room, 2, 2);
    ASSERT_GT(expected.size(), 65535u);

    stilltick(h);
    std::string got;
    // One read need not bring the whole message; the limit of 100 ends the loop if bytes never
    // arrive. The 10 is the header: two bytes plus an eight-byte length.
    for (int i = 0; i < 100 && got.size() < expected.size() + 10; i++) got += h.received(p);
    EXPECT_EQ(got.substr(0, 10), header(WS_TEXT, expected.size(), false, Len::SixtyFour));
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of over 65535 bytes.
    EXPECT_TRUE(got.substr(10) == expected) << "payload of " << got.size() - 10 << " bytes";
}

TEST(View, NewVelocityShowsInTheNextTick) {
    Harness h(false);
    Room& room = h.openroom(7, 6);
    Harness::Peer a = h.play(5, room, {1500, 1500});
    Harness::Peer b = h.play(6, room, {2500, 1500}, {2500, 0});
    stilltick(h);
    // Takes the first tick's frame off the connection, so that the later read holds just the one
    // sent after the commands.
    h.received(a);
    oncommand(h.sest, b.conn(h.sest), 'R');
    oncommand(h.sest, b.conn(h.sest), 'u');
    stilltick(h);
    auto frames = splitframes(h.received(a));
    ASSERT_EQ(frames.size(), 1u);
    // The velocity has turned from 2500,0 to 0,2500, while the position is unchanged because dt is
    // 0.
    EXPECT_EQ(frames[0].second.substr(49), "3500,3500,0,0,0,5,0;4500,3500,0,2500,0,6,0;");
}

// A small room's records, a word of the reach set at a time, are the set members' texts one after the other,
// whichever writer the processor runs: both against the plain concatenation, over random words and lengths.
TEST(View, WordWritersGiveTheMembersTextsInOrder) {
    std::mt19937_64 rng(11);
    std::vector<XText> x(64);
    std::vector<YText> y(64);
    std::vector<std::pair<const char*, WordWriter>> writers = {{"narrow", putwordnarrow}};
    // The wide writer joins only where it exists and the processor has AVX; elsewhere the test
    // covers the narrow one alone.
    if (putwordwide != nullptr && __builtin_cpu_supports("avx")) writers.push_back({"wide", putwordwide});
    for (int round = 0; round < 200; round++) {
        for (size_t j = 0; j < 64; j++) {
            // Lengths run from 0 to 7 and from 0 to 31, so empty texts occur too.
            x[j].len = uint8_t(rng() % 8);
            y[j].len = uint8_t(rng() % 32);
            // The whole array is filled, not just the first len characters, so a writer that keeps
            // bytes past len shows up. Lower case for x and upper case for y make a swapped order
            // visible.
            for (char& c : x[j].text) c = char('a' + rng() % 26);
            for (char& c : y[j].text) c = char('A' + rng() % 26);
        }
        // Round 0 takes all 64 members and round 1 none; after that the AND of two draws sets
        // about a quarter of the bits.
        const uint64_t bits = round == 0 ? ~uint64_t(0) : round == 1 ? 0 : rng() & rng();
        std::string want;
        for (size_t j = 0; j < 64; j++) {
            if ((bits >> j & 1) == 0) continue;
            want.append(x[j].text, x[j].len);
            want.append(y[j].text, y[j].len);
        }
        for (const auto& [name, writer] : writers) {
            // The longest output is 64 * (7 + 31) = 2432 characters, which leaves room behind the
            // text for stores that run past its end.
            std::vector<char> out(64 * 40 + 32);
            const char* end = writer(out.data(), bits, x.data(), y.data());
            // The length comes from the returned end, so a wrong end fails as well; with no bits
            // set it must equal the start.
            EXPECT_EQ(std::string(out.data(), size_t(end - out.data())), want) << name << " writer, round " << round;
        }
    }
}
