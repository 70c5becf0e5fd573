/*
 * Turns the campaign's rooms into rows, the rows into one byte string and back, and puts rows into
 * the server state, as new rooms or over the mazes already there. Bytes from elsewhere must pass
 * decodecampaign and then samesizes before adoptcampaign takes their rows, which it matches to
 * rooms by level and not by id.
 */
#include "campaign.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "cell.h"
#include "maze.h"
#include "roomcopy.h"

namespace {
constexpr uint8_t CAMPAIGN_VERSION = 1;
}  // namespace

std::vector<StoredRoom> campaignrooms(const ServerState& sest) {
    std::vector<StoredRoom> rooms;
    for (const Room* room : sest.campaign) rooms.push_back({room->rid, room->rwidth, room->rmaze});
    return rooms;
}

bool samesizes(const std::vector<StoredRoom>& rooms) {
    return rooms.size() == std::size(ROOM_SIZES) &&
           std::equal(rooms.begin(), rooms.end(), std::begin(ROOM_SIZES),
                      [](const StoredRoom& r, uint32_t width) { return r.width == width; });
}

bool installcampaign(ServerState& sest, std::vector<StoredRoom> rooms) {
    for (StoredRoom& stored : rooms) {
        Room* room = putroom(sest, stored.rid, stored.width, std::move(stored.cells));
        if (room == nullptr) return false;
        sest.campaign.push_back(room);
    }
    return true;
}

size_t adoptcampaign(ServerState& sest, const std::vector<StoredRoom>& rooms) {
    size_t n = 0;
    for (size_t level = 0; level < sest.campaign.size() && level < rooms.size(); level++) {
        Room& room = *sest.campaign[level];
        // The room keeps its rwidth, so cells of another width would not match it.
        if (rooms[level].width != room.rwidth) continue;
        room.rmaze = rooms[level].cells;
        for (auto& [pid, player] : room.players) {
            player->pos = {0, 0};
            player->looped = false;
            n++;
        }
        roomcopies().membershipchanged(room);
    }
    return n;
}

std::string encodecampaign(const std::vector<StoredRoom>& rooms) {
    std::string out;
    out += char(CAMPAIGN_VERSION);
    // One byte for the count and two for a width limit the format to 255 rooms, each at most 65535
    // wide.
    out += char(uint8_t(rooms.size()));
    for (const StoredRoom& room : rooms) {
        for (int shift = 24; shift >= 0; shift -= 8) out += char(uint8_t(room.rid >> shift));
        out += char(uint8_t(room.width >> 8));
        out += char(uint8_t(room.width));
        out.append(room.cells.begin(), room.cells.end());
    }
    return out;
}

bool decodecampaign(std::string_view bytes, std::vector<StoredRoom>* out) {
    // Emptied first and filled only at the end from a local list, so a refusal halfway leaves no
    // rooms behind.
    out->clear();
    std::vector<StoredRoom> rooms;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t left = bytes.size();
    if (left < 2 || p[0] != CAMPAIGN_VERSION || p[1] == 0) return false;
    const size_t count = p[1];
    p += 2, left -= 2;
    std::set<uint32_t> rids;
    for (size_t i = 0; i < count; i++) {
        if (left < 6) return false;
        const uint32_t rid = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        const uint32_t width = uint32_t(p[4]) << 8 | p[5];
        p += 6, left -= 6;
        // At most 65535 × 65535 = 4294836225, which fits even 32 bits, so the comparison with left
        // sees the true size.
        const size_t ncells = size_t(width) * width;
        // left must cover ncells before the cells are scanned and copied below.
        if (rid == 0 || width == 0 || !rids.insert(rid).second || left < ncells) return false;
        if (!std::all_of(p, p + ncells, [](uint8_t c) { return (c & ~CELL_BITS) == 0; })) return false;
        rooms.push_back({rid, width, std::vector<uint8_t>(p, p + ncells)});
        p += ncells, left -= ncells;
    }
    if (left != 0) return false;
    *out = std::move(rooms);
    return true;
}

uint64_t campaignid(std::string_view bytes) {
    uint64_t h = 14695981039346656037u;
    // Without the cast, a byte above 127 would be sign-extended where char is signed, and
    // processes on different platforms could disagree on the id.
    for (const char c : bytes) h = (h ^ uint8_t(c)) * 1099511628211u;
    return h;
}
