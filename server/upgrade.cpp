#include "upgrade.h"

#include <iostream>

#include "replyclose.h"
#include "log.h"
#include "players.h"
#include "rosterbus.h"
#include "rules.h"
#include "wswrite.h"

After upgrade(ServerState& sest, bufferevent* bev, ConnState& conn, uint32_t pid, const char* request, size_t nbytes) {
    const auto found = sest.players.find(pid);  // must not create a player for a made-up pid
    if (sest.home == Home::World && (found == sest.players.end() || found->second.connst == nullptr)) {
        if (askworld(sest, conn, conn.id, pid, request, nbytes)) return After::Keep;
        // Redis is away: no lease can be had, and a player served without one might be served elsewhere too.
        std::cout << "World: no link to Redis for the lease of player " << pid << "; upgrade refused, to be tried again"
                  << std::endl;
        answerbusy(bev, conn);  // may close the connection at once: bev and conn are not touched after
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
    // In a world a player comes back to the same process routinely (let go for a lease, a drain elsewhere):
    // a key held on its lost connection means nothing on the new one, whose client holds none.
    if (sest.home == Home::World) player.vel = {0, 0};
    levelup(sest, player);  // a player in no room is always placed
    placehanded(sest, player);  // where it stood on the process that handed it over, if one did
    sest.nvisitors++;
    return After::Keep;
}
