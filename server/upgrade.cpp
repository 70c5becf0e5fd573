#include "upgrade.h"

#include <iostream>

#include "players.h"
#include "world.h"
#include "wswrite.h"

After upgrade(ServerState& sest, bufferevent* bev, ConnState& conn, uint32_t pid, const char* request, size_t nbytes) {
    auto found = sest.players.find(pid);  // must not create a player for a made-up pid
    if (found == sest.players.end()) {
        std::cout << "Someone is messing with pid\n";
        return After::TearDown;
    }
    Player& player = found->second;
    if (player.connst != nullptr) {
        std::cout << "Player with this pid already connected\n";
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
