// --world: whether Redis still holds the world. Redis may lose its data with the link up (FLUSHALL, an
// eviction, an empty replica promoted): nothing would store the campaign again, and the next process to
// start would store its own and make a second world. So once a second one EXISTS asks for the campaign's
// key and the record of one of this process's online players; when Redis holds fewer than asked, `gone`
// stores them again (bus.cpp: the campaign set-if-absent, the visitor count, every online player's record).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "reply.h"
#include "state.h"

struct Link;

struct WorldWatch {
    Link* link{};
    std::string campaignkey;  // NAME:campaign
    std::string world;        // NAME
    bool asking{};            // an EXISTS is on its way
    std::function<void()> gone;
};

// The EXISTS: the campaign's key, and the record of the first member of the first room that has any.
std::vector<std::string> watchcommand(const ServerState& sest, const std::string& campaignkey, const std::string& world);

// The answer to it, of `asked` keys, says some are gone. No answer, or an error, says nothing.
bool keysgone(const Reply& reply, size_t asked);

// Once a second, while the link is up: asks, unless the last question is still on its way.
void watchworld(const ServerState& sest, WorldWatch& w);
