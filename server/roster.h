// --world: the world's players in its Redis, one key each, NAME:player:<pid>, holding the player's level
// in decimal, counted from 1 as the level channels are (a new player's is "1"). A player is not bound to the
// process that made it: any process of the world resumes it at its stored level. Pure: the record's
// encoding, the commands, and what each answer of Redis makes of a join, a level or an upgrade; the roster's
// commands (rosterbus.h) do the asking and act on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "reply.h"

std::string playerkey(const std::string& world, uint32_t pid);

std::string encodeplayer(uint16_t xp);
// False for anything but a level of a campaign of nlevels levels, written as encodeplayer writes it.
bool decodeplayer(std::string_view value, size_t nlevels, uint16_t* xp);

// A new player's record, stored only if no process of the world has made the pid yet and no other than
// `holder` holds its lease (lease.h, JOIN_WRITE).
std::vector<std::string> joincommand(const std::string& world, uint32_t pid, const std::string& holder);
// A player's level, written over what was there while `holder` holds the pid's lease, or while the record is
// still `known` (the level this process last knew Redis holds; none: the lease alone) with the lease
// nobody's (lease.h, LEVEL_WRITE).
std::vector<std::string> levelcommand(const std::string& world, uint32_t pid, uint16_t xp, const std::string& holder,
                                      std::optional<uint16_t> known);
// What the world has of a pid.
std::vector<std::string> resumecommand(const std::string& world, uint32_t pid);

// What the answer to joincommand makes of the join.
enum class JoinAnswer {
    Stored,  // the player is the world's: the join is answered
    Taken,   // another process of the world made this pid first: refused as a pid that cannot be made
    Failed,  // no answer, or not the one expected: refused, with a line saying why
};
JoinAnswer joinanswer(Answer answer);


// What Redis's answer about a pid makes of an upgrade that asked it (one of a pid this process does not
// know, or of a player it knows who is not connected here: the player may have played on elsewhere since).
enum class Resume {
    Stored,   // the world has its level: the player is made here at it, or a known one takes it, and plays on
    Local,    // this process knows the player and the world cannot tell more: it plays on as it is here
    Playing,  // another process of the world holds it online (its lease): refused as a pid already playing
    Unknown,  // neither the world nor this process knows it: refused as an unknown pid
};
// answered: Redis answered at all; stored: it holds a record for the pid; valid: the record decodes;
// elsewhere: another process holds the pid's lease (lease.h); local: this process has a record of the player.
Resume resumption(bool answered, bool stored, bool valid, bool elsewhere, bool local);

// The same from the answer to resumecommand itself, for a campaign of nlevels levels: with the level the
// world has (xp) when Stored, and badrecord when Redis holds a record that is no level of this campaign.
struct Resumed {
    Resume what{};
    uint16_t xp{};
    bool badrecord{};
};
Resumed resumed(const Reply& reply, size_t nlevels, bool elsewhere, bool local);
