/*
 * Turns presence messages into bytes and back, with put32 and get32 fixing one byte order for both
 * directions. encodepresence writes the header and then fixed-size records at the offsets that
 * decodepresence and peekpresence read, so a change of layout must reach all three. Decoding
 * checks the header and the length first, then each record as it is read. No state is kept between
 * calls.
 */
#include "presence.h"

namespace {

void put32(std::string* out, uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out->append(b, 4);
}

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

PresenceRecord presencerecord(const Player& player, bool marking) {
    return {player.pid, player.pos, player.vel,
            uint8_t((player.looped ? PRESENCE_LOOPED : 0) | (marking ? PRESENCE_MARKING : 0))};
}

// Records are written in the order given, neither sorted nor checked; decodepresence refuses pids
// that do not ascend, so the caller has to supply them in order.
bool encodepresence(const Presence& msg, std::string* out) {
    out->clear();
    if (msg.records.size() > PRESENCE_RECORDS_MAX) return false;
    out->reserve(PRESENCE_HEADER + msg.records.size() * PRESENCE_RECORD);
    *out += char(PRESENCE_VERSION);
    *out += char(msg.level);
    *out += char(uint8_t(msg.records.size() >> 8));
    *out += char(uint8_t(msg.records.size()));
    put32(out, msg.online);
    put32(out, uint32_t(msg.process >> 32));
    put32(out, uint32_t(msg.process));
    put32(out, uint32_t(msg.campaign >> 32));
    put32(out, uint32_t(msg.campaign));
    for (const PresenceRecord& r : msg.records) {
        put32(out, r.pid);
        put32(out, uint32_t(r.pos.x));
        put32(out, uint32_t(r.pos.y));
        put32(out, uint32_t(r.vel.x));
        put32(out, uint32_t(r.vel.y));
        *out += char(r.flags);
    }
    return true;
}

bool decodepresence(std::string_view bytes, const std::vector<uint32_t>& widths, Presence* msg) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    if (bytes.size() < PRESENCE_HEADER || p[0] != PRESENCE_VERSION) return false;
    const uint8_t level = p[1];
    const size_t count = size_t(p[2]) << 8 | p[3];
    static_assert(PRESENCE_RECORDS_MAX == 0xffff, "the count's two bytes hold the limit and no more");
    // The count is checked against the bytes before anything is reserved for it.
    if ((bytes.size() - PRESENCE_HEADER) % PRESENCE_RECORD != 0 ||
        (bytes.size() - PRESENCE_HEADER) / PRESENCE_RECORD != count) {
        return false;
    }
    if (level == PRESENCE_BEAT ? count != 0 : level >= widths.size()) return false;
    msg->level = level;
    msg->online = get32(p + 4);
    msg->process = uint64_t(get32(p + 8)) << 32 | get32(p + 12);
    msg->campaign = uint64_t(get32(p + 16)) << 32 | get32(p + 20);
    // The length check has tied count to the bytes: a message of 66 leaves 42 after the header,
    // two records of 21, so count is 2 here.
    msg->records.resize(count);
    // Positions as the game keeps them: never negative, inside the maze. Views subtract them from each other
    // in 32 bits, which only such positions keep from overflowing.
    const int64_t span = level == PRESENCE_BEAT ? 0 : int64_t(widths[level]) * 1000;
    // Starting from 0 lets the one comparison below refuse a pid of 0 as well as a repeated or
    // descending one.
    uint32_t last = 0;
    for (size_t i = 0; i < count; i++) {
        const uint8_t* r = p + PRESENCE_HEADER + i * PRESENCE_RECORD;
        PresenceRecord& rec = msg->records[i];
        rec.pid = get32(r);
        rec.pos = {int32_t(get32(r + 4)), int32_t(get32(r + 8))};
        rec.vel = {int32_t(get32(r + 12)), int32_t(get32(r + 16))};
        rec.flags = r[20];
        const bool inside = rec.pos.x >= 0 && rec.pos.y >= 0 && rec.pos.x < span && rec.pos.y < span;
        if (rec.pid <= last || !inside || (rec.flags & ~(PRESENCE_LOOPED | PRESENCE_MARKING)) != 0) {
            // Only the records are emptied; level, online, process and campaign already hold this
            // message's values, so the return value decides whether msg counts.
            msg->records.clear();
            return false;
        }
        last = rec.pid;
    }
    return true;
}

bool peekpresence(std::string_view bytes, PresenceHead* head) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    if (bytes.size() < PRESENCE_HEADER || p[0] != PRESENCE_VERSION) return false;
    // Level and count are taken as written; only decodepresence compares them with the campaign
    // and the length.
    head->level = p[1];
    head->count = size_t(p[2]) << 8 | p[3];
    head->process = uint64_t(get32(p + 8)) << 32 | get32(p + 12);
    return true;
}
