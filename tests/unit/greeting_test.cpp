// The first message of a connection: join, stats and upgrade requests, decided by substring tests alone, with
// the replies and log lines byte for byte.
#include <set>
#include <string>
#include <vector>

#include "builders.h"
#include "greeting.h"
#include "harness.h"
#include "rules.h"

namespace {

constexpr uint32_t FREE_PID = 4294967295u;  // joined, not connected
constexpr uint32_t BOUND_PID = 65537;       // bound to a connection that the fixture opens first
constexpr uint32_t SEED = 20240601;

const std::string SWITCHED = SWITCHING + std::string("\x89\x00", 2);  // the reply and the ping behind it
const std::string HANDSHAKE_LOG = "Client key = '" + RFC_KEY + "' \n\nLevelup ??\n";

// A seed whose first draw has low 16 bits 0, so that a join asking for 0 would compose pid 0.
uint32_t zeroseed() {
    for (uint32_t s = 1;; s++) {
        std::mt19937 gen(s);
        auto dist = dist32;
        if ((dist(gen) & 0xFFFF) == 0) return s;
    }
}

bool closedbyserver(int fd) {
    char c;
    return ::read(fd, &c, 1) == 0;
}

enum class Outcome { Join, Stats, Upgrade, Kept, TornDown };

struct Case {
    const char* name;
    std::vector<std::string> reads;  // each one read of the same connection
    Outcome outcome;
    std::string log;        // the greeting's own lines; a teardown's "Bev left" line is added by the test
    uint32_t number = 0;    // join: the expected low 16 bits; upgrade: the pid
    bool pidtaken = false;  // join: the composed pid already belongs to a player
    bool zerodraw = false;  // join: the first draw would compose pid 0
};

std::vector<Case> cases() {
    const std::string join5 = "GET /?canijoinpls=5 HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string nopid = "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    return {
        {"join", {join5}, Outcome::Join, " [Http request] " + join5, 5},
        {"join beats stats", {"canijoinpls=70000&stats"}, Outcome::Join,
         " [Http request] canijoinpls=70000&stats", 4464},
        {"join without digits", {"canijoinpls=abc"}, Outcome::Join, " [Http request] canijoinpls=abc", 0},
        {"join, NUL after the number", {std::string("canijoinpls=12\0\0stats", 21)}, Outcome::Join,
         " [Http request] canijoinpls=12", 12},
        {"join, bytes after the reply are dropped", {join5, "stats", "canijoinpls=9"}, Outcome::Join,
         " [Http request] " + join5, 5},
        {"join, composed pid taken", {join5}, Outcome::TornDown, "Error creating player\n", 5, true},
        {"join never composes pid 0", {"canijoinpls=0 "}, Outcome::Join, " [Http request] canijoinpls=0 ", 0,
         false, true},
        {"one byte after the marker is no join", {"canijoinpls=5"}, Outcome::TornDown,
         "Wrong greeting message\ncanijoinpls=5\n"},
        {"one byte after the marker, stats", {"stats canijoinpls=5"}, Outcome::Stats, ""},
        {"stats", {"GET /stats HTTP/1.1\r\n\r\n"}, Outcome::Stats, ""},
        {"NUL hides stats", {std::string("GET /\0stats", 11)}, Outcome::TornDown, "Wrong greeting message\nGET /\n"},
        {"wrong greeting", {"hello"}, Outcome::TornDown, "Wrong greeting message\nhello\n"},
        {"upgrade beats join and stats", {oddupgrade("4294967295&canijoinpls=5&stats")}, Outcome::Upgrade,
         HANDSHAKE_LOG, FREE_PID},
        {"upgrade with -1", {oddupgrade("-1")}, Outcome::Upgrade, HANDSHAKE_LOG, FREE_PID},
        {"keep-alive before Upgrade is no upgrade",
         {"GET /?canijoinpls=3 HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n"},
         Outcome::Join,
         " [Http request] GET /?canijoinpls=3 HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n",
         3},
        {"upgrade without pid= stays open", {nopid}, Outcome::Kept, "Websocket connection request missing pid=\n"},
        {"NUL hides pid=", {nopid + std::string("\0pid=4294967295", 15)}, Outcome::Kept,
         "Websocket connection request missing pid=\n"},
        {"upgrade without pid=, then a full one", {nopid, upgradereq(FREE_PID)}, Outcome::Upgrade,
         "Websocket connection request missing pid=\n" + HANDSHAKE_LOG, FREE_PID},
        {"upgrade for an unknown pid", {upgradereq(5)}, Outcome::TornDown, "Someone is messing with pid\n"},
        {"upgrade for a bound pid", {upgradereq(BOUND_PID)}, Outcome::TornDown,
         "Player with this pid already connected\n"},
        {"upgrade without a key", {"Upgrade: websocket\r\nConnection: Upgrade\r\npid=-1\r\n\r\n"}, Outcome::TornDown,
         ""},
    };
}

}  // namespace

