#include "upgrade.h"

#include <iostream>

#include "log.h"
#include "players.h"
#include "rosterbus.h"
#include "rules.h"
#include "wswrite.h"

After upgrade(ServerState& sest, bufferevent* bev, ConnState& conn, uint32_t pid, const char* request, size_t nbytes) {
    const auto found = sest.players.find(pid);  // must not create a player for a made-up pid
    if (sest.roster != nullptr && (found == sest.players.end() || found->second.connst == nullptr) &&
        askworld(sest, conn, connkey(bev), pid, request, nbytes)) {
        return After::Keep;
    }
    if (found == sest.players.end()) {
        chat() << "Someone is messing with pid\n";
        return After::TearDown;
    }
    return acceptupgrade(sest, bev, conn, found->second, request, nbytes);
}

After acceptupgrade(ServerState& sest, bufferevent* bev, ConnState& conn, Player& player, const char* request,
                    size_t nbytes) {
    if (player.connst != nullptr) {
        chat() << "Player with this pid already connected\n";
        return After::TearDown;
    }
    if (!wsconnect(bev, request, nbytes)) return After::TearDown;
    conn.connf |= Connf::WSREQUESTED;
    conn.connf |= Connf::WSACCEPTED;
    bind(conn, player);
    levelup(sest, player);  // a player in no room is always placed
    sest.nvisitors++;
    return After::Keep;
}
