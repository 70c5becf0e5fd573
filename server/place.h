// --world: a player's place, handed over by a process that stops to the one that takes the player next, so
// that a handover keeps the player where it stood. The stop keeps NAME:place:<pid> for each player it hands
// back, holding the level, the position, the spawn point and the lap ("L X Y IX IY LAP", decimal: the level
// counted from 1 as the player's record is), for PLACE_KEEP_MS; the process the player comes back to takes the
// key (and deletes it, so it serves once) with its question about the pid, and places the player there rather
// than at a random point. Pure: the record, the commands and the placing decision; the roster's commands
// (rosterbus.h) and the stop do the asking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"

struct Place {
    uint16_t xp{};
    Vec pos;
    Vec initpos;
    bool looped{};
    bool operator==(const Place&) const = default;
};

std::string placekey(const std::string& world, uint32_t pid);
std::string encodeplace(const Place& place);
// False for anything but a place in a maze of the campaign whose room widths (by level) are widths, written
// as encodeplace writes it: the record comes from Redis, which anybody who can write there may have changed.
bool decodeplace(std::string_view text, const std::vector<uint32_t>& widths, Place* place);

// The place of a player to keep for the next process (its level, where it stands and started, its lap).
std::vector<std::string> keepplacecommand(const std::string& world, uint32_t pid, const Place& place);
// The place kept for a pid, taken so that it serves once.
std::vector<std::string> takeplacecommand(const std::string& world, uint32_t pid);

// What a player just placed in its room (by levelup: waiting, unplaced) makes of a place handed over: true,
// and the player stands there with its lap and spawn point, when the place is of the player's level and off
// the exit cell; else false, and it is spawned as any other.
bool takeplace(Player& player, const Room& room, const Place& place);
