/*
 * Builds the Redis commands for a player's record and judges their answers, keeping no state.
 * Levels count from 0 in memory and from 1 in Redis. An upgrade's answer goes through resumed,
 * which decodes the record and lets resumption pick the outcome.
 */
#include "roster.h"

#include "lease.h"

std::string playerkey(const std::string& world, uint32_t pid) { return world + ":player:" + std::to_string(pid); }

std::string encodeplayer(uint16_t xp) { return std::to_string(unsigned(xp) + 1); }

// Writes xp only on success: with nlevels 20, "20" gives 19, while "21" and "020" return false and
// leave it alone.
bool decodeplayer(std::string_view value, size_t nlevels, uint16_t* xp) {
    // At most five digits, no sign, no leading zero: a level is small, and anything else was not written here.
    if (value.empty() || value.size() > 5 || value[0] == '0') return false;
    unsigned level = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return false;
        level = level * 10 + unsigned(c - '0');
    }
    // Level 0 cannot get here, as a leading zero was refused, so the subtraction below never
    // wraps.
    if (level > nlevels) return false;
    *xp = uint16_t(level - 1);
    return true;
}

std::vector<std::string> joincommand(const std::string& world, uint32_t pid, const std::string& holder) {
    return {"EVAL", JOIN_WRITE, "2", playerkey(world, pid), onlinekey(world, pid), encodeplayer(0), holder};
}

std::vector<std::string> levelcommand(const std::string& world, uint32_t pid, uint16_t xp, const std::string& holder,
                                      std::optional<uint16_t> known) {
    // Lease key first, record key second: the reverse of joincommand, and EVAL passes keys by
    // position.
    return {"EVAL", LEVEL_WRITE, "2", onlinekey(world, pid), playerkey(world, pid), holder, encodeplayer(xp),
            known ? encodeplayer(*known) : std::string()};
}

std::vector<std::string> resumecommand(const std::string& world, uint32_t pid) {
    return {"GET", playerkey(world, pid)};
}

JoinAnswer joinanswer(Answer answer) {
    if (answer == Answer::Status) return JoinAnswer::Stored;
    if (answer == Answer::Nil) return JoinAnswer::Taken;
    return JoinAnswer::Failed;
}


Resumed resumed(const Reply& reply, size_t nlevels, bool elsewhere, bool local) {
    const bool answered = reply.answer != Answer::None && reply.answer != Answer::Error;
    const bool stored = answered && reply.answer == Answer::Text;
    Resumed out;
    const bool valid = stored && decodeplayer(reply.text, nlevels, &out.xp);
    out.badrecord = stored && !valid;
    out.what = resumption(answered, stored, valid, elsewhere, local);
    // A valid record of a pid held elsewhere was decoded too; its level is dropped here.
    if (out.what != Resume::Stored) out.xp = 0;
    return out;
}

Resume resumption(bool answered, bool stored, bool valid, bool elsewhere, bool local) {
    // Tested first, so another process's lease outweighs even a valid record.
    if (elsewhere) return Resume::Playing;
    if (answered && stored && valid) return Resume::Stored;
    return local ? Resume::Local : Resume::Unknown;
}
