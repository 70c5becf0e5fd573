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
#include <unistd.h>
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "conn.h"
#include "startup.h"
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
    ~Harness() {
        for (auto& entry : sest.connst) bufferevent_free(reinterpret_cast<bufferevent*>(entry.first));
        sest.connst.clear();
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
        for (auto& entry : sest.connst)
            if (!before.count(entry.first)) p.bev = reinterpret_cast<bufferevent*>(entry.first);
        return p;
    }

    // Puts bytes into the server's input buffer and runs the read callback once, as one read.
    void feed(const Peer& p, const std::string& bytes) {
        // A socket bufferevent keeps the end of its input frozen between its own reads: adding would fail.
        evbuffer* input = bufferevent_get_input(p.bev);
        evbuffer_unfreeze(input, 0);
        EXPECT_EQ(evbuffer_add(input, bytes.data(), bytes.size()), 0);
        evbuffer_freeze(input, 0);
        onsocketread(p.bev, &sest);
    }

    // Runs the loop until nothing more is pending (writes flushed, callbacks run).
    void pump(int rounds = 20) {
        for (int i = 0; i < rounds; i++) event_base_loop(sest.eb, EVLOOP_NONBLOCK);
    }

    // The line every teardown logs, for the connections open now.
    std::string bevleft() const {
        std::string line = "Bev left in sest.connst: ";
        char hex[24];
        for (const auto& entry : sest.connst) {
            snprintf(hex, sizeof hex, "0x%llx, ", static_cast<unsigned long long>(entry.first));
            line += hex;
        }
        return line + "\n";
    }

    // What the client end has received so far (after pumping the loop).
    std::string received(const Peer& p) {
        pump();
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
};
