// The world's players in Redis: the record of a player (its level, as operators read and write it with
// redis-cli), the commands, and what each of Redis's answers gives a player: a join answered or refused, a
// level written again after a lost link, an upgrade that asked the world going on or refused. No Redis: the
// answers are handed in as the link would hand them, and what the connection gets is given from the loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "greeting.h"
#include "harness.h"
#include "link.h"
#include "options.h"
#include "records.h"
#include "lease.h"
#include "leasebus.h"
#include "remote.h"
#include "roster.h"
#include "rosterbus.h"
#include "worldreply.h"

TEST(Roster, KeysAndRecords) {
    EXPECT_EQ(playerkey("maze", 65537), "maze:player:65537");
    EXPECT_EQ(playerkey("blue-2", 4294967295u), "blue-2:player:4294967295");
    EXPECT_EQ(encodeplayer(0), "1");
    EXPECT_EQ(encodeplayer(6), "7");

    struct Case {
        std::string value;
        bool ok;
        uint16_t xp;
    };
    const Case cases[] = {
        {"1", true, 0},   {"2", true, 1},    {"7", true, 6},     // every level of a campaign of seven
        {"8", false, 0},  {"0", false, 0},   {"", false, 0},     // beyond it, none, nothing
        {"01", false, 0}, {"-1", false, 0},  {"+2", false, 0},   // not as encodeplayer writes it
        {"2 ", false, 0}, {"1x", false, 0},  {"99999", false, 0},
        {"123456", false, 0}, {std::string("1\0", 2), false, 0},
    };
    for (const Case& c : cases) {
        uint16_t xp = 999;
        EXPECT_EQ(decodeplayer(c.value, 7, &xp), c.ok) << "'" << c.value << "'";
        if (c.ok) {
            EXPECT_EQ(xp, c.xp) << c.value;
            EXPECT_EQ(encodeplayer(xp), c.value);
        }
    }
}

TEST(Roster, WhatAnUpgradeThatAskedTheWorldBecomes) {
    struct Case {
        bool answered, stored, valid, elsewhere, local;
        Resume want;
    };
    const Case cases[] = {
        {true, true, true, false, false, Resume::Stored},     // the world knows it, nobody plays it: made here
        {true, true, true, false, true, Resume::Stored},      // known here too: the world's level is the newer
        {true, true, true, true, false, Resume::Playing},     // online in another process
        {true, true, true, true, true, Resume::Playing},
        {false, false, false, true, false, Resume::Playing},  // the link lost after the claim found the lease taken
        {true, false, false, false, false, Resume::Unknown},  // no record
        {true, true, false, false, false, Resume::Unknown},   // a record that is no level of this campaign
        {false, false, false, false, false, Resume::Unknown}, // Redis lost before it answered
        {true, false, false, false, true, Resume::Local},     // known here, not in Redis: plays on as it is
        {true, true, false, false, true, Resume::Local},
        {false, false, false, false, true, Resume::Local},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resumption(c.answered, c.stored, c.valid, c.elsewhere, c.local), c.want)
            << c.answered << c.stored << c.valid << c.elsewhere << c.local;
    }
}

namespace {

const std::string WHERE = "127.0.0.1:6390";
const std::string JOIN = "GET /?canijoinpls=5 HTTP/1.1\r\nHost: h\r\n\r\n";

// A connection waiting for the world, as join() or askworld() leave it.
uint64_t waitingconn(Harness& h, const Harness::Peer& p, uint32_t pid) {
    ConnState& conn = p.conn(h.sest);
    conn.connf = Connf::WAITING;
    conn.heldpid = pid;
    return conn.id;
}

Reply answer(Answer a, std::string_view text = {}) { return Reply{a, text, 0}; }

RosterBus roster(Link* link, std::string where, std::map<uint32_t, uint16_t> unsaved = {}) {
    RosterBus r;
    r.link = link;
    r.world = "w";
    r.where = std::move(where);
    r.unsaved = std::move(unsaved);
    return r;
}

}  // namespace

