#include "tick.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <charconv>
#include <cstdlib>
#include <iostream>

#include "conn.h"
#include "world.h"
#include "ws.h"

void spawn(Player& player, const Room& room) {
    std::uniform_int_distribution<uint32_t> customdist(1, room.rwidth * 1000 - 1);
    for (int k = 0; k < SPAWN_TRIES; k++) {
        // Coordinates are never 0, so a spawned player is never taken for an unplaced one.
        player.initpos.x = player.pos.x = int32_t(customdist(mtwister));
        player.initpos.y = player.pos.y = int32_t(customdist(mtwister));
        const uint32_t px = uint32_t(player.pos.x) / 1000, py = uint32_t(player.pos.y) / 1000;
        if (!(room.rmaze[py * room.rwidth + px] & CELL_EXIT)) return;
    }
    // Ten draws in the exit cell: the tenth stays.
}

void move(Player& player, const Room& room, double dt) {
    const int32_t opx = player.pos.x / 1000, opy = player.pos.y / 1000;
    // Single precision on purpose: clients predict positions with the same rounding.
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

static void appendint(std::string& out, int64_t value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, size_t(res.ptr - buf));
}

static void appendrecord(std::string& out, int32_t x, int32_t y, const Player& q, int32_t flags) {
    appendint(out, x);
    out += ',';
    appendint(out, y);
    out += ',';
    appendint(out, q.vel.x);
    out += ',';
    appendint(out, q.vel.y);
    out += ',';
    appendint(out, (q.pid >> 8) & 255);
    out += ',';
    appendint(out, q.pid & 255);
    out += ',';
    appendint(out, flags);
    out += ';';
}

void viewmessage(std::string& roomdata, const Player& player, const Room& room, int32_t px, int32_t py) {
    roomdata.clear();
    const int64_t w = room.rwidth;
    for (int32_t j = -3; j <= 3; j++) {
        const int64_t row = int64_t(py) + j;
        for (int32_t i = -3; i <= 3; i++) {
            const int64_t col = int64_t(px) + i;
            const bool inside = col >= 0 && col < w && row >= 0 && row < w;
            roomdata += inside ? char(room.rmaze[size_t(row * w + col)] + 32) : ' ';
        }
    }
    // Window coordinates: from the lower-left corner of the cell 3 below and 3 left of the own cell.
    const int32_t basex = player.pos.x - player.pos.x % 1000 - 3000;
    const int32_t basey = player.pos.y - player.pos.y % 1000 - 3000;
    appendrecord(roomdata, player.pos.x - basex, player.pos.y - basey, player, player.looped);
    for (const auto& [qpid, q] : room.players) {
        if (qpid == player.pid) continue;
        if (std::abs(q->pos.x - player.pos.x) > REACH || std::abs(q->pos.y - player.pos.y) > REACH) continue;
        appendrecord(roomdata, q->pos.x - basex, q->pos.y - basey, *q, int32_t(q->looped) + 2 * int32_t(q->marking));
    }
}

void runtick(ServerState& sest, TimePoint start) {
    sest.prev_dispatch_start = sest.dispatch_start;
    sest.prev_dispatch_end = sest.dispatch_end;
    sest.dispatch_start = start;
    // Measured, not assumed, and not clamped: a late timer moves players further.
    const int64_t ms = (sest.dispatch_start - sest.prev_dispatch_start).count() / 1000000;
    const double dt = double(ms) / 1000.0;

    std::string roomdata;
    for (auto it = sest.connst.begin(); it != sest.connst.end();) {
        // Step past the record first: a teardown below erases it.
        const auto entry = it++;
        ConnState& conn = entry->second;
        if (conn.cpid == 0) continue;
        Player& player = sest.players[conn.cpid];
        if (player.waiting) continue;
        bufferevent* bev = reinterpret_cast<bufferevent*>(entry->first);

        const size_t backlog = evbuffer_get_length(bufferevent_get_output(bev));
        if (backlog > OUTPUT_CAP) {
            std::cout << "Client is not reading, " << backlog << " bytes waiting: disconnecting" << std::endl;
            disconnect(bev, sest);
            continue;
        }

        const Room& room = sest.rooms[player.prid];
        if (player.pos == Vec{0, 0}) {
            spawn(player, room);  // no move in the tick of the spawn
        } else {
            move(player, room, dt);
        }

        const int32_t px = player.pos.x / 1000, py = player.pos.y / 1000;
        if (room.rmaze[uint32_t(py) * room.rwidth + uint32_t(px)] & CELL_EXIT) {
            if (player.looped) {
                wstext(bev, "w");
                if (!levelup(sest, player)) {
                    player.xp = 0;  // the campaign starts again on the next connection
                    disconnect(bev, sest);
                }
                continue;  // no view message in the tick of a level change
            }
            // First visit: back to the start for the second lap. The window stays on the exit this tick.
            player.looped = true;
            player.pos = player.initpos;
            player.vel = {0, 0};
        }
        viewmessage(roomdata, player, room, px, py);
        wstext(bev, roomdata);
    }

    // A mark shows in exactly one tick.
    for (auto& [key, conn] : sest.connst) {
        if (conn.cpid != 0) sest.players[conn.cpid].marking = false;
    }
    sest.dispatch_end = now();
}

void dispatch(evutil_socket_t fd, short what, void* ptr) {
    (void)fd;
    (void)what;
    runtick(*static_cast<ServerState*>(ptr), now());
}
