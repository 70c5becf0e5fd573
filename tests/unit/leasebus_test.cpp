// The players' leases over a real link to a Redis stand-in: which pids a round renews and releases, what a stop
// releases, and what a renewal that finds a pid held by another process does to the player connected here.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fakeredis.h"
#include "harness.h"
#include "lease.h"
#include "leasebus.h"
#include "link.h"
#include "records.h"
#include "rosterbus.h"
#include "worldreply.h"
#include "worldside.h"

namespace {

constexpr uint64_t SELF = 1;

// A process of world "w" whose link to the stand-in is up, with its lease table and roster.
struct Leased {
    Harness h;
    FakeRedis redis{h.sest.eb};
    Link* link{};
    LeaseBus lease;
    RosterBus roster;

    Leased() {
        Options opts;
        opts.worldhost = "127.0.0.1";
        opts.worldport = uint16_t(redis.port);
        opts.worldname = "w";
        link = openlink(h.sest, opts, "", "", "w:processes", SELF, {});
        linkstart(*link);
        for (int i = 0; i < 1000 && !linkup(*link); i++) h.pump(1);
        EXPECT_TRUE(linkup(*link));
        wireworld(h, link, SELF, lease, roster);
    }
    ~Leased() {
        unwireworld(h, link);
    }

    // A player connected here by a WebSocket, as an upgrade leaves it.
    Harness::Peer connected(uint32_t pid) {
        const Harness::Peer p = h.connect();
        upgraded(p.conn(h.sest), joined(h.sest, pid));
        return p;
    }