TEST(Roster, ACommandAsksRedisForExactlyWhatItNeeds) {
    // Set-if-absent, and not under another's lease: two processes making the same pid at once must not both
    // hand it out.
    EXPECT_EQ(joincommand("maze", 65537, "00000000000000ab"),
              (std::vector<std::string>{"EVAL", JOIN_WRITE, "2", "maze:player:65537", "maze:online:65537", "1",
                                        "00000000000000ab"}));
    // Fenced by the lease, and by the record this process last knew there when the lease is nobody's.
    EXPECT_EQ(levelcommand("maze", 65537, 4, "00000000000000ab", 3),
              (std::vector<std::string>{"EVAL", LEVEL_WRITE, "2", "maze:online:65537", "maze:player:65537",
                                        "00000000000000ab", "5", "4"}));
    EXPECT_EQ(levelcommand("maze", 65537, 0, "00000000000000ab", std::nullopt),
              (std::vector<std::string>{"EVAL", LEVEL_WRITE, "2", "maze:online:65537", "maze:player:65537",
                                        "00000000000000ab", "1", ""}));
    EXPECT_EQ(resumecommand("maze", 65537), (std::vector<std::string>{"GET", "maze:player:65537"}));
}

TEST(Roster, AJoinGetsWhatRedisDidWithItsPlayer) {
    const uint32_t pid = 65541;
    const std::string P = std::to_string(pid);
    const std::string hello = httpreply("Hello, " + P), busy = busyreply();
    const struct Case {
        const char* what;
        Reply reply;
        std::string bytes;  // what the connection gets before it closes
        std::string log;    // before the teardown's lines
    } cases[] = {
        {"stored: Hello", answer(Answer::Status, "OK"), hello, " [Http request] " + JOIN},
        {"the pid is already in the world: Error creating player, a bare close", answer(Answer::Nil), "",
         "Error creating player\n"},
        // The world cannot store it now: the client or the front tries again.
        {"no link, or lost before the answer: 503, saying so", answer(Answer::None), busy,
         "Could not store new player " + P + " (no link to Redis at " + WHERE + "): join refused\n"},
        {"an error reply: 503 with it", answer(Answer::Error, "READONLY no"), busy,
         "Could not store new player " + P + " (Redis answered: READONLY no): join refused\n"},
        {"an answer the script does not give: 503", answer(Answer::Text, "1"), busy,
         "Could not store new player " + P + " (Redis answered something else): join refused\n"},
    };
    for (const Case& c : cases) {
        Harness h;
        RosterBus r = roster(nullptr, WHERE);
        h.sest.roster = &r;
        h.sest.home = Home::World;
        ASSERT_NE(newplayer(h.sest, pid), nullptr);
        const Harness::Peer p = h.connect();
        const uint64_t key = waitingconn(h, p, pid);
        testing::internal::CaptureStdout();
        joinanswered(h.sest, r, key, pid, JOIN, c.reply);
        // The answer never ends the connection inside the call that handed it in.
        EXPECT_EQ(h.sest.connbyid.count(key), 1u) << c.what;
        giveworldreplies(h.sest);
        const std::string bytes = h.received(p);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  c.log + (c.bytes.empty() ? "" : "Disconnecting a socket...\n") + "Bev left in sest.connst: \n")
            << c.what;
        EXPECT_EQ(bytes, c.bytes) << c.what;
        EXPECT_EQ(h.sest.players.count(pid), c.bytes == hello ? 1u : 0u) << c.what << ": a refused pid may be made again";
        h.sest.roster = nullptr;
    }
}

TEST(Roster, TheBusyReplyIsExactHttp) {
    const std::string body = "The world cannot take this now; try again\n";
    EXPECT_EQ(busyreply(), "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-length: " +
                               std::to_string(body.size()) + "\r\nRetry-After: 1\r\nConnection: Closed\r\n\r\n" + body);
}

