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
        // The connection may be gone (the peer hung up).
        ConnState* found = findconn(sest, w.connid);
        if (w.kind == WorldReply::Kind::Drop) {
            // Still the player's connection: it may have left the game meanwhile.
            const auto player = sest.players.find(w.pid);
            if (found != nullptr && player != sest.players.end() && player->second.connst == found &&
                (found->connf & Connf::WSACCEPTED)) {
                sendaway(sest, found->bev, *found);
            }
            continue;
        }
        if (found == nullptr || found->heldpid != w.pid) continue;
        ConnState& conn = *found;
        conn.heldpid = 0;
        bufferevent* bev = conn.bev;
        switch (w.kind) {
        case WorldReply::Kind::Hello: answerjoin(bev, conn, w.pid, w.request.c_str()); break;
        case WorldReply::Kind::Close: disconnect(bev, sest); break;
        case WorldReply::Kind::Busy: answerbusy(bev, conn); break;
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
