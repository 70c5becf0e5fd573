#include "state.h"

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
