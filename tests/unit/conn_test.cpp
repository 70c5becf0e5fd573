#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace {

std::string hexkey(const bufferevent* bev) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%llx, ", static_cast<unsigned long long>(connkey(bev)));
    return hex;
}

// The client end closes, and the loop runs: returns what the server logged meanwhile.
std::string hangup(Harness& h, const Harness::Peer& p) {
    close(p.fd);
    testing::internal::CaptureStdout();
    h.pump();
    return testing::internal::GetCapturedStdout();
}

// The log of the teardown of a peer that hung up, the last connection open.
const std::string HUNG_UP_LAST = "Suddenly disconnected: error 0x11\nBev left in sest.connst: \n";

// What the client end reads next: the bytes, "" when the server has closed, "(open)" when nothing waits.
std::string readclient(int fd) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return errno == EAGAIN ? "(open)" : "(error)";
    return std::string(buf, size_t(n));
}

}  // namespace

TEST(Conn, ClientThatClosesIsTornDownOnce) {
    Harness h(false);
    const Harness::Peer p = h.connect();
    ASSERT_NE(p.bev, nullptr);
    const ConnState& conn = p.conn(h.sest);
    EXPECT_EQ(conn.connf, Connf::RESET);
    EXPECT_EQ(conn.cpid, 0u);

    EXPECT_EQ(hangup(h, p), HUNG_UP_LAST);
    EXPECT_TRUE(h.sest.connst.empty());
}

// Events that a socket pair cannot produce on demand (resets, write errors) go straight to the callback.
TEST(Conn, EventsThatEndAConnection) {
    const struct {
        short events;
        std::string log;  // before the teardown line; empty: no teardown
    } cases[] = {
        {BEV_EVENT_ERROR | BEV_EVENT_READING, "Error from bufferevent\nSuddenly disconnected: error 0x21\n"},
        {BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_WRITING,
         "Error from bufferevent\nSuddenly disconnected: error 0x32\n"},
        {BEV_EVENT_CONNECTED, ""},
        {BEV_EVENT_TIMEOUT | BEV_EVENT_READING, ""},
    };
    for (const auto& c : cases) {
        Harness h(false);
        const Harness::Peer p = h.connect();
        testing::internal::CaptureStdout();
        onsocketevent(p.bev, c.events, &h.sest);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.log.empty()) {
            EXPECT_EQ(out, "") << c.events;
            EXPECT_EQ(h.sest.connst.count(connkey(p.bev)), 1u) << c.events;
        } else {
            EXPECT_EQ(out, c.log + "Bev left in sest.connst: \n") << c.events;
            EXPECT_TRUE(h.sest.connst.empty()) << c.events;
        }
        close(p.fd);
    }
}

// The line names the others in ascending order, at most 32 of them, and counts the rest: one close must not
// cost work in proportion to everyone still connected.
TEST(Conn, TeardownListsTheOthersInAscendingOrder) {
    const struct {
        size_t open;
        std::string tail;  // after the listed keys
    } cases[] = {
        {3, ""},
        {33, ""},  // exactly 32 left: all listed
        {40, "\u2026 and 7 more"},
    };
    for (const auto& c : cases) {
        Harness h(false);
        std::vector<Harness::Peer> peers;
        for (size_t i = 0; i < c.open; i++) peers.push_back(h.connect());
        std::sort(peers.begin(), peers.end(),
                  [](const Harness::Peer& a, const Harness::Peer& b) { return connkey(a.bev) < connkey(b.bev); });
        // The second key goes, so the line has to list one below it and the others above.
        std::string expect = "Suddenly disconnected: error 0x11\nBev left in sest.connst: " + hexkey(peers[0].bev);
        for (size_t i = 2; i < std::min<size_t>(c.open, 33); i++) expect += hexkey(peers[i].bev);
        EXPECT_EQ(hangup(h, peers[1]), expect + c.tail + "\n") << c.open;
        EXPECT_EQ(h.sest.connst.size(), c.open - 1) << c.open;
        EXPECT_EQ(h.sest.connst.count(connkey(peers[1].bev)), 0u) << c.open;
    }
}

// A bound player outlives its connection with its level; it leaves its room, and one already out of every
// room (the campaign just ended) must not make a room appear.
TEST(Conn, TeardownKeepsTheBoundPlayer) {
    for (bool inroom : {true, false}) {
        Harness h;
        const Harness::Peer p = h.connect();
        Player& player = joined(h.sest, 77);
        player.xp = 3;
        upgraded(p.conn(h.sest), player);
        if (inroom) place(h.sest, player, *h.sest.campaign[3], {2500, 3500});
        player.pos = {2500, 3500};
        player.vel = {0, -SPEED};

        EXPECT_EQ(hangup(h, p), HUNG_UP_LAST) << inroom;
        EXPECT_TRUE(h.sest.connst.empty());
        ASSERT_EQ(h.sest.players.count(77), 1u);
        EXPECT_EQ(player.xp, 3) << inroom;
        EXPECT_EQ(player.connst, nullptr) << inroom;
        EXPECT_EQ(player.prid, 0u) << inroom;
        EXPECT_EQ(player.pos, (Vec{2500, 3500})) << inroom;
        EXPECT_EQ(player.vel, (Vec{0, -SPEED})) << inroom;
        for (const Room* room : h.sest.campaign) EXPECT_TRUE(room->players.empty()) << inroom;
        EXPECT_EQ(h.sest.rooms.size(), 7u) << inroom;
    }
}

// The write callback fires whenever the output drains; only a queued HTTP reply closes the connection,
// and only after the reply has reached the client.
TEST(Conn, DrainedOutputClosesOnlyAfterAReply) {
    const struct {
        uint32_t connf;
        bool closes;
    } cases[] = {
        {Connf::DISCONNECTING, true},
        {Connf::WAITING, false},  // a join or an upgrade waiting for its answer: nothing of it has gone out
        {Connf::WSREQUESTED | Connf::WSACCEPTED, false},
        {Connf::RESET, false},
    };
    for (const auto& c : cases) {
        Harness h(false);
        const Harness::Peer p = h.connect();
        p.conn(h.sest).connf = c.connf;
        bufferevent_write(p.bev, "reply", 5);
        testing::internal::CaptureStdout();
        h.pump();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  c.closes ? "Disconnecting a socket...\nBev left in sest.connst: \n" : "")
            << c.connf;
        EXPECT_EQ(readclient(p.fd), "reply") << c.connf;
        EXPECT_EQ(readclient(p.fd), c.closes ? "" : "(open)") << c.connf;
        EXPECT_EQ(h.sest.connst.size(), c.closes ? 0u : 1u) << c.connf;
        close(p.fd);
    }
}