// A level is written again until Redis has it, and never where another process has played the pid since.
TEST(Roster, ALevelIsWrittenAgainUntilRedisHasIt) {
    const struct Case {
        const char* what;
        uint16_t answered;  // the level the answer is for; 4 is the latest
        Reply reply;
        bool kept;     // written again when the link is back
        bool dropped;  // the player is closed here
    } cases[] = {
        {"written", 4, answer(Answer::Status, "OK"), false, false},
        {"the link dropped while the write was on its way", 4, answer(Answer::None), true, false},
        {"an error reply", 4, answer(Answer::Error, "OOM"), true, false},
        {"an older level written: the newer still waits", 3, answer(Answer::Status, "OK"), true, false},
        {"nobody's lease, the record unknown here: tried again", 4, answer(Answer::Text, "gone"), true, false},
        {"another process holds the pid, or wrote it since: not ours", 4, answer(Answer::Text, "taken"), false, true},
        {"something the script does not answer", 4, answer(Answer::Text, "OK"), true, false},
    };
    for (const Case& c : cases) {
        Harness h;
        RosterBus r = roster(nullptr, WHERE, {{65537, 4}});
        r.known[65537] = 2;
        Player& player = joined(h.sest, 65537);
        const Harness::Peer p = h.connect();
        bind(p.conn(h.sest), player);
        p.conn(h.sest).connf = Connf::WSREQUESTED | Connf::WSACCEPTED;
        testing::internal::CaptureStdout();
        levelanswered(h.sest, r, 65537, c.answered, c.reply);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.unsaved.count(65537), c.kept ? 1u : 0u) << c.what;
        if (c.kept) {
            EXPECT_EQ(r.unsaved.at(65537), 4) << c.what;
            // After the older one was written Redis holds it: the newer may land on it with the lease gone.
            EXPECT_EQ(r.known.at(65537), c.answered == 3 ? 3 : 2) << c.what;
        } else {
            EXPECT_EQ(r.known.count(65537), 0u) << c.what;
        }
        EXPECT_EQ(h.sest.worldreplies.size(), c.dropped ? 1u : 0u) << c.what;
        EXPECT_EQ(log, c.dropped ? "World: player 65537 has played in another process since; its level 5 here is "
                                   "not stored, closed here\n"
                                 : "")
            << c.what;
        if (c.dropped) {
            EXPECT_EQ(h.sest.worldreplies[0].kind, WorldReply::Kind::Drop);
            testing::internal::CaptureStdout();
            giveworldreplies(h.sest);
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(player.connst, nullptr) << c.what;
            // Closed with 1012, so that its client comes back where the pid is held now.
            EXPECT_EQ(h.received(p).substr(0, 4), std::string("\x88\x02\x03\xf4", 4)) << c.what;
        }
        h.sest.worldreplies.clear();
    }
}

