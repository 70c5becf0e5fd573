// The bytes of the world's bus: presence messages and the campaign as Redis keeps it. Round trips of a table
// of messages, and bad input refused: cut at every byte, a byte too many, and every field out of its range.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "campaign.h"
#include "cell.h"
#include "maze.h"
#include "presence.h"

namespace {

const std::vector<uint32_t> WIDTHS(std::begin(ROOM_SIZES), std::end(ROOM_SIZES));

Presence message(uint8_t level, std::vector<PresenceRecord> records) {
    return {level, 42, 0x0123456789abcdefu, 0xfedcba9876543210u, std::move(records)};
}

std::string encoded(const Presence& msg) {
    std::string out;
    encodepresence(msg, &out);
    return out;
}

// A valid level-1 message of three records to damage.
std::string sample() {
    return encoded(message(0, {{5, {1, 1}, {2500, 0}, 0}, {70000, {9999, 0}, {0, -2500}, 3}, {4294967295u, {0, 0}, {}, 2}}));
}

void put32(std::string& s, size_t at, uint32_t v) {
    for (int k = 0; k < 4; k++) s[at + size_t(k)] = char(uint8_t(v >> (24 - 8 * k)));
}

}  // namespace

TEST(Presence, RoundTripTable) {
    std::vector<PresenceRecord> crowd;
    for (uint32_t i = 1; i <= 1000; i++) crowd.push_back({i * 4000, {int32_t(i * 7 % 10000), int32_t(i * 13 % 10000)}, {SPEED, -SPEED}, uint8_t(i % 4)});
    const struct {
        const char* name;
        Presence msg;
    } cases[] = {
        {"a beat", message(PRESENCE_BEAT, {})},
        {"a level left by its last player", message(3, {})},
        {"one waiting player at the corner", message(0, {{1, {0, 0}, {}, 0}})},
        {"the far corner of the largest maze", message(6, {{7, {39999, 39999}, {}, 1}})},
        {"velocities of any size", message(2, {{9, {1000, 2000}, {INT32_MIN, INT32_MAX}, 2}})},
        {"a thousand players", message(0, crowd)},
        {"zero ids and counts", {0, 0, 0, 0, {{1, {5, 5}, {}, 0}}}},
    };
    for (const auto& c : cases) {
        const std::string bytes = encoded(c.msg);
        EXPECT_EQ(bytes.size(), PRESENCE_HEADER + PRESENCE_RECORD * c.msg.records.size()) << c.name;
        Presence back;
        ASSERT_TRUE(decodepresence(bytes, WIDTHS, &back)) << c.name;
        EXPECT_EQ(back, c.msg) << c.name;
    }
    // The layout by its bytes: header fields and one record, big-endian.
    const std::string one = encoded(message(1, {{0x01020304, {0x0a0b, 0x0c0d}, {-1, 2}, 3}}));
    EXPECT_EQ(one, std::string("\x01\x01\x00\x01\x00\x00\x00\x2a\x01\x23\x45\x67\x89\xab\xcd\xef"
                               "\xfe\xdc\xba\x98\x76\x54\x32\x10"
                               "\x01\x02\x03\x04\x00\x00\x0a\x0b\x00\x00\x0c\x0d\xff\xff\xff\xff\x00\x00\x00\x02\x03",
                               45));
}

// The count's two bytes are the limit: a message of PRESENCE_RECORDS_MAX records goes whole, one more is
// refused by the encoder rather than cut, and the bytes of one more (whose count would read 0) are bad.
TEST(Presence, RecordsLimitIsKeptBothWays) {
    std::vector<PresenceRecord> all;
    for (uint32_t i = 1; i <= PRESENCE_RECORDS_MAX + 1; i++) all.push_back({i, {int32_t(i % 10000), 0}, {}, 0});
    Presence msg = message(0, all);
    std::string out = "old";
    EXPECT_FALSE(encodepresence(msg, &out));
    EXPECT_TRUE(out.empty());

    msg.records.pop_back();
    ASSERT_TRUE(encodepresence(msg, &out));
    ASSERT_EQ(out.size(), PRESENCE_HEADER + PRESENCE_RECORDS_MAX * PRESENCE_RECORD);
    Presence back;
    ASSERT_TRUE(decodepresence(out, WIDTHS, &back));
    EXPECT_EQ(back.records.size(), PRESENCE_RECORDS_MAX);

    // One record more, written by hand: the count wraps to 0 and no longer matches the bytes.
    std::string over = out;
    over.append(out, out.size() - PRESENCE_RECORD, PRESENCE_RECORD);
    put32(over, over.size() - PRESENCE_RECORD, PRESENCE_RECORDS_MAX + 1);
    over[2] = over[3] = 0;
    EXPECT_FALSE(decodepresence(over, WIDTHS, &back));
}

TEST(Presence, CutShortOrLongIsBad) {
    const std::string whole = sample();
    Presence msg;
    ASSERT_TRUE(decodepresence(whole, WIDTHS, &msg));
    for (size_t n = 0; n < whole.size(); n++) {
        EXPECT_FALSE(decodepresence(std::string_view(whole.data(), n), WIDTHS, &msg)) << "cut at " << n;
    }
    EXPECT_FALSE(decodepresence(whole + '\0', WIDTHS, &msg));
    EXPECT_FALSE(decodepresence(whole + std::string(PRESENCE_RECORD, '\0'), WIDTHS, &msg)) << "a record beyond the count";
}

