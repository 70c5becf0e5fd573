#include "persist.h"

#include <event2/bufferevent.h>

#include <algorithm>
#include <iostream>
#include <utility>

#include "campaign.h"
#include "conn.h"
#include "greeting.h"
#include "maze.h"
#include "players.h"

bool loadstate(ServerState& sest, Store& store, std::string* error) {
    std::vector<StoredRoom> rooms;
    if (!loadcampaign(store, &rooms, error)) return false;
    if (rooms.empty() && !store.fresh) {
        // The tables are only ever created together with the campaign: a file that has them without it is
        // damaged or cut short, and a new campaign would hide that while every stored player is lost.
        *error = "the stored campaign is missing";
        return false;
    }
    if (store.fresh) {
        mkcampaign(sest);
    } else {
        if (!samesizes(rooms)) {
            *error = "the stored campaign has other maze sizes than this maze-server's";
            return false;
        }
        if (!installcampaign(sest, std::move(rooms))) {
            *error = "the stored campaign has a room id twice";
            return false;
        }
    }

    std::vector<StoredPlayer> players;
    if (!loadplayers(store, &players, error)) return false;
    for (const StoredPlayer& stored : players) {
        if (stored.xp >= sest.campaign.size()) {
            *error = "stored player " + std::to_string(stored.pid) + " is at level " + std::to_string(stored.xp) +
                     ", beyond the campaign";
            return false;
        }
        // Where in its lap a player was is not kept: the first upgrade places it at the start of its level.
        // The store lists each player once, at its latest level.
        Player* player = newplayer(sest, stored.pid);
        if (player != nullptr) player->xp = stored.xp;
    }
    // Found fit: only now is anything written, so that a file refused above is left as it was. A new file
    // gets its tables with its campaign.
    if (!store.fresh && !store.ready && !readystore(store, error)) return false;
    if (store.fresh) return savecampaign(store, campaignrooms(sest), error);
    return true;
}

void committurn(evutil_socket_t fd, short what, void* ptr) {
    (void)fd;
    (void)what;
    ServerState& sest = *static_cast<ServerState*>(ptr);
    std::vector<HeldJoin> held;
    held.swap(sest.heldjoins);
    std::vector<uint32_t> changed;
    changed.swap(sest.levelchanges);
    // A player who left a level twice before a commit that failed is listed twice.
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    if (held.empty() && changed.empty()) return;

    std::vector<StoredPlayer> rows;
    rows.reserve(held.size() + changed.size());
    for (const HeldJoin& h : held) rows.push_back({h.pid, 0});
    for (uint32_t pid : changed) {
        const auto player = sest.players.find(pid);
        if (player != sest.players.end()) rows.push_back({pid, player->second.xp});
    }
    std::string error;
    const bool stored = storeplayers(*sest.store, rows, &error);
    if (!stored && !changed.empty()) {
        std::cout << "Could not store the levels of " << changed.size() << " players (" << error
                  << "); trying again with the next commit" << std::endl;
        sest.levelchanges.insert(sest.levelchanges.end(), changed.begin(), changed.end());
    }

    for (const HeldJoin& h : held) {
        // The connection may be gone (the peer hung up).
        ConnState* conn = findconn(sest, h.connid);
        if (conn != nullptr && conn->heldpid != h.pid) conn = nullptr;
        if (stored) {
            // Without a connection the player is stored all the same, like one whose reply got lost.
            if (conn != nullptr) {
                conn->heldpid = 0;
                answerjoin(conn->bev, *conn, h.pid, h.request.c_str());
            }
            continue;
        }
        std::cout << "Could not store new player " << h.pid << " (" << error << "): join refused" << std::endl;
        // A later join may compose the same pid afresh.
        dropjoined(sest, h.pid);
        if (conn != nullptr) disconnect(conn->bev, sest);
    }
}
