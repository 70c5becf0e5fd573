/*
 * Creates, erases and links the player records in sest.players; a bound pair point at each other,
 * and a cpid of 0 marks a connection without a player.
 */
#include "players.h"

Player* newplayer(ServerState& sest, uint32_t pid) {
    auto [it, inserted] = sest.players.try_emplace(pid);
    if (!inserted) return nullptr;
    Player& player = it->second;
    player.pid = pid;
    return &player;
}

void dropjoined(ServerState& sest, uint32_t pid) {
    const auto player = sest.players.find(pid);
    if (player != sest.players.end() && player->second.connst == nullptr && player->second.prid == 0) {
        sest.players.erase(player);
    }
}

void bind(ConnState& conn, Player& player) {
    player.connst = &conn;
    conn.cpid = player.pid;
    conn.player = &player;
    player.address = conn.address;
}

void unbind(ServerState& sest, ConnState& conn) {
    if (conn.cpid == 0) return;
    Player& player = *conn.player;
    player.connst = nullptr;
    player.last_active = now();
    // This needs prid still set: it names the room whose list holds the pid, so prid is cleared
    // only afterwards.
    if (player.prid != 0) sest.rooms[player.prid].players.erase(player.pid);
    player.prid = 0;
    if (sest.home == Home::World) sest.leftworld.push_back(player.pid);
    conn.cpid = 0;
    conn.player = nullptr;
}
