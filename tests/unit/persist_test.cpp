// The game on a real database (--data): the campaign and the players that start-up takes from it, the
// join reply that waits for its commit, a join or a level that cannot be stored, level changes of the tick.
#include <event2/event.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "campaign.h"
#include "cell.h"
#include "greeting.h"
#include "harness.h"
#include "persist.h"
#include "store.h"
#include "tempdir.h"
#include "tick.h"

namespace fs = std::filesystem;

namespace {

const TimePoint T0{std::chrono::seconds(1700000000)};
const std::string JOIN = "GET /join?canijoinpls=7 HTTP/1.1\r\nHost: h\r\n\r\n";

std::string upgradereq(uint32_t pid) {
    return "GET /?pid=" + std::to_string(pid) +
           " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A harness whose state lives in a database, with the commit event start-up makes.
struct Stored {
    std::unique_ptr<Store> store;
    Harness h{false};

    explicit Stored(const fs::path& dir) {
        std::string error;
        store = openstore((dir / "game.db").string(), &error);
        EXPECT_NE(store, nullptr) << error;
        h.sest.store = store.get();
        h.sest.home = Home::Store;
        h.sest.commitev = event_new(h.sest.eb, -1, 0, committurn, &h.sest);
    }
    ~Stored() { event_free(h.sest.commitev); }
    void load() {
        std::string error;
        ASSERT_TRUE(loadstate(h.sest, *store, &error)) << error;
    }
    std::vector<std::pair<uint32_t, uint16_t>> rows() {
        std::vector<StoredPlayer> players;
        std::string error;
        EXPECT_TRUE(loadplayers(*store, &players, &error)) << error;
        std::vector<std::pair<uint32_t, uint16_t>> out;
        for (const StoredPlayer& p : players) out.emplace_back(p.pid, p.xp);
        return out;
    }
    // A file that takes no more writes, as when the disk is full.
    void writable(bool yes) {
        ASSERT_EQ(sqlite3_exec(store->db, yes ? "PRAGMA query_only = 0" : "PRAGMA query_only = 1", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
    }
    // A join request read on a new connection, both logs captured from before it. Returns the connection and
    // the pid the join draws.
    std::pair<Harness::Peer, uint32_t> join() {
        const Harness::Peer peer = h.connect();
        const uint32_t pid = nextpid(7);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        h.feed(peer, JOIN);
        return {peer, pid};
    }
};

// The game of a new database in a scratch folder of its own, loaded as start-up loads it.
struct Loaded {
    TempDir dir;
    Stored s{dir.path};
    Loaded() { s.load(); }
};

// Every file in dir with its size and a hash of its bytes (a failure shows these, not kilobytes of pages).
// The log's index (-shm) only by its name: every SQLite reader writes into it.
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        files[name] = name.ends_with("-shm") ? "the index" : std::to_string(bytes.size()) + " bytes, hash " +
                                                                 std::to_string(std::hash<std::string>{}(bytes));
    }
    return files;
}

bool closedbyserver(int fd) {
    char c;
    return ::read(fd, &c, 1) == 0;
}

}  // namespace

TEST(Persist, ANewFileGetsTheCampaignAndTheNextStartTheSameOne) {
    TempDir dir;
    std::vector<uint32_t> rids, widths;
    std::vector<std::vector<uint8_t>> mazes;
    {
        Stored s(dir.path);
        s.load();
        ASSERT_EQ(s.h.sest.campaign.size(), std::size(ROOM_SIZES));
        for (const Room* room : s.h.sest.campaign) {
            rids.push_back(room->rid);
            widths.push_back(room->rwidth);
            mazes.push_back(room->rmaze);
        }
    }
    EXPECT_EQ(widths, std::vector<uint32_t>(std::begin(ROOM_SIZES), std::end(ROOM_SIZES)));

    mtwister.seed(1);  // a campaign generated again would differ from the stored one
    Stored again(dir.path);
    again.load();
    ASSERT_EQ(again.h.sest.campaign.size(), rids.size());
    EXPECT_EQ(again.h.sest.rooms.size(), rids.size());
    for (size_t level = 0; level < rids.size(); level++) {
        const Room& room = *again.h.sest.campaign[level];
        EXPECT_EQ(room.rid, rids[level]);
        EXPECT_EQ(room.rwidth, widths[level]);
        EXPECT_EQ(room.rmaze, mazes[level]);
        EXPECT_EQ(&again.h.sest.rooms.at(room.rid), &room);
    }
}

TEST(Persist, StoredPlayersComeBackUnboundInNoRoomAndUpgradeAtTheirLevel) {
    TempDir dir;
    {
        Stored before(dir.path);
        before.load();
        std::string error;
        ASSERT_TRUE(storeplayers(*before.store, {{65537, 0}, {4294967295u, 2}}, &error)) << error;
    }
    Stored s(dir.path);
    s.load();
    ASSERT_EQ(s.h.sest.players.size(), 2u);
    for (const auto& [pid, player] : s.h.sest.players) {
        EXPECT_EQ(player.pid, pid);
        EXPECT_EQ(player.prid, 0u);
        EXPECT_EQ(player.connst, nullptr);
        EXPECT_EQ(player.pos, (Vec{0, 0}));
        EXPECT_FALSE(player.looped);
    }
    EXPECT_EQ(s.h.sest.players[65537].xp, 0u);
    EXPECT_EQ(s.h.sest.players[4294967295u].xp, 2u);

    testing::internal::CaptureStdout();
    auto peer = s.h.connect();
    s.h.feed(peer, upgradereq(4294967295u));
    testing::internal::GetCapturedStdout();
    const Player& player = s.h.sest.players[4294967295u];
    EXPECT_EQ(player.connst, &peer.conn(s.h.sest));
    EXPECT_EQ(player.prid, s.h.sest.campaign[2]->rid);
    EXPECT_TRUE(player.waiting);
    EXPECT_EQ(s.h.sest.campaign[2]->players.count(4294967295u), 1u);
}

TEST(Persist, RowsThatDoNotFitThisServerAreRefused) {
    const struct {
        const char* name;
        const char* sql;
        const char* error;
    } cases[] = {
        {"a player beyond the campaign", "INSERT INTO levels (pid, xp) VALUES (65537, 7);",
         "stored player 65537 is at level 7, beyond the campaign"},
        {"a campaign of other sizes", "DELETE FROM rooms WHERE level > 0;",
         "the stored campaign has other maze sizes than this maze-server's"},
        // Not given a new campaign: the stored players would be lost without a word.
        {"no campaign", "DELETE FROM rooms;", "the stored campaign is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded game;
        Stored& s = game.s;
        ASSERT_EQ(sqlite3_exec(s.store->db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
        Harness fresh(false);
        std::string error;
        EXPECT_FALSE(loadstate(fresh.sest, *s.store, &error));
        EXPECT_EQ(error, c.error);
    }
}

// The tables are only ever made with the whole campaign, so a file that has them without it is damaged: it
// is refused rather than given a new campaign under which none of its players would find their mazes, and
// left byte for byte as it was, whether a stopped server left it (folded) or a killed one (its -wal beside).
TEST(Persist, AFileWithoutItsWholeCampaignIsRefusedAndLeftAsItWas) {
    const struct {
        const char* name;
        const char* sql;
        const char* error;
    } cases[] = {
        {"no campaign", "DELETE FROM rooms;", "the stored campaign is missing"},
        {"three levels of seven", "DELETE FROM rooms WHERE level >= 3;",
         "the stored campaign has other maze sizes than this maze-server's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path killed = dir.path / "killed";
        {
            Stored s(dir.path);
            s.load();
            std::string error;
            ASSERT_TRUE(storeplayers(*s.store, {{65537, 1}}, &error)) << error;
            ASSERT_EQ(sqlite3_exec(s.store->db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
            fs::create_directory(killed);
            // What a SIGKILL now would leave: the file, its log and the log's index.
            for (const char* name : {"game.db", "game.db-wal", "game.db-shm"}) {
                fs::copy_file(dir.path / name, killed / name);
            }
        }
        for (const fs::path& at : {dir.path, killed}) {
            SCOPED_TRACE(at.filename().string());
            const auto before = contents(at);
            {
                Stored again(at);
                std::string error;
                EXPECT_FALSE(loadstate(again.h.sest, *again.store, &error));
                EXPECT_EQ(error, c.error);
            }
            EXPECT_EQ(contents(at), before);
        }
    }
}

TEST(Persist, AJoinIsAnsweredOnlyOnceItsPlayerIsCommitted) {
    Loaded game;
    Stored& s = game.s;
    const auto [peer, pid] = s.join();
    // Nothing queued, logged or stored before the commit at the end of the turn.
    EXPECT_EQ(evbuffer_get_length(bufferevent_get_output(peer.bev)), 0u);
    EXPECT_EQ(s.rows(), (std::vector<std::pair<uint32_t, uint16_t>>{}));
    EXPECT_EQ(s.h.sest.players.count(pid), 1u);
    s.h.feed(peer, "canijoinpls=8 stats");  // bytes after a join are dropped, held or not

    const std::string got = s.h.received(peer);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, httpreply("Hello, " + std::to_string(pid)));
    EXPECT_TRUE(closedbyserver(peer.fd));
    EXPECT_EQ(err, "player added\n");
    EXPECT_EQ(log, " [Http request] " + JOIN + "Disconnecting a socket...\n" + s.h.bevleft());
    EXPECT_EQ(s.rows(), (std::vector<std::pair<uint32_t, uint16_t>>{{pid, 0}}));
    EXPECT_EQ(s.h.sest.players.size(), 1u);
}

TEST(Persist, AJoinThatCannotBeStoredGetsNoHelloAndTheNextTriesAgain) {
    Loaded game;
    Stored& s = game.s;
    s.writable(false);
    const auto [refused, lost] = s.join();
    const std::string got = s.h.received(refused);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, "");
    EXPECT_TRUE(closedbyserver(refused.fd));
    EXPECT_EQ(err, "");
    EXPECT_EQ(log, "Could not store new player " + std::to_string(lost) +
                       " (attempt to write a readonly database): join refused\n" + s.h.bevleft());
    EXPECT_EQ(s.h.sest.players.count(lost), 0u);

    s.writable(true);
    const auto [next, pid] = s.join();
    EXPECT_EQ(s.h.received(next), httpreply("Hello, " + std::to_string(pid)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "player added\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.rows(), (std::vector<std::pair<uint32_t, uint16_t>>{{pid, 0}}));
}

TEST(Persist, APeerGoneBeforeTheCommitLeavesItsPlayerStored) {
    Loaded game;
    Stored& s = game.s;
    const auto [peer, pid] = s.join();
    disconnect(peer.bev, s.h.sest);  // as the event callback does on end of stream, in the same turn
    auto other = s.h.connect();      // a newer connection must not get the reply, whatever its key
    s.h.pump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.h.received(other), "");
    EXPECT_EQ(s.rows(), (std::vector<std::pair<uint32_t, uint16_t>>{{pid, 0}}));
}

TEST(Persist, LevelChangesOfTheTickAreStoredAndRetriedWhenTheyFail) {
    TempDir dir;
    Stored s(dir.path);
    // Two hand-made rooms, an exit in the first: a player with one lap done leaves it on the next tick.
    Room& room = s.h.openroom(7, 6);
    room.rmaze[1 * 6 + 2] |= CELL_EXIT;
    Room& last = s.h.openroom(8, 6);
    last.rmaze[1 * 6 + 2] |= CELL_EXIT;
    s.h.sest.campaign = {&room, &last};
    const auto finish = [&](uint32_t pid, Room& in) {
        Harness::Peer p = s.h.play(pid, in, {1900, 1500}, {2500, 0});
        s.h.sest.players[pid].looped = true;
        s.h.sest.players[pid].xp = uint16_t(&in == &last);
        return p;
    };
    std::string error;
    ASSERT_TRUE(savecampaign(*s.store, {}, &error)) << error;  // the tables, for rows of the hand-made rooms
    ASSERT_TRUE(storeplayers(*s.store, {{41, 0}, {42, 1}, {43, 0}}, &error)) << error;

    testing::internal::CaptureStdout();
    finish(41, room);
    finish(42, last);
    s.h.sest.dispatch_start = T0;
    runtick(s.h.sest, T0 + std::chrono::milliseconds(100));
    s.h.pump();
    // One to the next level, one through the campaign and back to the first.
    EXPECT_EQ(s.rows(), (std::vector<std::pair<uint32_t, uint16_t>>{{41, 1}, {42, 0}, {43, 0}}));

    s.writable(false);
    finish(43, room);
    s.h.sest.dispatch_start = T0;
    runtick(s.h.sest, T0 + std::chrono::milliseconds(100));
    s.h.pump();
    EXPECT_EQ(s.h.sest.players[43].xp, 1u);  // the game goes on
    s.writable(true);
    EXPECT_EQ(s.rows(), (std::vector<std::pair<uint32_t, uint16_t>>{{41, 1}, {42, 0}, {43, 0}}));
    committurn(-1, 0, &s.h.sest);  // the next commit, whatever asks for it
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Could not store the levels of 1 players (attempt to write a readonly database); "
                       "trying again with the next commit\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(s.rows(), (std::vector<std::pair<uint32_t, uint16_t>>{{41, 1}, {42, 0}, {43, 1}}));
}
