/*
 * Reads verdicts out of the text Redis sends: a field of INFO, an eviction policy, the kind of an
 * error. Only logerror() has state, the caller's ErrorLog, which it both consults and updates.
 */
#include "redischeck.h"

#include <algorithm>

std::string infofield(std::string_view info, std::string_view field) {
    size_t at = 0;
    while (at < info.size()) {
        size_t end = info.find('\n', at);
        if (end == std::string_view::npos) end = info.size();
        std::string_view line = info.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The colon must come right after the name, so maxmemory does not match the line
        // maxmemory_policy:noeviction.
        if (line.size() > field.size() && line.substr(0, field.size()) == field && line[field.size()] == ':') {
            return std::string(line.substr(field.size() + 1));
        }
        at = end + 1;
    }
    return {};
}

bool evictsplayers(std::string_view policy) { return policy.substr(0, 8) == "allkeys-"; }

bool logerror(ErrorLog& log, std::string_view command, std::string_view error, TimePoint at) {
    std::string kind(command);
    kind += ' ';
    // An error without a space is one word; the cut at 32 characters bounds the key either way.
    kind += error.substr(0, std::min(error.find(' '), size_t(32)));
    const auto it = log.logged.find(kind);
    if (it != log.logged.end()) {
        // A suppressed repeat leaves the stored time alone, so a command failing at every tick
        // still logs once per interval.
        if (at - it->second < std::chrono::seconds(REPEAT_LOG_S)) return false;
        it->second = at;
        return true;
    }
    if (log.logged.size() >= COMMAND_ERROR_KINDS) {
        log.logged.erase(std::min_element(log.logged.begin(), log.logged.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    log.logged.emplace(std::move(kind), at);
    return true;
}

bool waitsforreplicas(std::string_view error) { return error.substr(0, 11) == "NOREPLICAS " || error == "NOREPLICAS"; }