// The one layout of the join and stats replies, byte for byte; the tables below compare with httpreply.
TEST(Greeting, ReplyLayout) {
    EXPECT_EQ(httpreply("Hello, 65541"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-length: 12\r\nConnection: Closed\r\n\r\n"
              "Hello, 65541");
    EXPECT_EQ(httpreply(""), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-length: 0\r\nConnection: Closed\r\n\r\n");
}

TEST(Greeting, DispatchTable) {
    // One case per call, so that a failed ASSERT ends only its own case.
    auto check = [](const Case& c) {
        SCOPED_TRACE(c.name);
        Harness h;
        joined(h.sest, FREE_PID).xp = 2;
        joined(h.sest, BOUND_PID);
        auto first = h.connect();
        h.feed(first, upgradereq(BOUND_PID));
        ASSERT_EQ(h.sest.players[BOUND_PID].connst, &first.conn(h.sest));

        mtwister.seed(c.zerodraw ? zeroseed() : SEED);
        const uint32_t pid = nextpid(uint16_t(c.number));
        if (c.pidtaken) joined(h.sest, pid);
        const size_t nplayers = h.sest.players.size();
        std::set<uint32_t> before;
        for (const auto& entry : h.sest.players) before.insert(entry.first);

        auto peer = h.connect();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // A reply that ends the connection closes it at once: later bytes of the client meet a closed socket.
        for (const std::string& read : c.reads) {
            if (h.sest.connst.count(connkey(peer.bev)) != 0) h.feed(peer, read);
        }
        const std::string got = h.received(peer);
        const std::string log = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();

        const bool open = h.sest.connst.count(connkey(peer.bev)) != 0;
        switch (c.outcome) {
        case Outcome::Join: {
            ASSERT_EQ(h.sest.players.size(), nplayers + 1);  // one player, and later reads made no other
            uint32_t made = 0;
            for (const auto& entry : h.sest.players)
                if (!before.count(entry.first)) made = entry.first;
            EXPECT_EQ(made & 0xFFFF, c.number);  // the number asked for, in the low half
            EXPECT_NE(made, 0u);
            EXPECT_EQ(made, pid);  // the high half from the generator's next draw that does not make 0
            EXPECT_EQ(got, httpreply("Hello, " + std::to_string(made)));
            EXPECT_EQ(err, "player added\n");
            const Player& p = h.sest.players.at(made);
            EXPECT_EQ(p.pid, made);
            EXPECT_EQ(p.prid, 0u);
            EXPECT_EQ(p.xp, 0);
            EXPECT_EQ(p.connst, nullptr);
            EXPECT_FALSE(open);  // closed by the server once the reply was written
            EXPECT_TRUE(closedbyserver(peer.fd));
            EXPECT_EQ(log, c.log + "Disconnecting a socket...\n" + h.bevleft());
            break;
        }
        case Outcome::Stats:
            EXPECT_EQ(got, httpreply("{\"nrooms\":7,\"nonline\":1,\"nvisitors\":1}"));
            EXPECT_FALSE(open);
            EXPECT_TRUE(closedbyserver(peer.fd));
            EXPECT_EQ(log, "Disconnecting a socket...\n" + h.bevleft());
            break;
        case Outcome::Upgrade: {
            EXPECT_EQ(got, SWITCHED);
            ASSERT_TRUE(open);
            const ConnState& conn = peer.conn(h.sest);
            EXPECT_EQ(conn.connf, Connf::WSREQUESTED | Connf::WSACCEPTED);
            EXPECT_EQ(conn.cpid, c.number);
            const Player& p = h.sest.players[c.number];
            EXPECT_EQ(p.connst, &conn);
            EXPECT_EQ(p.prid, h.sest.campaign[p.xp]->rid);
            EXPECT_EQ(h.sest.campaign[p.xp]->players.count(c.number), 1u);
            EXPECT_TRUE(p.waiting);
            EXPECT_EQ(h.sest.nvisitors, 2u);
            EXPECT_EQ(log, c.log);
            break;
        }
        case Outcome::Kept:
            EXPECT_EQ(got, "");
            ASSERT_TRUE(open);
            EXPECT_EQ(peer.conn(h.sest).connf, Connf::RESET);
            EXPECT_EQ(log, c.log);
            break;
        case Outcome::TornDown:
            EXPECT_EQ(got, "");
            EXPECT_FALSE(open);
            EXPECT_TRUE(closedbyserver(peer.fd));
            EXPECT_EQ(log, c.log + h.bevleft());
            break;
        }
        if (c.outcome != Outcome::Join) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(h.sest.players.size(), nplayers);  // no record made up for a made-up pid
        }
        // The connection that was there first is untouched by whatever the new one did.
        EXPECT_EQ(h.sest.players[BOUND_PID].connst, &first.conn(h.sest));
        close(first.fd);
        close(peer.fd);
    };
    for (const Case& c : cases()) check(c);
}
