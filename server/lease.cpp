/*
 * Builds the key and holder text that go into the scripts, and turns the scripts' answers into
 * decisions. A claim's or renewal's answer is decoded into key positions; renewed() then judges
 * each renewed pid against the time leaseuntil gave it earlier, and leaselapsed tells when serving
 * must stop. Nothing here keeps state or talks to Redis, so times and answers all come from the
 * caller.
 */
#include "lease.h"

#include <algorithm>

#include "rediscall.h"

std::string onlinekey(const std::string& world, uint32_t pid) { return world + ":online:" + std::to_string(pid); }

std::string leaseholder(uint64_t process) { return processid(process); }

// GET on a missing key is false in Lua. Keys are taken one by one, not all or nothing: with the
// second and third of three held elsewhere, the first is taken and the answer is "2 3".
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

const char* const LEASE_RENEW =
    "local taken, gone = {}, {} "
    "for i, key in ipairs(KEYS) do "
    "local holder = redis.call('GET', key) "
    "if holder == ARGV[1] then redis.call('SET', key, ARGV[1], 'PX', ARGV[2]) "
    "elseif holder == false then redis.call('SET', key, ARGV[1], 'PX', ARGV[2]) gone[#gone + 1] = i "
    "else taken[#taken + 1] = i end "
    "end "
    "return table.concat(taken, ' ') .. ';' .. table.concat(gone, ' ')";

// A successful SET comes back as a status and the refusals as plain strings, which is how
// levelanswer tells them apart.
const char* const LEVEL_WRITE =
    "local holder = redis.call('GET', KEYS[1]) "
    "if holder == ARGV[1] then return redis.call('SET', KEYS[2], ARGV[2]) end "
    "if holder == false and ARGV[3] ~= '' then "
    "local now = redis.call('GET', KEYS[2]) "
    "if now == false or now == ARGV[3] then return redis.call('SET', KEYS[2], ARGV[2]) end "
    "end "
    "if holder == false then return 'gone' end "
    "return 'taken'";

// Lua's false reaches the caller as nil, the same answer SET gives when NX finds the record
// already there.
const char* const JOIN_WRITE =
    "local holder = redis.call('GET', KEYS[2]) "
    "if holder and holder ~= ARGV[2] then return false end "
    "return redis.call('SET', KEYS[1], ARGV[1], 'NX')";

// "2 5" for five keys gives 1 and 4; "5 2", "2 2", "0" and "2 " are refused. After false, *taken
// may hold the positions read so far.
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
        // The digit limit keeps pos from overflowing a 64-bit size_t before it is checked against
        // nkeys.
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

// "1 3;2" gives taken 0 and 2, retaken 1. A second ';' fails as a non-digit in the right half.
bool decoderenew(std::string_view text, size_t nkeys, std::vector<size_t>* taken, std::vector<size_t>* retaken) {
    const size_t cut = text.find(';');
    taken->clear();
    retaken->clear();
    if (cut == std::string_view::npos || !decodeclaim(text.substr(0, cut), nkeys, taken) ||
        !decodeclaim(text.substr(cut + 1), nkeys, retaken)) {
        taken->clear();
        retaken->clear();
        return false;
    }
    // A key is one or the other.
    for (size_t i : *retaken) {
        // The search relies on the ascending order decodeclaim enforces.
        if (std::binary_search(taken->begin(), taken->end(), i)) {
            taken->clear();
            retaken->clear();
            return false;
        }
    }
    return true;
}

Renewed renewed(bool taken, bool retaken, Steady at, Steady until) {
    if (taken) return Renewed::Lost;
    if (retaken && at >= until) return Renewed::Lost;
    return Renewed::Kept;
}

Steady leaseuntil(Steady sent, Steady confirmed) {
    // The minimum comes before the addition, so a confirmed of Steady::max() cannot overflow. Sent
    // at 10 s but confirmed at 7 s, the life counts from 7 s.
    return std::min(sent, confirmed) + std::chrono::milliseconds(LEASE_MS);
}

bool leaselapsed(Steady until, Steady at) { return at + std::chrono::milliseconds(LEASE_MARGIN_MS) >= until; }

LevelAnswer levelanswer(Answer answer, std::string_view text) {
    if (answer == Answer::Status) return LevelAnswer::Written;
    if (answer == Answer::Text && text == "gone") return LevelAnswer::NoLease;
    if (answer == Answer::Text && text == "taken") return LevelAnswer::NotYours;
    // Errors, missing answers and unknown texts all end here, so the level counts as still to be
    // written.
    return LevelAnswer::Unsent;
}
