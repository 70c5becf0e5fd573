// Records as the server's own paths leave them, set up directly: a joined player, an upgraded connection, a
// player standing in a room. For tests, fuzz targets and benchmarks that need a game state without playing
// their way to it.
#pragma once

#include <cstdint>

#include "players.h"
#include "state.h"

// The pid a join asking for low composes next from the generator, worked out without disturbing it: tests
// compare the pid the server made with it.
inline uint32_t nextpid(uint16_t low) {
    auto gen = mtwister;
    auto dist = dist32;
    uint32_t pid;
    do pid = (dist(gen) & 0xFFFF) << 16 | low;
    while (pid == 0);
    return pid;
}

// A player as a join leaves it: known by its pid, in no room, not connected.
inline Player& joined(ServerState& sest, uint32_t pid) {
    Player& player = sest.players[pid];
    player.pid = pid;
    return player;
}

// The connection as a successful upgrade leaves it, bound to player (which the caller then places).
inline void upgraded(ConnState& conn, Player& player) {
    conn.connf = Connf::WSREQUESTED | Connf::WSACCEPTED;
    bind(conn, player);
}

// Moves player into room (out of the one it was in) at pos, which becomes its spawn point too. At (0, 0) the
// next tick spawns it. The room need not be in the campaign.
inline void place(ServerState& sest, Player& player, Room& room, Vec pos) {
    if (auto old = sest.rooms.find(player.prid); player.prid != 0 && old != sest.rooms.end()) {
        old->second.players.erase(player.pid);
    }
    player.prid = room.rid;
    player.pos = player.initpos = pos;
    room.players[player.pid] = &player;
}
