#include "place.h"

#include <array>
#include <charconv>

#include "cell.h"

std::string placekey(const std::string& world, uint32_t pid) { return world + ":place:" + std::to_string(pid); }

std::string encodeplace(const Place& p) {
    return std::to_string(unsigned(p.xp) + 1) + " " + std::to_string(p.pos.x) + " " + std::to_string(p.pos.y) + " " +
           std::to_string(p.initpos.x) + " " + std::to_string(p.initpos.y) + " " + (p.looped ? "1" : "0");
}

namespace {

// A position inside a maze of width w, thousandths of a cell: never 0 (an unplaced player), never beyond.
bool inside(int64_t v, uint32_t w) { return v > 0 && v < int64_t(w) * 1000; }

}  // namespace

bool decodeplace(std::string_view text, const std::vector<uint32_t>& widths, Place* place) {
    constexpr size_t FIELDS = 6;
    constexpr size_t LONGEST = 64;  // six numbers of a few digits and their spaces: anything longer is not ours
    if (text.size() > LONGEST) return false;
    std::array<int64_t, FIELDS> v{};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (size_t k = 0; k < FIELDS; k++) {
        if (k > 0) {
            if (at == end || *at != ' ') return false;
            ++at;
        }
        // Digits only: no sign, no space, nothing but what encodeplace writes.
        if (at == end || *at < '0' || *at > '9') return false;
        const auto [next, ec] = std::from_chars(at, end, v[k]);
        if (ec != std::errc{}) return false;
        at = next;
    }
    if (at != end) return false;
    if (v[0] < 1 || size_t(v[0]) > widths.size() || (v[5] != 0 && v[5] != 1)) return false;
    const uint32_t w = widths[size_t(v[0] - 1)];
    for (size_t k = 1; k <= 4; k++) {
        if (!inside(v[k], w)) return false;
    }
    *place = {uint16_t(v[0] - 1), {int32_t(v[1]), int32_t(v[2])}, {int32_t(v[3]), int32_t(v[4])}, v[5] == 1};
    return true;
}

std::vector<std::string> keepplacecommand(const std::string& world, uint32_t pid, const Place& place) {
    return {"SET", placekey(world, pid), encodeplace(place), "PX", std::to_string(PLACE_KEEP_MS)};
}

std::vector<std::string> takeplacecommand(const std::string& world, uint32_t pid) {
    return {"GETDEL", placekey(world, pid)};
}

bool takeplace(Player& player, const Room& room, const Place& place) {
    if (place.xp != player.xp || player.prid != room.rid) return false;
    const uint32_t w = room.rwidth;
    if (!inside(place.pos.x, w) || !inside(place.pos.y, w) || !inside(place.initpos.x, w) || !inside(place.initpos.y, w)) {
        return false;
    }
    // Standing in the exit cell it would be sent on at once, for a lap or the next maze, by no move of its own.
    const uint32_t cx = uint32_t(place.pos.x) / 1000, cy = uint32_t(place.pos.y) / 1000;
    if (room.rmaze[cy * w + cx] & CELL_EXIT) return false;
    player.pos = place.pos;
    player.initpos = place.initpos;
    player.looped = place.looped;
    player.vel = {0, 0};
    return true;
}
