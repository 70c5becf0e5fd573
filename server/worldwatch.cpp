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

void watchworld(const ServerState& sest, WorldWatch& w) {
    if (w.asking || !linkup(*w.link)) return;
    std::vector<std::string> args = watchcommand(sest, w.campaignkey, w.world);
    const size_t asked = args.size() - 1;
    w.asking = true;
    linksend(*w.link, args, [&w, asked](const Reply& r) {
        w.asking = false;
        if (keysgone(r, asked) && w.gone) w.gone();
    });
}