TEST(Roster, AnUpgradeThatAskedTheWorldGetsWhatTheWorldKnows) {
    const uint32_t pid = 65543;
    const std::string P = std::to_string(pid);
    const std::string BAD = "World: the record of player " + P + " in Redis is not a level of this campaign\n";
    using Kind = WorldReply::Kind;
    const struct Case {
        const char* what;
        std::optional<uint16_t> here;  // the level this process has for it, if it knows it
        bool elsewhere;                // another process holds its lease
        Reply reply;
        Kind gets;
        std::optional<uint16_t> xp;  // the player's level afterwards, if it exists
        std::string log;
        bool claimanswered = true;
        bool late = false;  // the claim's answer came when its lease may have run out already
    } cases[] = {
        {"unknown here, the world has it: made here at the world's level", {}, false, answer(Answer::Text, "5"),
         Kind::Upgrade, 4, "World: resumed player " + P + " at level 5\n"},
        {"known here at an older level: comes back at the world's", 1, false, answer(Answer::Text, "5"),
         Kind::Upgrade, 4, "World: player " + P + " comes back at level 5, not 2\n"},
        {"known here at the world's level", 4, false, answer(Answer::Text, "5"), Kind::Upgrade, 4, ""},
        {"online in another process: refused", {}, true, answer(Answer::Text, "5"), Kind::Close, {},
         "Player with this pid already connected\n"},
        {"known here, online in another process, link lost: refused", 2, true, answer(Answer::None), Kind::Close, 2,
         "Player with this pid already connected\n"},
        {"nobody knows it: an unknown pid", {}, false, answer(Answer::Nil), Kind::Close, {},
         "Someone is messing with pid\n"},
        {"known here only: plays on as it is", 3, false, answer(Answer::Nil), Kind::Upgrade, 3, ""},
        {"known here, link lost before the answer: plays on as it is", 3, false, answer(Answer::None), Kind::Upgrade,
         3, ""},
        {"known here, an error reply: plays on as it is", 3, false, answer(Answer::Error, "ERR"), Kind::Upgrade, 3, ""},
        {"known here, a record of another campaign: plays on as it is", 3, false, answer(Answer::Text, "99"),
         Kind::Upgrade, 3, BAD},
        {"unknown, a record of another campaign: an unknown pid", {}, false, answer(Answer::Text, "99"), Kind::Close,
         {}, BAD + "Someone is messing with pid\n"},
        // No lease, no play: 503, and the client tries again.
        {"known here, the claim not answered: 503", 3, false, answer(Answer::Text, "4"), Kind::Busy, 3,
         "World: Redis at " + WHERE + " did not answer for the lease of player " + P +
             "; upgrade refused, to be tried again\n", false},
        {"the claim answered after its lease may have run out: 503", 3, false, answer(Answer::Text, "4"), Kind::Busy,
         3, "World: Redis at " + WHERE + " answered for the lease of player " + P +
                " too late to count on it; upgrade refused, to be tried again\n", true, true},
    };
    for (const Case& c : cases) {
        Harness h;
        if (c.here) joined(h.sest, pid).xp = *c.here;
        LeaseBus lease;
        RosterBus r = roster(nullptr, WHERE);
        r.lease = &lease;
        const Harness::Peer p = h.connect();
        const uint64_t key = waitingconn(h, p, pid);
        r.asking.push_back({key, pid, now(), "GET /?pid=" + P});
        // What the claim of the pid's lease, sent just before the question, found.
        if (c.claimanswered) lease.claims[{key, pid}] = c.elsewhere;
        // As the claim's answer leaves it: the lease valid from the claim's sending.
        if (c.claimanswered && !c.elsewhere) {
            lease.valid[pid] = leaseuntil(steadynow() - std::chrono::milliseconds(c.late ? LEASE_MS : 0), Steady::max());
        }
        testing::internal::CaptureStdout();
        resumeanswered(h.sest, r, key, pid, c.reply);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log) << c.what;
        ASSERT_EQ(h.sest.worldreplies.size(), 1u) << c.what;
        EXPECT_EQ(h.sest.worldreplies[0].kind, c.gets) << c.what;
        EXPECT_EQ(h.sest.worldreplies[0].connid, key) << c.what;
        EXPECT_EQ(h.sest.players.count(pid), c.xp ? 1u : 0u) << c.what;
        if (c.xp && h.sest.players.count(pid)) {
            EXPECT_EQ(h.sest.players.at(pid).xp, *c.xp) << c.what;
        }
        EXPECT_TRUE(r.asking.empty()) << c.what;
        EXPECT_TRUE(lease.claims.empty()) << c.what << ": the claim's answer is taken once";
        h.sest.worldreplies.clear();
    }
}

// The wait ran out first and the upgrade went on as this process decides alone: the world's late answer
// changes nothing more.
TEST(Roster, AnUpgradeIsAnsweredOnceWhenTheWorldIsLate) {
    Harness h;
    Remote remote;
    initremote(remote, h.sest, "w", 1, 77);
    h.sest.remote = &remote;
    h.sest.home = Home::World;
    const uint32_t pid = 65545;
    joined(h.sest, pid).xp = 2;
    RosterBus r = roster(nullptr, WHERE);
    const Harness::Peer p = h.connect();
    const uint64_t key = waitingconn(h, p, pid);
    const TimePoint asked = now();
    r.asking.push_back({key, pid, asked, "GET /?pid=" + std::to_string(pid)});
    endwaits(h.sest, r, asked + std::chrono::milliseconds(RESUME_WAIT_MS - 1));
    EXPECT_TRUE(h.sest.worldreplies.empty());
    endwaits(h.sest, r, asked + std::chrono::milliseconds(RESUME_WAIT_MS));
    ASSERT_EQ(h.sest.worldreplies.size(), 1u);
    EXPECT_EQ(h.sest.worldreplies[0].kind, WorldReply::Kind::Upgrade);
    resumeanswered(h.sest, r, key, pid, answer(Answer::Text, "6"));
    EXPECT_EQ(h.sest.worldreplies.size(), 1u);
    EXPECT_EQ(h.sest.players.at(pid).xp, 2);
}

