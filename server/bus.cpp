#include "bus.h"

#include "campaign.h"
#include "link.h"
#include "presencebus.h"
#include "rosterbus.h"

struct Bus {
    Link* link{};
    PresenceBus presence;
    RosterBus roster;
};

void openbus(ServerState& sest, const Options& opts, const std::string& password) {
    auto* b = new Bus;
    // Drawn from the random device, not the game's generator, whose draws place the players.
    const uint64_t self = uint64_t(random_dev()) << 32 | random_dev();
    initpresence(b->presence, sest, opts.worldname, self, campaignid(encodecampaign(campaignrooms(sest))));
    LinkHooks hooks;
    hooks.connecting = [b] { presenceconnecting(b->presence); };
    hooks.up = [b] {
        presenceup(b->presence);
        writelevels(b->roster);
    };
    hooks.lost = [b] { presencelost(b->presence); };
    hooks.ended = [b] { presenceended(b->presence); };
    hooks.pushed = [b, &sest](std::string_view kind, std::string_view channel, std::string_view payload) {
        presencepushed(b->presence, sest.counters, kind, channel, payload);
    };
    b->link = openlink(sest, opts, password, b->presence.remote.beatchannel, self, std::move(hooks));
    b->presence.link = b->link;
    b->roster.link = b->link;
    b->roster.world = opts.worldname;
    b->roster.where = linkwhere(*b->link);
    sest.bus = b;
    sest.remote = &b->presence.remote;
    sest.roster = &b->roster;
    linkstart(*b->link);
}

void closebus(ServerState& sest) {
    Bus* b = sest.bus;
    if (b == nullptr) return;
    closelink(b->link);
    closepresence(sest, b->presence);
    sest.bus = nullptr;
    sest.remote = nullptr;
    sest.roster = nullptr;
    delete b;
}

void busbeforetick(ServerState& sest, TimePoint start) { presencebeforetick(sest, sest.bus->presence, start); }

void busaftertick(ServerState& sest, TimePoint start) {
    Bus& b = *sest.bus;
    endwaits(sest, b.roster, start);
    linkcheck(*b.link, start);
    presenceaftertick(sest, b.presence);
}
