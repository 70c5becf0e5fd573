// A ServerState with its event base, a loopback listener for onconnect and connections over socket pairs:
// the callbacks run for real on buffered sockets, and the test holds the client end of each one.
#pragma once

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "acceptpause.h"
#include "conn.h"
#include "connevents.h"
#include "feed.h"
#include "maze.h"
#include "records.h"
#include "state.h"

struct Harness {
    ServerState sest;
    evconnlistener* listener = nullptr;

    explicit Harness(bool campaign = true) {
        sest.eb = event_base_new();
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = 0;  // any free port: the listener only lends its event base to onconnect
        listener = evconnlistener_new_bind(sest.eb, onconnect, &sest, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                           reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        if (campaign) mkcampaign(sest);
    }
    // Client ends the test has not closed itself, told apart from a reused descriptor number by the inode.
    std::vector<std::pair<int, ino_t>> clientfds;

    ~Harness() {
        for (auto [fd, ino] : clientfds) {
            struct stat st {};
            if (fstat(fd, &st) == 0 && st.st_ino == ino) ::close(fd);
        }
        closeall(sest);
        forgetpause(listener);  // a test may have paused it
        evconnlistener_free(listener);
        event_base_free(sest.eb);
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    struct Peer {
        bufferevent* bev = nullptr;  // the server's end
        int fd = -1;                 // the client's end (non-blocking)
        ConnState& conn(ServerState& s) const { return s.connst.at(connkey(bev)); }
    };

    // A new accepted connection, as the listener would hand it over. The returned bev is the newest record.
    Peer connect() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        auto before = sest.connst;  // copy of keys to find the new one
        onconnect(listener, sv[0], reinterpret_cast<sockaddr*>(&peer), sizeof peer, &sest);
        Peer p;
        p.fd = sv[1];
        struct stat st {};
        fstat(p.fd, &st);
        clientfds.emplace_back(p.fd, st.st_ino);
        for (auto& entry : sest.connst)
            if (!before.count(entry.first)) p.bev = reinterpret_cast<bufferevent*>(entry.first);
        return p;
    }

    // The bytes as one read of the server's end.
    void feed(const Peer& p, const std::string& bytes) { EXPECT_TRUE(::feed(sest, p.bev, bytes.data(), bytes.size())); }

    // Runs the loop until nothing more is pending (writes flushed, callbacks run).
    void pump(int rounds = 20) {
        for (int i = 0; i < rounds; i++) event_base_loop(sest.eb, EVLOOP_NONBLOCK);
    }

    // The line every teardown logs, for the connections open now: the first 32 keys and a count of the rest.
    std::string bevleft() const {
        std::string line = "Bev left in sest.connst: ";
        char hex[24];
        size_t listed = 0;
        for (auto it = sest.connst.begin(); it != sest.connst.end() && listed < 32; ++it, ++listed) {
            snprintf(hex, sizeof hex, "0x%llx, ", static_cast<unsigned long long>(it->first));
            line += hex;
        }
        if (sest.connst.size() > listed) line += "\u2026 and " + std::to_string(sest.connst.size() - listed) + " more";
        return line + "\n";
    }

    // What the client end has received so far (after pumping the loop).
    // The socket pair holds less than a large message: pump and read again until a round brings nothing.
    std::string received(const Peer& p) {
        std::string out;
        char buf[65536];
        for (bool more = true; more;) {
            pump();
            more = false;
            for (;;) {
                ssize_t n = ::read(p.fd, buf, sizeof buf);
                if (n <= 0) break;
                out.append(buf, size_t(n));
                more = true;
            }
        }
        return out;
    }

    // A hand-built room under rid: width x width cells, every passage between neighbours open, no exit.
    // Tests cut walls and place the exit themselves, so the maze around a move is known.
    Room& openroom(uint32_t rid, uint32_t width) {
        Room& room = sest.rooms[rid];
        room.rid = rid;
        room.rwidth = width;
        room.rmaze.assign(size_t(width) * width, 0);
        for (uint32_t row = 0; row < width; row++) {
            for (uint32_t col = 0; col < width; col++) {
                uint8_t& cell = room.rmaze[row * width + col];
                if (row + 1 < width) cell |= 0x01;  // up
                if (col + 1 < width) cell |= 0x02;  // right
                if (row > 0) cell |= 0x04;          // down
                if (col > 0) cell |= 0x08;          // left
            }
        }
        return room;
    }

    // A started player (not waiting, not looped) standing at pos in room, bound to a new WebSocket connection.
    Peer play(uint32_t pid, Room& room, Vec pos, Vec vel = {}) {
        Peer p = connect();
        Player& player = joined(sest, pid);
        upgraded(p.conn(sest), player);
        place(sest, player, room, pos);
        player.vel = vel;
        return p;
    }
};

// The server's frames in bytes, as (first header byte, payload): unmasked frames of any length form. A frame
// cut short at the end is returned with the payload that arrived.
inline std::vector<std::pair<uint8_t, std::string>> splitframes(const std::string& bytes) {
    std::vector<std::pair<uint8_t, std::string>> frames;
    size_t at = 0;
    while (bytes.size() - at >= 2) {
        const auto b = [&](size_t i) { return uint64_t(uint8_t(bytes[at + i])); };
        uint64_t n = b(1) & 0x7F;
        size_t head = 2;
        if (n == 126 && bytes.size() - at >= 4) {
            n = b(2) << 8 | b(3), head = 4;
        } else if (n == 127 && bytes.size() - at >= 10) {
            n = 0, head = 10;
            for (size_t i = 2; i < 10; i++) n = n << 8 | b(i);
        }
        frames.emplace_back(uint8_t(bytes[at]), bytes.substr(at + head, size_t(n)));
        at = std::min(bytes.size(), at + head + size_t(n));
    }
    return frames;
}
