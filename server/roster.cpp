#include "roster.h"

std::string playerkey(const std::string& world, uint32_t pid) { return world + ":player:" + std::to_string(pid); }

std::string encodeplayer(uint16_t xp) { return std::to_string(unsigned(xp) + 1); }

bool decodeplayer(std::string_view value, size_t nlevels, uint16_t* xp) {
    // At most five digits, no sign, no leading zero: a level is small, and anything else was not written here.
    if (value.empty() || value.size() > 5 || value[0] == '0') return false;
    unsigned level = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        level = level * 10 + unsigned(c - '0');
    }
    if (level > nlevels) return false;
    *xp = uint16_t(level - 1);
    return true;
}

Resume resumption(bool answered, bool stored, bool valid, bool elsewhere, bool local) {
    if (elsewhere) return Resume::Playing;
    if (answered && stored && valid) return Resume::Stored;
    return local ? Resume::Local : Resume::Unknown;
}

bool playingelsewhere(const Remote& r, uint32_t pid) {
    for (const auto& level : r.levels) {
        for (const auto& [sender, set] : level) {
            for (const PresenceRecord& record : set.records) {
                if (record.pid == pid) return true;
            }
        }
    }
    return false;
}
