// The presence message: what one process of a world tells the others after each tick, on the bus. Pure:
// records in, bytes out; bytes in, records or "bad" out. Bytes from the bus are input like any other: another
// process, an old version of this one, or anybody who can publish on the Redis may have sent them.
//
// Layout, numbers big-endian:
//   0  version (1)
//   1  level: the campaign index of the room the records are in, or PRESENCE_BEAT
//   2  number of records (2 bytes)
//   4  players online in the sending process (4 bytes): the count its own /stats gives
//   8  the sending process's id (8 bytes), drawn at its start
//  16  the campaign's id (8 bytes, campaignid())
//  24  the records, PRESENCE_RECORD bytes each, in ascending pid order: pid (4), x, y, vx, vy (4 each,
//      signed), flags (1: the lap flag 1, the mark flag 2)
// A level's message has the records of the sender's members of that room (none when its last one has just
// left); a beat has none and tells that the process lives and how many it has online.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"

constexpr uint8_t PRESENCE_VERSION = 1;
constexpr uint8_t PRESENCE_BEAT = 255;
constexpr size_t PRESENCE_HEADER = 24;
constexpr size_t PRESENCE_RECORD = 21;
// The most records one message can carry: its count has two bytes. The encoder refuses more rather than
// cutting the message short, and the decoder cannot be told more.
constexpr size_t PRESENCE_RECORDS_MAX = 65535;
constexpr uint8_t PRESENCE_LOOPED = 1, PRESENCE_MARKING = 2;

struct PresenceRecord {
    uint32_t pid{};
    Vec pos;
    Vec vel;
    uint8_t flags{};
    bool operator==(const PresenceRecord&) const = default;
};

struct Presence {
    uint8_t level{};      // a campaign index, or PRESENCE_BEAT
    uint32_t online{};
    uint64_t process{};
    uint64_t campaign{};
    std::vector<PresenceRecord> records;
    bool operator==(const Presence&) const = default;
};

// The record of a member as the view shows it: position, velocity, lap flag and mark flag.
PresenceRecord presencerecord(const Player& player, bool marking);

// Writes the message to out (which it clears first). False, and out empty, when it has more than
// PRESENCE_RECORDS_MAX records: a message never leaves anybody out silently.
bool encodepresence(const Presence& msg, std::string* out);

// Reads one message. widths are the campaign's room widths by level. False ("bad") when the bytes are not
// exactly one message of the known version: cut short or followed by more, a count the bytes do not hold
// (so never more than PRESENCE_RECORDS_MAX),
// a level outside the campaign, a beat with records, a pid of 0 or out of ascending order, a position
// outside the level's maze, flags beyond the two known ones. Never reads past the bytes.
bool decodepresence(std::string_view bytes, const std::vector<uint32_t>& widths, Presence* msg);

// The header alone, read without the records: level, count and sender. False when the bytes are shorter
// than a header or of another version. What a message would cost can be judged before it is decoded.
struct PresenceHead {
    uint8_t level{};
    size_t count{};
    uint64_t process{};
};
bool peekpresence(std::string_view bytes, PresenceHead* head);
