#include "state.h"

#include <event2/event.h>

#include "bus.h"

// Defined in this order in one file, so they are initialised in this order.
std::random_device random_dev("default");
std::mt19937 mtwister(random_dev());
std::uniform_int_distribution<uint32_t> dist32(1, 4294967295u);

void bind(ConnState& conn, Player& player) {
    player.connst = &conn;
    conn.cpid = player.pid;
    conn.player = &player;
    player.address = conn.address;
}

void unbind(ServerState& sest, ConnState& conn) {
    if (conn.cpid == 0) return;
    Player& player = sest.players[conn.cpid];
    player.connst = nullptr;
    player.last_active = now();
    if (player.prid != 0) sest.rooms[player.prid].players.erase(player.pid);
    player.prid = 0;
    conn.cpid = 0;
    conn.player = nullptr;
}

// Asks for the commit at the end of this loop turn: the event goes to the back of the queue of callbacks
// that are due now, behind the reads of this turn. Tests without an event call committurn themselves.
static void askcommit(ServerState& sest) {
    if (sest.commitev != nullptr) event_active(sest.commitev, 0, 0);
}

void holdjoin(ServerState& sest, ConnState& conn, uint64_t key, uint32_t pid, const char* request) {
    if (sest.bus != nullptr) {
        conn.heldpid = pid;
        storejoin(sest, key, pid, request);
        return;
    }
    if (sest.store == nullptr) return;
    conn.heldpid = pid;
    sest.heldjoins.push_back({key, pid, request});
    askcommit(sest);
}

void notelevel(ServerState& sest, const Player& player) {
    if (sest.bus != nullptr) storelevel(sest, player);
    if (sest.store == nullptr) return;
    sest.levelchanges.push_back(player.pid);
    askcommit(sest);
}
