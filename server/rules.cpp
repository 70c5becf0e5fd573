#include "rules.h"

#include <iostream>
#include <random>

#include "cell.h"

bool levelup(ServerState& sest, Player& player) {
    std::cout << "Levelup ??\n";
    player.looped = false;
    player.waiting = true;
    if (player.prid != 0) {
        sest.rooms[player.prid].players.erase(player.pid);
        player.prid = 0;
        player.xp = uint16_t(player.xp + 1);
    }
    if (player.xp < sest.campaign.size()) {
        Room& room = *sest.campaign[player.xp];
        player.prid = room.rid;
        room.players[player.pid] = &player;
        player.pos = {0, 0};
        return true;
    }
    return false;
}

void spawn(Player& player, const Room& room) {
    std::uniform_int_distribution<uint32_t> customdist(1, room.rwidth * 1000 - 1);
    for (int k = 0; k < SPAWN_TRIES; k++) {
        // Coordinates are never 0, so a spawned player is never taken for an unplaced one.
        player.initpos.x = player.pos.x = int32_t(customdist(mtwister));
        player.initpos.y = player.pos.y = int32_t(customdist(mtwister));
        const uint32_t px = uint32_t(player.pos.x) / 1000, py = uint32_t(player.pos.y) / 1000;
        if (!(room.rmaze[py * room.rwidth + px] & CELL_EXIT)) return;
    }
    // Every draw fell in the exit cell: the last one stays.
}

void move(Player& player, const Room& room, double dt) {
    const int32_t opx = player.pos.x / 1000, opy = player.pos.y / 1000;
    // Single precision is part of the movement rules: every position stays exact in a float (mazes are far
    // below 2^24 thousandths), but a sum may round differently than in doubles, and positions are on the wire.
    const float x = float(double(float(player.pos.x)) + double(float(player.vel.x)) * dt);
    const float y = float(double(float(player.pos.y)) + double(float(player.vel.y)) * dt);
    const float w = float(room.rwidth * 1000u);
    // Against the outer border nothing moves, on either axis.
    if (!(0 < x && 0 < y && x < w && y < w)) return;

    const int32_t px = int32_t(x) / 1000, py = int32_t(y) / 1000;
    const uint8_t cell = room.rmaze[uint32_t(py) * room.rwidth + uint32_t(px)];
    // A candidate across a cell corner is refused on both axes. Otherwise only the candidate cell's passage
    // facing the old cell is looked at, however far away the candidate is; the other axis slides on.
    const bool straight = px == opx || py == opy;
    if (straight && (px == opx || (px < opx && (cell & CELL_RIGHT)) || (px > opx && (cell & CELL_LEFT)))) {
        player.pos.x = int32_t(x);
    }
    if (straight && (py == opy || (py < opy && (cell & CELL_UP)) || (py > opy && (cell & CELL_DOWN)))) {
        player.pos.y = int32_t(y);
    }
}

ExitVisit exitrule(Player& player, const Room& room) {
    const int32_t px = player.pos.x / 1000, py = player.pos.y / 1000;
    if (!(room.rmaze[uint32_t(py) * room.rwidth + uint32_t(px)] & CELL_EXIT)) return ExitVisit::None;
    if (player.looped) return ExitVisit::Done;
    // First visit: back to the start for the second lap.
    player.looped = true;
    player.pos = player.initpos;
    player.vel = {0, 0};
    return ExitVisit::Lap;
}

void oncommand(ServerState& /*sest: the commands touch only the bound player*/, ConnState& conn, uint8_t c) {
    if (conn.cpid == 0) return;
    Player& p = *conn.player;  // bound with cpid: no search of the players for every key
    switch (c) {
    case 'u': p.vel.y = SPEED; break;
    case 'd': p.vel.y = -SPEED; break;
    case 'l': p.vel.x = -SPEED; break;
    case 'r': p.vel.x = SPEED; break;
    // A release cancels only motion in its own direction, so a later opposite press survives it.
    case 'U': if (p.vel.y > 0) p.vel.y = 0; break;
    case 'D': if (p.vel.y < 0) p.vel.y = 0; break;
    case 'L': if (p.vel.x < 0) p.vel.x = 0; break;
    case 'R': if (p.vel.x > 0) p.vel.x = 0; break;
    case 's': p.waiting = false; break;
    case 'm': p.marking = true; break;
    default: break;
    }
}
