#include "lease.h"

#include "rediscall.h"

std::string onlinekey(const std::string& world, uint32_t pid) { return world + ":online:" + std::to_string(pid); }

std::string leaseholder(uint64_t process) { return processid(process); }

const char* const LEASE_CLAIM =
    "local taken = {} "
    "for i, key in ipairs(KEYS) do "
    "local holder = redis.call('GET', key) "
    "if holder == false or holder == ARGV[1] then redis.call('SET', key, ARGV[1], 'PX', ARGV[2]) "
    "else taken[#taken + 1] = i end "
    "end "
    "return table.concat(taken, ' ')";

const char* const LEASE_RELEASE =
    "for _, key in ipairs(KEYS) do "
    "if redis.call('GET', key) == ARGV[1] then redis.call('DEL', key) end "
    "end "
    "return 0";

bool decodeclaim(std::string_view text, size_t nkeys, std::vector<size_t>* taken) {
    taken->clear();
    size_t at = 0;
    while (at < text.size()) {
        if (!taken->empty()) {
            if (text[at] != ' ') return false;
            at++;
        }
        // A position: 1 to nkeys, no leading zero, ascending as the script walks the keys.
        size_t pos = 0, digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 10) {
            if (digits == 0 && text[at] == '0') return false;
            pos = pos * 10 + size_t(text[at] - '0');
            at++, digits++;
        }
        if (digits == 0 || pos > nkeys || (!taken->empty() && pos - 1 <= taken->back())) return false;
        taken->push_back(pos - 1);
    }
    return true;
}