// The header alone is read for the caps, before the records: whatever the records hold.
TEST(Presence, TheHeaderIsReadAlone) {
    std::string bytes;
    ASSERT_TRUE(encodepresence(Presence{3, 9, 0x0102030405060708ull, 77, {{5, {1, 1}, {}, 0}, {6, {2, 2}, {}, 0}}}, &bytes));
    PresenceHead head;
    ASSERT_TRUE(peekpresence(bytes, &head));
    EXPECT_EQ(head.level, 3);
    EXPECT_EQ(head.count, 2u);
    EXPECT_EQ(head.process, 0x0102030405060708ull);
    // Records cut short, or a count the bytes do not hold: the header still reads (the decoder refuses them).
    ASSERT_TRUE(peekpresence(bytes.substr(0, PRESENCE_HEADER), &head));
    EXPECT_EQ(head.count, 2u);
    EXPECT_FALSE(peekpresence(bytes.substr(0, PRESENCE_HEADER - 1), &head));
    bytes[0] = char(PRESENCE_VERSION + 1);
    EXPECT_FALSE(peekpresence(bytes, &head));
}

TEST(Presence, FieldsOutOfRangeAreBad) {
    const size_t rec0 = PRESENCE_HEADER, rec1 = PRESENCE_HEADER + PRESENCE_RECORD;
    const struct {
        const char* name;
        void (*damage)(std::string&, size_t, size_t);
    } cases[] = {
        {"version 0", [](std::string& s, size_t, size_t) { s[0] = 0; }},
        {"version 2", [](std::string& s, size_t, size_t) { s[0] = 2; }},
        {"count one more than the bytes", [](std::string& s, size_t, size_t) { s[3] = 4; }},
        {"count of 65535 over three records", [](std::string& s, size_t, size_t) { s[2] = s[3] = char(0xff); }},
        {"count one less than the bytes", [](std::string& s, size_t, size_t) { s[3] = 2; }},
        {"level 8, beyond the campaign", [](std::string& s, size_t, size_t) { s[1] = 7; }},
        {"level 254", [](std::string& s, size_t, size_t) { s[1] = char(254); }},
        {"a beat with records", [](std::string& s, size_t, size_t) { s[1] = char(PRESENCE_BEAT); }},
        {"pid 0", [](std::string& s, size_t r, size_t) { put32(s, r, 0); }},
        {"pids out of order", [](std::string& s, size_t r, size_t) { put32(s, r, 80000); }},
        {"the same pid twice", [](std::string& s, size_t r, size_t r1) { put32(s, r1, 5); (void)r; }},
        {"x at the maze's width", [](std::string& s, size_t r, size_t) { put32(s, r + 4, 10000); }},
        {"y negative", [](std::string& s, size_t r, size_t) { put32(s, r + 8, uint32_t(-1)); }},
        {"x at the lowest integer", [](std::string& s, size_t r, size_t) { put32(s, r + 4, 0x80000000u); }},
        {"an unknown flag", [](std::string& s, size_t r, size_t) { s[r + 20] = 4; }},
    };
    for (const auto& c : cases) {
        std::string bytes = sample();
        c.damage(bytes, rec0, rec1);
        Presence msg;
        EXPECT_FALSE(decodepresence(bytes, WIDTHS, &msg)) << c.name;
    }
    // A level's positions are checked against its own maze: 10999 is inside level 2's, not level 1's.
    std::string wide = encoded(message(1, {{5, {10999, 15999}, {}, 0}}));
    Presence msg;
    EXPECT_TRUE(decodepresence(wide, WIDTHS, &msg));
    wide[1] = 0;
    EXPECT_FALSE(decodepresence(wide, WIDTHS, &msg));
}

TEST(Campaign, RoundTripAndBadValues) {
    ServerState sest;
    mkcampaign(sest);
    const std::vector<StoredRoom> rooms = campaignrooms(sest);
    ASSERT_TRUE(samesizes(rooms));
    const std::string bytes = encodecampaign(rooms);
    std::vector<StoredRoom> back;
    ASSERT_TRUE(decodecampaign(bytes, &back));
    EXPECT_EQ(back, rooms);
    EXPECT_EQ(campaignid(bytes), campaignid(encodecampaign(back)));

    // Every cut, in the headers and in the cells, of a small campaign of two rooms.
    const std::vector<StoredRoom> two = {{7, 2, {CELL_UP, CELL_RIGHT, CELL_DOWN, CELL_EXIT}}, {9, 1, {0}}};
    const std::string small = encodecampaign(two);
    ASSERT_TRUE(decodecampaign(small, &back));
    for (size_t n = 0; n < small.size(); n++) EXPECT_FALSE(decodecampaign(small.substr(0, n), &back)) << "cut at " << n;
    EXPECT_TRUE(back.empty());

    const struct {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"a byte too many", small + '\0'},
        {"version 2", "\x02" + small.substr(1)},
        {"no rooms", std::string("\x01\x00", 2)},
        {"room id 0", encodecampaign({{0, 1, {0}}})},
        {"a room id twice", encodecampaign({{7, 1, {0}}, {7, 1, {0}}})},
        {"width 0", encodecampaign({{7, 0, {}}})},
        {"a cell with an unknown bit", encodecampaign({{7, 1, {0x20}}})},
    };
    for (const auto& c : bad) EXPECT_FALSE(decodecampaign(c.bytes, &back)) << c.name;
    // Other sizes than this server's are a value of the format, but not this server's campaign.
    ASSERT_TRUE(decodecampaign(small, &back));
    EXPECT_FALSE(samesizes(back));
}