// With no link the join's command fails at once; its answer still comes from the loop, after greet has
// returned, and only then is the connection torn down.
TEST(Roster, AJoinWithTheLinkDownIsRefusedFromTheLoopNotInsideTheGreeting) {
    Harness h;
    Options opts;
    opts.worldhost = "127.0.0.1";
    opts.worldport = 6390;
    opts.worldname = "w";
    Link* link = openlink(h.sest, opts, "", "", "w:processes", 1, {});  // never started: down
    RosterBus r = roster(link, linkwhere(*link));
    h.sest.roster = &r;
    h.sest.home = Home::World;
    h.sest.replyev = event_new(h.sest.eb, -1, 0, worldrepliescb, &h.sest);
    const uint32_t pid = nextpid(5);
    const Harness::Peer p = h.connect();
    testing::internal::CaptureStdout();
    h.feed(p, JOIN);
    const std::string during = testing::internal::GetCapturedStdout();
    EXPECT_EQ(during, "");
    ASSERT_EQ(h.sest.connst.count(connkey(p.bev)), 1u);
    EXPECT_EQ(p.conn(h.sest).connf, Connf::WAITING);
    testing::internal::CaptureStdout();
    const std::string bytes = h.received(p);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not store new player " + std::to_string(pid) +
                                                          " (no link to Redis at 127.0.0.1:6390): join refused\n"
                                                          "Disconnecting a socket...\nBev left in sest.connst: \n");
    EXPECT_EQ(bytes, busyreply());
    EXPECT_EQ(h.sest.players.count(pid), 0u);
    h.sest.roster = nullptr;
    closelink(link);
    event_free(h.sest.replyev);
    h.sest.replyev = nullptr;
}

// With LINK_PENDING_CAP commands waiting for a Redis that does not answer, nothing more is sent: a join is
// refused as with no link, its line says why, and the cap is logged once. (A level change is kept as when
// the link is down, and written again once a second.) The link stays: only its timeout would end it.
TEST(Roster, AtTheCapAJoinIsRefused) {
    Harness h;
    // A Redis that takes the connection and never answers: the kernel accepts, nobody reads.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    Options opts;
    opts.worldhost = "127.0.0.1";
    opts.worldport = ntohs(addr.sin_port);
    opts.worldname = "w";
    Link* link = openlink(h.sest, opts, "", "", "w:processes", 1, {});
    linkstart(*link);
    RosterBus r = roster(link, linkwhere(*link));
    h.sest.roster = &r;
    h.sest.home = Home::World;
    h.sest.replyev = event_new(h.sest.eb, -1, 0, worldrepliescb, &h.sest);
    const std::string where = linkwhere(*link);
    // Connecting sent two commands (who Redis is, and the campaign's set-if-absent): fill up to the cap.
    testing::internal::CaptureStdout();
    for (size_t i = 2; i < LINK_PENDING_CAP; i++) linksend(*link, {"GET", "w:visitors"}, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    linksend(*link, {"GET", "w:visitors"}, nullptr);

    const uint32_t pid = nextpid(5);
    const Harness::Peer p = h.connect();
    h.feed(p, JOIN);
    const std::string bytes = h.received(p);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "World: " + std::to_string(LINK_PENDING_CAP) + " commands wait for Redis at " + where +
                  "; joins refused and level changes kept until it catches up\n"
                  "Could not store new player " + std::to_string(pid) + " (too many commands waiting for Redis at " +
                  where + "): join refused\nDisconnecting a socket...\nBev left in sest.connst: \n");
    EXPECT_EQ(bytes, busyreply());
    EXPECT_EQ(h.sest.players.count(pid), 0u);

    h.sest.roster = nullptr;
    closelink(link);
    ::close(silent);
    event_free(h.sest.replyev);
    h.sest.replyev = nullptr;
}