    // The keys of the lease scripts' calls among the commands from the `from`th on, for one script, sorted as
    // text.
    std::vector<std::string> keys(const char* script, size_t from) {
        h.pump();
        std::vector<std::string> out;
        for (size_t i = from; i < redis.commands.size(); i++) {
            const FakeRedis::Command& c = redis.commands[i];
            if (c.size() < 3 || c[0] != "EVAL" || c[1] != script) continue;
            const size_t n = std::stoul(c[2]);
            out.insert(out.end(), c.begin() + 3, c.begin() + 3 + long(n));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // One round of renewals, LEASE_RENEW_MS after the last.
    void round(TimePoint at, const std::function<bool(uint32_t)>& asking = [](uint32_t) { return false; }) {
        leaseaftertick(h.sest, lease, at, asking);
    }
};

std::string key(uint32_t pid) { return onlinekey("w", pid); }

// The bytes of a close frame with 1012 (service restart).
const std::string CLOSE_1012 = std::string("\x88\x02\x03\xf4", 4);

}  // namespace

// A player that left is released at the next tick, so that another process may take it at once, unless it
// is back or an upgrade of its pid waits for the world's answer: that upgrade's claim took the lease again.
// The round after keeps renewing the lease of an upgrade still waiting.
TEST(LeaseBus, APlayerThatLeftIsReleasedUnlessItsUpgradeWaits) {
    struct Case {
        const char* what;
        bool back, asking;
        bool released;
    };
    const Case cases[] = {
        {"gone", false, false, true},
        {"connected again", true, false, false},
        {"its upgrade waits for the world", false, true, false},
    };
    const uint32_t pid = 65541;
    for (const Case& c : cases) {
        Leased w;
        const TimePoint start = now();
        if (c.back) w.connected(pid);
        Harness::Peer waiting;
        if (c.asking) {
            // The upgrade's connection holds the pid while it waits (askworld).
            waiting = w.h.connect();
            waiting.conn(w.h.sest).connf = Connf::WAITING;
            waiting.conn(w.h.sest).heldpid = pid;
        }
        w.h.sest.leftworld = {pid};
        const size_t from = w.redis.commands.size();
        w.round(start, [&](uint32_t p) { return c.asking && p == pid; });
        const std::vector<std::string> released = w.keys(LEASE_RELEASE, from);
        EXPECT_EQ(std::count(released.begin(), released.end(), key(pid)), c.released ? 1 : 0) << c.what;
        if (c.released) continue;
        // Renewed with the others, and still not released by the next round either.
        EXPECT_EQ(w.keys(LEASE_RENEW, from), std::vector<std::string>{key(pid)}) << c.what;
        const size_t next = w.redis.commands.size();
        w.round(start + std::chrono::milliseconds(LEASE_RENEW_MS), [&](uint32_t p) { return c.asking && p == pid; });
        EXPECT_EQ(w.keys(LEASE_RELEASE, next), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(w.keys(LEASE_RENEW, next), std::vector<std::string>{key(pid)}) << c.what;
    }
}

// A stop releases every lease this process holds: the ones the last round renewed, and those of players
// connected since, whom no round has renewed yet.
TEST(LeaseBus, AStopReleasesThePlayersConnectedSinceTheLastRound) {
    Leased w;
    const uint32_t before = 65541, since = 131077;
    w.connected(before);
    w.round(now());
    w.connected(since);
    const size_t from = w.redis.commands.size();
    bool done = false;
    releaseleases(w.h.sest, w.lease, [&] { done = true; });
    EXPECT_EQ(w.keys(LEASE_RELEASE, from), (std::vector<std::string>{key(since), key(before)}));  // as text
    for (int i = 0; i < 100 && !done; i++) w.h.pump(1);
    EXPECT_TRUE(done);
    // And none is taken or renewed from then on.
    const size_t after = w.redis.commands.size();
    w.round(now() + std::chrono::seconds(1));
    claimlease(w.lease, 1, since);
    EXPECT_EQ(w.keys(LEASE_CLAIM, after), std::vector<std::string>{});
    EXPECT_EQ(w.keys(LEASE_RENEW, after), std::vector<std::string>{});
}

// A renewal answered that another process holds a pid (it took the player while Redis was away from here):
// the player's connection here is handed back (1012), from the loop, with one line. One that went meanwhile
// is left be, and so are the others of the batch.
TEST(LeaseBus, ARenewalThatFindsThePidHeldElsewhereClosesThePlayerHere) {
    const uint32_t kept = 65541, taken = 131077, gone = 196613;
    Leased w;
    const Harness::Peer k = w.connected(kept);
    const Harness::Peer t = w.connected(taken);
    const Harness::Peer g = w.connected(gone);
    // The keys go in pid order: the second and third are held by another process, none was gone.
    w.redis.answer = [](const FakeRedis::Command& c) {
        return c.size() > 1 && c[0] == "EVAL" && c[1] == LEASE_RENEW ? FakeRedis::bulk("2 3;") : std::string();
    };
    testing::internal::CaptureStdout();
    w.round(now());
    // The connection of `gone` ends before the answer is given, and its key may be another's by then.
    disconnect(g.bev, w.h.sest);
    w.h.pump();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("World: player " + std::to_string(taken) + " is online in another process; closed here\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("World: player " + std::to_string(kept) + " is online"), std::string::npos) << log;
    EXPECT_EQ(log.find("World: player " + std::to_string(gone) + " is online"), std::string::npos) << log;
    EXPECT_EQ(w.h.received(t).substr(0, 4), CLOSE_1012) << "handed back";
    EXPECT_EQ(w.h.sest.connst.count(connkey(t.bev)), 0u) << "gone once the close is out";
    EXPECT_EQ(w.h.sest.players.at(taken).connst, nullptr);
    ASSERT_EQ(w.h.sest.connst.count(connkey(k.bev)), 1u) << "the others of the batch stay";
    EXPECT_EQ(w.h.sest.players.at(kept).connst, &k.conn(w.h.sest));
    EXPECT_TRUE(w.h.sest.worldreplies.empty());
}

// The Drop a renewal queued reaches a connection only while it is still that player's: one that went, or
// whose player left it, before the loop gave the reply is not touched.
TEST(LeaseBus, ADropIsGivenOnlyToThePlayersOwnConnection) {
    const uint32_t pid = 65541;
    struct Case {
        const char* what;
        int change;  // 0 none, 1 the connection went, 2 the player left it (another connection has it)
        bool handedback;
    };
    const Case cases[] = {
        {"still the player's", 0, true},
        {"gone", 1, false},
        {"the player moved to another connection", 2, false},
    };
    for (const Case& c : cases) {
        Leased w;
        const Harness::Peer p = w.connected(pid);
        const uint64_t id = p.conn(w.h.sest).id;
        w.h.sest.worldreplies.push_back({WorldReply::Kind::Drop, id, pid, {}});
        Harness::Peer other;
        if (c.change == 1) disconnect(p.bev, w.h.sest);
        if (c.change == 2) {
            unbind(w.h.sest, p.conn(w.h.sest));
            other = w.h.connect();
            upgraded(other.conn(w.h.sest), w.h.sest.players.at(pid));
        }
        giveworldreplies(w.h.sest);
        if (c.change != 1) {
            EXPECT_EQ(w.h.received(p), c.handedback ? CLOSE_1012 : "") << c.what;
        }
        if (c.change == 2) {
            EXPECT_EQ(w.h.sest.players.at(pid).connst, &other.conn(w.h.sest)) << c.what;
            EXPECT_EQ(w.h.received(other), "") << c.what;
        }
        EXPECT_EQ(w.h.sest.counters.sentaway, c.handedback ? 1u : 0u) << c.what;
    }
}

// A round renews the leases of the players connected here and of the upgrades waiting for the world, whose
// claim took one; never a join waiting to be stored, which has none: renewing it would take its pid's lease,
// and its upgrade, wherever the front sends it, would find the pid held here.
TEST(LeaseBus, ARoundLeavesAJoinWaitingToBeStoredAlone) {
    Leased w;
    const uint32_t player = 65541, upgrading = 131077, joining = 196613;
    w.connected(player);
    const Harness::Peer u = w.h.connect();
    u.conn(w.h.sest).connf = Connf::WAITING;
    u.conn(w.h.sest).heldpid = upgrading;
    const Harness::Peer j = w.h.connect();
    j.conn(w.h.sest).connf = Connf::WAITING;
    j.conn(w.h.sest).heldpid = joining;
    j.conn(w.h.sest).joining = true;
    const size_t from = w.redis.commands.size();
    w.round(now());
    EXPECT_EQ(w.keys(LEASE_RENEW, from), (std::vector<std::string>{key(upgrading), key(player)}));  // as text
    EXPECT_EQ(w.keys(LEASE_CLAIM, from), std::vector<std::string>{});
}
