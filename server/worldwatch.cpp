/*
 * Asks Redis in one round whether the expected keys exist and which campaign it holds, and calls
 * gone or foreign when an answer shows a difference. The tests on the answers are plain functions
 * of a reply, apart from the sending.
 */
#include "worldwatch.h"

#include "link.h"
#include "roster.h"

std::vector<std::string> watchcommand(const ServerState& sest, const std::string& campaignkey, const std::string& world) {
    std::vector<std::string> args{"EXISTS", campaignkey};
    for (const Room* room : sest.campaign) {
        if (!room->players.empty()) {
            args.push_back(playerkey(world, room->players.begin()->first));
            break;
        }
    }
    return args;
}

bool keysgone(const Reply& reply, size_t asked) {
    return reply.answer == Answer::Number && reply.number >= 0 && size_t(reply.number) < asked;
}

bool campaignlost(const Reply& reply, std::string_view own) { return reply.answer == Answer::Text && reply.text != own; }

void watchworld(const ServerState& sest, WorldWatch& w) {
    if (w.asking > 0 || !linkup(*w.link)) return;
    std::vector<std::string> args = watchcommand(sest, w.campaignkey, w.world);
    const size_t asked = args.size() - 1;
    // Set before the sends and counted down by each answer, so a new round waits for both. The
    // callbacks hold w by reference, so it must outlive them.
    w.asking = 2;
    linksend(*w.link, args, [&w, asked](const Reply& r) {
        w.asking--;
        if (keysgone(r, asked) && w.gone) w.gone();
    });
    linksend(*w.link, {"GET", w.campaignkey}, [&w](const Reply& r) {
        w.asking--;
        if (campaignlost(r, linkcampaign(*w.link)) && w.foreign) w.foreign(r.text);
    });
}
