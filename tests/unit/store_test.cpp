// The database behind --data: which files it takes at start and which it refuses (leaving them as they
// were), and the rows it keeps: the campaign and the players, each write all or nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "store.h"
#include "tempdir.h"

namespace fs = std::filesystem;

namespace {

// Runs sql on the file with SQLite itself, as another program would.
void rawsql(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
}

// The first value of sql's first row, as text.
std::string rawvalue(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    std::string v = "(none)";
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK && sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

std::string bytesof(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

const std::string OURS = "PRAGMA application_id = " + std::to_string(STORE_APPLICATION_ID) + ";";

struct StartCase {
    const char* name;
    std::function<std::string(const TempDir&)> prepare;  // makes what is at the path; returns the path
    std::string error;  // empty: opens; else the whole one-line error
};

std::vector<StartCase> startcases() {
    return {
        {"new file", [](const TempDir& d) { return d.file("new.db"); }, ""},
        {"empty file",
         [](const TempDir& d) {
             std::ofstream(d.file("empty.db"));
             return d.file("empty.db");
         },
         ""},
        {"existing file of ours",
         [](const TempDir& d) {
             std::string error;
             auto store = openstore(d.file("ours.db"), &error);
             EXPECT_NE(store, nullptr) << error;
             if (store != nullptr) {
                 EXPECT_TRUE(savecampaign(*store, {}, &error)) << error;
             }
             return d.file("ours.db");
         },
         ""},
        {"an empty database in WAL mode",
         [](const TempDir& d) {
             rawsql(d.file("emptywal.db"), "PRAGMA journal_mode = WAL;");
             return d.file("emptywal.db");
         },
         ""},
        {"not a database",
         [](const TempDir& d) {
             std::ofstream(d.file("text.db")) << "players: 3\n";
             return d.file("text.db");
         },
         "not an SQLite database"},
        {"not a database, longer than a header",
         [](const TempDir& d) {
             std::ofstream(d.file("zeros.db")) << std::string(8192, 'x');
             return d.file("zeros.db");
         },
         "not an SQLite database"},
        {"another program's database",
         [](const TempDir& d) {
             rawsql(d.file("other.db"), "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('hi');");
             return d.file("other.db");
         },
         "another program's SQLite database (application id 0), not a maze-server one"},
        {"another program's application id",
         [](const TempDir& d) {
             rawsql(d.file("app.db"), "PRAGMA application_id = 1234; PRAGMA user_version = 1;");
             return d.file("app.db");
         },
         "another program's SQLite database (application id 1234), not a maze-server one"},
        {"another program's database in WAL mode",
         [](const TempDir& d) {
             rawsql(d.file("wal.db"), "PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
             return d.file("wal.db");
         },
         "another program's SQLite database (application id 0), not a maze-server one"},
        {"newer schema version",
         [](const TempDir& d) {
             rawsql(d.file("newer.db"), OURS + "PRAGMA user_version = " + std::to_string(STORE_SCHEMA_VERSION + 1) +
                                            "; CREATE TABLE future (x);");
             return d.file("newer.db");
         },
         "schema version 2 is newer than this maze-server's (1): run a newer maze-server"},
        {"folder that does not exist",
         [](const TempDir& d) { return d.file("missing/new.db"); },
         "cannot be created or opened: No such file or directory"},
        {"a folder", [](const TempDir& d) { return d.path.string(); },
         "cannot be created or opened: Is a directory"},
    };
}

}  // namespace

TEST(Store, StartTable) {
    for (const StartCase& c : startcases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = c.prepare(dir);
        const std::set<std::string> before = listing(dir.path);
        const std::string bytes = fs::is_regular_file(path) ? bytesof(path) : "";

        std::string error;
        auto store = openstore(path, &error);
        if (!c.error.empty()) {
            EXPECT_EQ(store, nullptr);
            EXPECT_EQ(error, c.error);
            // Left as it was, and nothing beside it.
            EXPECT_EQ(listing(dir.path), before);
            if (fs::is_regular_file(path)) {
                EXPECT_EQ(bytesof(path), bytes);
            }
            continue;
        }
        ASSERT_NE(store, nullptr) << error;
        std::vector<StoredRoom> rooms;
        std::vector<StoredPlayer> players;
        EXPECT_TRUE(loadcampaign(*store, &rooms, &error)) << error;
        EXPECT_TRUE(loadplayers(*store, &players, &error)) << error;
        EXPECT_TRUE(rooms.empty());
        EXPECT_TRUE(players.empty());
        if (store->fresh) {
            EXPECT_TRUE(savecampaign(*store, {{9, 1, {0x10}}}, &error)) << error;
        }
        store.reset();
        EXPECT_EQ(rawvalue(path, "PRAGMA application_id"), std::to_string(STORE_APPLICATION_ID));
        EXPECT_EQ(rawvalue(path, "PRAGMA user_version"), std::to_string(STORE_SCHEMA_VERSION));
        EXPECT_EQ(rawvalue(path, "PRAGMA journal_mode"), "wal");
        // A clean close folds the log into the file.
        EXPECT_FALSE(fs::exists(path + "-wal"));
    }
}

TEST(Store, OneProcessAtATime) {
    TempDir dir;
    std::string error;
    auto first = openstore(dir.file("x.db"), &error);
    ASSERT_NE(first, nullptr) << error;
    ASSERT_TRUE(savecampaign(*first, {}, &error)) << error;
    ASSERT_TRUE(storeplayers(*first, {{7, 1}}, &error)) << error;
    const std::set<std::string> files = listing(dir.path);
    EXPECT_EQ(openstore(dir.file("x.db"), &error), nullptr);
    EXPECT_EQ(error, "in use by another process");
    EXPECT_EQ(listing(dir.path), files);  // the log and its index of the first are still there
    first.reset();
    auto again = openstore(dir.file("x.db"), &error);
    ASSERT_NE(again, nullptr) << error;
    std::vector<StoredPlayer> players;
    ASSERT_TRUE(loadplayers(*again, &players, &error)) << error;
    EXPECT_EQ(players.size(), 1u);
}

// Nothing is written into a new file before its campaign, which goes into it together with its tables and
// reaches the main file at once: a copy of the main file alone starts the same campaign. A new file given
// nothing (a start refused later) goes again; an empty file that was there stays empty.
TEST(Store, ANewFileHoldsItsCampaignInTheMainFile) {
    TempDir dir;
    const std::vector<StoredRoom> campaign = {{5, 2, {0x02, 0x18, 0x01, 0x0C}}};
    std::string error;
    ASSERT_NE(openstore(dir.file("given-nothing.db"), &error), nullptr) << error;
    std::ofstream(dir.file("empty.db"));
    ASSERT_NE(openstore(dir.file("empty.db"), &error), nullptr) << error;
    EXPECT_EQ(listing(dir.path), std::set<std::string>{"empty.db"});
    EXPECT_EQ(bytesof(dir.file("empty.db")), "");

    auto store = openstore(dir.file("x.db"), &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_TRUE(savecampaign(*store, campaign, &error)) << error;
    ASSERT_TRUE(storeplayers(*store, {{65537, 3}}, &error)) << error;
    fs::copy_file(dir.file("x.db"), dir.file("copy.db"));
    EXPECT_GT(fs::file_size(dir.file("x.db-wal")), 0u);  // the player's commit is in the log
    // The clean stop's checkpoint: the log is emptied into the file, and a copy of the file alone has it all.
    ASSERT_TRUE(foldlog(*store, &error)) << error;
    EXPECT_EQ(fs::file_size(dir.file("x.db-wal")), 0u);
    fs::copy_file(dir.file("x.db"), dir.file("stopped.db"));

    for (const char* name : {"copy.db", "stopped.db"}) {
        SCOPED_TRACE(name);
        auto copy = openstore(dir.file(name), &error);
        ASSERT_NE(copy, nullptr) << error;
        std::vector<StoredRoom> rooms;
        ASSERT_TRUE(loadcampaign(*copy, &rooms, &error)) << error;
        ASSERT_EQ(rooms.size(), 1u);
        EXPECT_EQ(rooms[0].rid, 5u);
        EXPECT_EQ(rooms[0].cells, campaign[0].cells);
        std::vector<StoredPlayer> players;
        ASSERT_TRUE(loadplayers(*copy, &players, &error)) << error;
        EXPECT_EQ(players.size(), name == std::string("stopped.db") ? 1u : 0u);
    }
}

TEST(Store, CampaignAndPlayersComeBackAsStored) {
    TempDir dir;
    const std::vector<StoredRoom> campaign = {{4000000000u, 2, {0x02, 0x18, 0x01, 0x0C}}, {7, 1, {0x10}}};
    std::string error;
    {
        auto store = openstore(dir.file("x.db"), &error);
        ASSERT_NE(store, nullptr) << error;
        ASSERT_TRUE(savecampaign(*store, campaign, &error)) << error;
        ASSERT_TRUE(storeplayers(*store, {{4294967295u, 0}, {65537, 3}}, &error)) << error;
        ASSERT_TRUE(storeplayers(*store, {{65537, 4}, {12, 65535}}, &error)) << error;  // a level changes
    }
    auto store = openstore(dir.file("x.db"), &error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<StoredRoom> rooms;
    ASSERT_TRUE(loadcampaign(*store, &rooms, &error)) << error;
    ASSERT_TRUE(readystore(*store, &error)) << error;
    ASSERT_EQ(rooms.size(), campaign.size());
    for (size_t i = 0; i < rooms.size(); i++) {
        EXPECT_EQ(rooms[i].rid, campaign[i].rid);
        EXPECT_EQ(rooms[i].width, campaign[i].width);
        EXPECT_EQ(rooms[i].cells, campaign[i].cells);
    }
    std::vector<StoredPlayer> players;
    ASSERT_TRUE(loadplayers(*store, &players, &error)) << error;
    std::vector<std::pair<uint32_t, uint16_t>> got;
    for (const StoredPlayer& p : players) got.emplace_back(p.pid, p.xp);
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint16_t>>{{12, 65535}, {65537, 4}, {4294967295u, 0}}));
    // The level 65537 left behind is no longer kept once the file has been taken for the game again.
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(store->db, "SELECT count(*) FROM levels", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 3);
    sqlite3_finalize(st);
}

TEST(Store, AFailedWriteStoresNoneOfItsRows) {
    TempDir dir;
    std::string error;
    auto store = openstore(dir.file("x.db"), &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_FALSE(storeplayers(*store, {{5, 1}}, &error));  // a new file takes players only with its campaign
    EXPECT_EQ(error, "no campaign stored yet");
    ASSERT_TRUE(savecampaign(*store, {}, &error)) << error;
    // pid 0 breaks a table rule after the first row went in.
    EXPECT_FALSE(storeplayers(*store, {{5, 1}, {0, 0}}, &error));
    EXPECT_EQ(error, "CHECK constraint failed: pid BETWEEN 1 AND 4294967295");
    // A file that takes no more writes, as a full disk: the whole write fails, and the next one works again.
    ASSERT_EQ(sqlite3_exec(store->db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(storeplayers(*store, {{6, 1}}, &error));
    EXPECT_EQ(error, "attempt to write a readonly database");
    ASSERT_EQ(sqlite3_exec(store->db, "PRAGMA query_only = 0", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(storeplayers(*store, {{7, 2}}, &error)) << error;

    std::vector<StoredPlayer> players;
    ASSERT_TRUE(loadplayers(*store, &players, &error)) << error;
    ASSERT_EQ(players.size(), 1u);
    EXPECT_EQ(players[0].pid, 7u);
    EXPECT_EQ(players[0].xp, 2u);
}

TEST(Store, DamagedCampaignsAreRefused) {
    const struct {
        const char* name;
        const char* sql;
        const char* error;
    } cases[] = {
        {"a level missing",
         "INSERT INTO rooms VALUES (0, 5, 1, x'00'); INSERT INTO rooms VALUES (2, 6, 1, x'00');",
         "the stored campaign has no room of level 1"},
        {"unknown cell bits", "INSERT INTO rooms VALUES (0, 5, 2, x'00204000');",
         "the stored room of level 0 has cells with unknown bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string error;
        {
            auto store = openstore(dir.file("x.db"), &error);
            ASSERT_NE(store, nullptr) << error;
            ASSERT_TRUE(savecampaign(*store, {}, &error)) << error;
        }
        rawsql(dir.file("x.db"), c.sql);
        auto store = openstore(dir.file("x.db"), &error);
        ASSERT_NE(store, nullptr) << error;
        std::vector<StoredRoom> rooms;
        EXPECT_FALSE(loadcampaign(*store, &rooms, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(rooms.empty());
    }
}
