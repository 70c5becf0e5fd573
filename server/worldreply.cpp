#include "worldreply.h"

#include <iostream>
#include <utility>

#include "log.h"
#include "conn.h"
#include "greeting.h"
#include "upgrade.h"

void giveworldreplies(ServerState& sest) {
    // A reply may queue none itself, but take them all first: a teardown runs other code.
    std::vector<WorldReply> due;
    due.swap(sest.worldreplies);
    for (const WorldReply& w : due) {
        // The record may be gone (the peer hung up) and its key taken by a newer connection.
        const auto it = sest.connst.find(w.key);
        if (w.kind == WorldReply::Kind::Drop) {
            // Still the player's connection: it may have gone meanwhile, and its key been taken by another.
            const auto player = sest.players.find(w.pid);
            if (it != sest.connst.end() && player != sest.players.end() && player->second.connst == &it->second) {
                disconnect(reinterpret_cast<bufferevent*>(w.key), sest);
            }
            continue;
        }
        if (it == sest.connst.end() || it->second.heldpid != w.pid) continue;
        ConnState& conn = it->second;
        conn.heldpid = 0;
        bufferevent* bev = reinterpret_cast<bufferevent*>(w.key);
        switch (w.kind) {
        case WorldReply::Kind::Hello: answerjoin(bev, conn, w.pid, w.request.c_str()); break;
        case WorldReply::Kind::Close: disconnect(bev, sest); break;
        case WorldReply::Kind::Drop: break;  // above
        case WorldReply::Kind::Upgrade: {
            const auto player = sest.players.find(w.pid);
            if (player == sest.players.end()) {
                // Dropped meanwhile, as a join that could not be stored is: the pid is unknown again.
                chat() << "Someone is messing with pid\n";
                disconnect(bev, sest);
                break;
            }
            conn.connf = Connf::RESET;
            if (acceptupgrade(sest, bev, conn, player->second, w.request.c_str(), w.request.size()) ==
                After::TearDown) {
                disconnect(bev, sest);
            }
            break;
        }
        }
    }
}

void worldrepliescb(evutil_socket_t, short, void* ptr) { giveworldreplies(*static_cast<ServerState*>(ptr)); }
