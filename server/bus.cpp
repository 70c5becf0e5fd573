#include "bus.h"

#include <algorithm>
#include <iostream>

#include "campaign.h"
#include "lease.h"
#include "leasebus.h"
#include "link.h"
#include "presencebus.h"
#include "replicawait.h"
#include "replicawrite.h"
#include "rosterbus.h"
#include "sentinelfollow.h"
#include "worldwatch.h"

struct Bus {
    Link* link{};
    SentinelFollow* follow{};  // sentinel:// only
    ReplicaWait replicas;      // --world-replicas only
    PresenceBus presence;
    RosterBus roster;
    LeaseBus lease;
    WorldWatch watch;
    TimePoint second{};  // the latest of the once-a-second jobs
    TimePoint restored{};  // the world's keys were last found gone and stored again
    TimePoint badcampaign{};  // Redis's campaign was last found to be none of this server's, and logged
};

namespace {

// This process's campaign lost (another was stored first after Redis lost its data, or an old dump came back):
// the world is the one in Redis, and this process joins it. Its players keep their levels and respawn in the
// world's mazes; one line says so.
void joinworldcampaign(ServerState& sest, Bus& b, std::string_view world) {
    std::vector<StoredRoom> rooms;
    if (!decodecampaign(world, &rooms) || !samesizes(rooms)) {
        const TimePoint at = now();
        if (b.badcampaign != TimePoint{} && at - b.badcampaign < std::chrono::seconds(REPEAT_LOG_S)) return;
        b.badcampaign = at;
        std::cout << "World: Redis at " << linkwhere(*b.link) << " holds a campaign that is not one of this "
                  << "maze-server; playing on with this process's own (logged once a minute)" << std::endl;
        return;
    }
    const size_t n = adoptcampaign(sest, rooms);
    linkadoptcampaign(*b.link, std::string(world));
    adoptremote(b.presence.remote, campaignid(world));
    std::cout << "World: the campaign in Redis at " << linkwhere(*b.link) << " is not this process's; joined it, "
              << n << " players respawn in its mazes at their levels" << std::endl;
}

}  // namespace

void openbus(ServerState& sest, const Options& opts, const std::string& user, const std::string& password) {
    auto* b = new Bus;
    // Drawn from the random device, not the game's generator, whose draws place the players.
    const uint64_t self = uint64_t(random_dev()) << 32 | random_dev();
    initpresence(b->presence, sest, opts.worldname, self, campaignid(encodecampaign(campaignrooms(sest))));
    LinkHooks hooks;
    hooks.connecting = [b] { presenceconnecting(b->presence); };
    hooks.up = [b, &sest](bool moved) {
        b->roster.where = linkwhere(*b->link);  // with sentinels, the master's address may have changed
        presenceup(b->presence);
        writelevels(sest, b->roster);
        // The new master may lack what the old one took last (replication is asynchronous): the players online
        // here are written again, as after Redis lost the world's keys.
        if (moved) {
            const size_t n = restoreplayers(sest, b->roster);
            std::cout << "World: on a new master at " << linkwhere(*b->link) << "; wrote again the records of " << n
                      << " players online here" << std::endl;
        }
    };
    hooks.lost = [b] { presencelost(b->presence); };
    hooks.ended = [b] { presenceended(b->presence); };
    hooks.campaign = [b](bool foreign) {
        b->presence.remote.foreigncampaign = foreign;
        if (foreign) b->second = TimePoint{};  // the check that joins the world's runs after the next tick
    };
    hooks.pushed = [b, &sest](std::string_view kind, std::string_view channel, std::string_view payload) {
        presencepushed(b->presence, sest.counters, kind, channel, payload);
    };
    b->link = openlink(sest, opts, user, password, b->presence.remote.beatchannel, self, std::move(hooks));
    b->follow = followsentinels(sest.eb, opts, *b->link);
    if (opts.worldreplicas > 0) {
        openreplicawait(b->replicas, sest.eb, opts.worldreplicas,
                        [b](std::shared_ptr<ReplicaGroup> g) { return sendwait(*b->link, b->replicas, std::move(g)); });
        b->roster.replicas = &b->replicas;
    }
    b->presence.link = b->link;
    b->roster.link = b->link;
    b->roster.world = opts.worldname;
    b->roster.where = linkwhere(*b->link);
    b->lease.link = b->link;
    b->lease.world = opts.worldname;
    b->lease.holder = leaseholder(self);
    b->roster.lease = &b->lease;
    b->roster.holder = b->lease.holder;
    b->watch.link = b->link;
    b->watch.campaignkey = opts.worldname + ":campaign";
    b->watch.world = opts.worldname;
    b->watch.foreign = [b, &sest](std::string_view world) { joinworldcampaign(sest, *b, world); };
    b->watch.gone = [b, &sest] {
        linkstorecampaign(*b->link);
        storevisitors(b->presence);
        const size_t n = restoreplayers(sest, b->roster);
        // Once a minute at most: a Redis that refuses the writes (out of memory, a user without the right)
        // has them found gone again every second, and each refusal is logged already.
        const TimePoint at = now();
        if (b->restored != TimePoint{} && at - b->restored < std::chrono::seconds(REPEAT_LOG_S)) return;
        b->restored = at;
        std::cout << "World: Redis at " << linkwhere(*b->link) << " lost the world's keys; stored again the campaign"
                  << " (if still absent) and the records of " << n << " players" << std::endl;
    };
    sest.bus = b;
    sest.remote = &b->presence.remote;
    sest.roster = &b->roster;
    linkstart(*b->link);
}

void closebus(ServerState& sest) {
    Bus* b = sest.bus;
    if (b == nullptr) return;
    closelink(b->link);
    closereplicawait(b->replicas);
    closefollow(b->follow);
    closepresence(sest, b->presence);
    sest.bus = nullptr;
    sest.remote = nullptr;
    sest.roster = nullptr;
    delete b;
}

void busbeforetick(ServerState& sest, TimePoint start) {
    // First: no view goes out to a player whose lease this process can no longer count on.
    leasebeforetick(sest, sest.bus->lease, start);
    presencebeforetick(sest, sest.bus->presence, start);
}

void busaftertick(ServerState& sest, TimePoint start) {
    Bus& b = *sest.bus;
    endwaits(sest, b.roster, start);
    linkcheck(*b.link, start);
    pollsentinels(b.follow, start);
    presenceaftertick(sest, b.presence);
    // An upgrade of the pid that waits for its answer: its claim has taken the lease again, which a release
    // would undo. A level still to be written: the lease lets it land.
    leaseaftertick(sest, b.lease, start, [&b](uint32_t pid) {
        return b.roster.unsaved.count(pid) != 0 ||
               std::any_of(b.roster.asking.begin(), b.roster.asking.end(), [pid](const auto& a) { return a.pid == pid; });
    });
    if (linkup(*b.link) && start - b.second >= std::chrono::seconds(1)) {
        b.second = start;
        watchworld(sest, b.watch);
        presencesecond(sest, b.presence);
        rewritelevels(sest, b.roster);
    }
}
