// --world: whether Redis still holds the world. Redis may lose its data with the link up (FLUSHALL, an
// eviction, an empty replica promoted): nothing would store the campaign again, and the next process to
// start would store its own and make a second world. So once a second one EXISTS asks for the campaign's
// key and the record of one of this process's online players; when Redis holds fewer than asked, `gone`
// stores them again (bus.cpp: the campaign set-if-absent, the visitor count, every online player's record).
// A GET beside it compares the campaign Redis holds with this process's own: when another one won (a
// FLUSHALL raced by a process starting, a restore of an old dump), the world is that one, and `foreign`
// joins it (bus.cpp): no two worlds on one Redis, not even for a second.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "reply.h"
#include "state.h"

struct Link;

struct WorldWatch {
    Link* link{};
    std::string campaignkey;  // NAME:campaign
    std::string world;        // NAME
    int asking{};             // the EXISTS and the GET on their way
    std::function<void()> gone;
    std::function<void(std::string_view world)> foreign;  // the campaign Redis holds, another than this one's
};

// The EXISTS: the campaign's key, and the record of the first member of the first room that has any.
std::vector<std::string> watchcommand(const ServerState& sest, const std::string& campaignkey, const std::string& world);

// The answer to it, of `asked` keys, says some are gone. No answer, or an error, says nothing.
bool keysgone(const Reply& reply, size_t asked);

// The answer to the GET of the campaign says Redis holds another one than `own`. No answer, an error, none
// (the EXISTS tells that) says nothing.
bool campaignlost(const Reply& reply, std::string_view own);

// Once a second, while the link is up: asks, unless the last question is still on its way.
void watchworld(const ServerState& sest, WorldWatch& w);
