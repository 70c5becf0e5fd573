/*
 * Reads the roster's tables to tell a stopping process what Redis has still to confirm, and sends
 * the players' last places and the lease release. The three queries return zeros or an empty list
 * outside a world, so they touch sest.roster only within one.
 */
#include "worldstop.h"

#include "leasebus.h"
#include "place.h"
#include "rosterbus.h"

InFlight worldinflight(const ServerState& sest) {
    InFlight f;
    if (sest.home != Home::World) return f;
    size_t waiting = 0;
    for (const auto& [key, conn] : sest.connst) {
        if (conn.heldpid != 0) waiting++;
    }
    f.resumes = sest.roster->asking.size();
    // heldpid marks both kinds of wait, so the resumes are taken off: 5 waiting with 2 asking
    // leaves 3 joins. The comparison keeps the unsigned difference from wrapping.
    f.joins = waiting > f.resumes ? waiting - f.resumes : 0;
    f.levels = sest.roster->unsaved.size();
    return f;
}

std::vector<std::pair<uint32_t, uint16_t>> worldunstored(const ServerState& sest) {
    if (sest.home != Home::World) return {};
    return {sest.roster->unsaved.begin(), sest.roster->unsaved.end()};
}

uint64_t worldlevelsstored(const ServerState& sest) { return sest.home == Home::World ? sest.roster->stored : 0; }

void worldrelease(ServerState& sest, std::function<void()> done) {
    if (sest.home != Home::World || sest.roster->lease == nullptr) {
        done();  // no leases: nothing to wait for
        return;
    }
    releaseleases(sest, *sest.roster->lease, std::move(done));
}

void worldkeepplaces(ServerState& sest) {
    if (sest.roster == nullptr || sest.roster->link == nullptr || !linkup(*sest.roster->link)) return;
    RosterBus& r = *sest.roster;
    for (const Room* room : sest.campaign) {
        for (const auto& [pid, player] : room->players) {
            // Spawned and connected: a player waiting for its start has no place yet.
            if (player->connst == nullptr || player->pos == Vec{0, 0}) continue;
            const Place place{player->xp, player->pos, player->initpos, player->looped};
            linksend(*r.link, keepplacecommand(r.world, pid, place), [](const Reply&) {});
        }
    }
}
