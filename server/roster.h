// --world: the world's players in its Redis, one key each, NAME:player:<pid>, holding the player's level
// in decimal, counted from 1 as the level channels are (a new player's is "1"). A player is not bound to the
// process that made it: any process of the world resumes it at its stored level. Pure: the record's
// encoding and what an upgrade of a pid this process does not know becomes; the bus does the asking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remote.h"

std::string playerkey(const std::string& world, uint32_t pid);

std::string encodeplayer(uint16_t xp);
// False for anything but a level of a campaign of nlevels levels, written as encodeplayer writes it.
bool decodeplayer(std::string_view value, size_t nlevels, uint16_t* xp);

// What Redis's answer about a pid makes of an upgrade that asked it (one of a pid this process does not
// know, or of a player it knows who is not connected here: the player may have played on elsewhere since).
enum class Resume {
    Stored,   // the world has its level: the player is made here at it, or a known one takes it, and plays on
    Local,    // this process knows the player and the world cannot tell more: it plays on as it is here
    Playing,  // another process of the world has it online: refused as a pid already playing
    Unknown,  // neither the world nor this process knows it: refused as an unknown pid
};
// answered: Redis answered at all; stored: it holds a record for the pid; valid: the record decodes;
// elsewhere: another process's presence shows the pid; local: this process has a record of the player.
Resume resumption(bool answered, bool stored, bool valid, bool elsewhere, bool local);

// The pid is among the players another process's latest presence messages show.
bool playingelsewhere(const Remote& r, uint32_t pid);
