#include "store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>

#include "cell.h"

namespace {

// The players are a log: a row for every join and every level change, appended, and a player's level is
// that of its latest row. Keyed by pid, the rows of one commit would land on as many pages as it has rows
// (pids are random), each page a 4 KiB write to the log and the log checkpointed, with two waits for the
// disk, every thousand pages; appended, a commit writes a page or two. Superseded rows go at start.
constexpr const char* SCHEMA =
    "CREATE TABLE rooms ("
    " level INTEGER PRIMARY KEY CHECK (level >= 0),"
    " rid INTEGER NOT NULL UNIQUE CHECK (rid BETWEEN 1 AND 4294967295),"
    " width INTEGER NOT NULL CHECK (width BETWEEN 1 AND 65535),"
    " cells BLOB NOT NULL CHECK (length(cells) = width * width));"
    "CREATE TABLE levels ("
    " seq INTEGER PRIMARY KEY,"
    " pid INTEGER NOT NULL CHECK (pid BETWEEN 1 AND 4294967295),"
    " xp INTEGER NOT NULL CHECK (xp BETWEEN 0 AND 65535));";

constexpr const char* DROP_SUPERSEDED =
    "DELETE FROM levels WHERE seq NOT IN (SELECT max(seq) FROM levels GROUP BY pid);";

constexpr uint8_t CELL_BITS = CELL_UP | CELL_RIGHT | CELL_DOWN | CELL_LEFT | CELL_EXIT;

std::string errmsg(sqlite3* db) { return sqlite3_errmsg(db); }

// The first column of the first row of sql (0 without a row); an SQLite result code.
int queryint(sqlite3* db, const char* sql, int64_t* value) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        *value = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
        if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(st);
    return rc;
}

// Why a first read of the file failed, in the words of the start-up error.
std::string readfailure(sqlite3* db, int rc) {
    switch (rc & 0xFF) {
    case SQLITE_NOTADB: return "not an SQLite database";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "in use by another process";
    default: return "cannot be read: " + errmsg(db);
    }
}

// One step of a statement that returns no rows, reset for its next use.
bool run(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
}

// After a failed statement inside a transaction: SQLite may have rolled back already (a full disk, an I/O
// error) or not (a constraint); either way nothing of it may stay.
void abandon(Store& store) {
    if (!sqlite3_get_autocommit(store.db)) run(store.rollback);
}

// Every step of openstore but the clean-up after a refusal. False with *error set.
bool openchecked(const std::string& path, Store* store, std::string* error) {
    // SQLite would open a file it may not write read-only and fail at the first write, or fail to read a
    // file in WAL mode with an I/O error: say what is wrong before. The log and the journal are files
    // beside the database, so its folder must take new files too.
    if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0) {
        *error = std::string("cannot be written: ") + std::strerror(errno);
        return false;
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    if (access(folder.c_str(), F_OK) == 0 && access(folder.c_str(), W_OK | X_OK) != 0) {
        *error = std::string("cannot be written: its folder takes no new files (") + std::strerror(errno) + ")";
        return false;
    }
    if (sqlite3_open_v2(path.c_str(), &store->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        *error = "cannot be created or opened: " + (store->db ? errmsg(store->db) : std::string("out of memory"));
        return false;
    }
    sqlite3* db = store->db;
    sqlite3_extended_result_codes(db, 1);
    // Until the file is known to be ours, closing it must not fold another program's write-ahead log into it.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // One process owns the file: its players live in that process's memory, and a second server writing
    // beside it would store levels the first never sees. The lock is taken by the first read and kept.
    // With it the write-ahead log needs no shared-memory file either.
    sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE", nullptr, nullptr, nullptr);

    int64_t appid = 0, version = 0, objects = 0;
    int rc = queryint(db, "PRAGMA application_id", &appid);
    if (rc == SQLITE_OK) rc = queryint(db, "PRAGMA user_version", &version);
    if (rc == SQLITE_OK) rc = queryint(db, "SELECT count(*) FROM sqlite_master", &objects);
    if (rc != SQLITE_OK) {
        *error = readfailure(db, rc);
        return false;
    }
    const bool fresh = appid == 0 && version == 0 && objects == 0;
    if (!fresh && uint32_t(appid) != STORE_APPLICATION_ID) {
        *error = "another program's SQLite database (application id " + std::to_string(uint32_t(appid)) +
                 "), not a maze-server one";
        return false;
    }
    if (!fresh && version > STORE_SCHEMA_VERSION) {
        *error = "schema version " + std::to_string(version) + " is newer than this maze-server's (" +
                 std::to_string(STORE_SCHEMA_VERSION) + "): run a newer maze-server";
        return false;
    }
    if (!fresh && version < 1) {
        *error = "maze-server database of unknown schema version " + std::to_string(version);
        return false;
    }
    // Writable by its permissions and still opened read-only (a read-only mount, say).
    if (sqlite3_db_readonly(db, "main") == 1) {
        *error = "cannot be written: the file is read-only";
        return false;
    }

    int64_t unused = 0;
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &st, nullptr);
    const bool wal = rc == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
                     std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "wal";
    sqlite3_finalize(st);
    if (!wal) {
        *error = "cannot be written: " + errmsg(db);
        return false;
    }
    // In the log, a transaction is committed once its write() has returned, so a killed process loses
    // nothing; a power cut may take the latest commits (never the file's consistency), which NORMAL trades
    // for not waiting on the disk at every commit as FULL would. Only checkpoints wait for it.
    rc = queryint(db, "PRAGMA synchronous = NORMAL", &unused);
    // A write now, so that a file or folder that cannot take one is found at start, not at the first join.
    // The new tables and the header values go in together: a file cut short is either empty or whole.
    const std::string setup = fresh ? "BEGIN IMMEDIATE; PRAGMA application_id = " + std::to_string(STORE_APPLICATION_ID) +
                                          "; PRAGMA user_version = " + std::to_string(STORE_SCHEMA_VERSION) + ";" +
                                          SCHEMA + "COMMIT;"
                                    : "BEGIN IMMEDIATE; PRAGMA user_version = " +
                                          std::to_string(STORE_SCHEMA_VERSION) + ";" + DROP_SUPERSEDED + "COMMIT;";
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        *error = (rc & 0xFF) == SQLITE_BUSY ? "in use by another process" : "cannot be written: " + errmsg(db);
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    // Ours: a clean stop folds the log into the file and removes it.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);

    const struct {
        sqlite3_stmt** st;
        const char* sql;
    } statements[] = {
        {&store->begin, "BEGIN"},
        {&store->commit, "COMMIT"},
        {&store->rollback, "ROLLBACK"},
        {&store->putplayer, "INSERT INTO levels (pid, xp) VALUES (?1, ?2)"},
    };
    for (const auto& s : statements) {
        if (sqlite3_prepare_v3(db, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.st, nullptr) != SQLITE_OK) {
            *error = "cannot be used: " + errmsg(db);
            return false;
        }
    }
    return true;
}

}  // namespace

Store::~Store() {
    for (sqlite3_stmt* st : {begin, commit, rollback, putplayer}) sqlite3_finalize(st);
    sqlite3_close_v2(db);
}

std::unique_ptr<Store> openstore(const std::string& path, std::string* error) {
    // What SQLite may create while it looks at a file that is then refused (a new database file, the log
    // it opens beside a file in WAL mode); whatever was there before stays.
    std::vector<std::string> absent;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        if (access((path + suffix).c_str(), F_OK) != 0) absent.push_back(path + suffix);
    }
    auto store = std::make_unique<Store>();
    if (openchecked(path, store.get(), error)) return store;
    store.reset();
    for (const std::string& file : absent) unlink(file.c_str());
    return nullptr;
}

bool loadcampaign(Store& store, std::vector<StoredRoom>* rooms, std::string* error) {
    rooms->clear();
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(store.db, "SELECT level, rid, width, cells FROM rooms ORDER BY level", -1, &st,
                                nullptr);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        if ((rc = sqlite3_step(st)) != SQLITE_ROW) break;
        const int64_t level = sqlite3_column_int64(st, 0);
        const int64_t rid = sqlite3_column_int64(st, 1);
        const int64_t width = sqlite3_column_int64(st, 2);
        const auto* cells = static_cast<const uint8_t*>(sqlite3_column_blob(st, 3));
        const int64_t ncells = sqlite3_column_bytes(st, 3);
        const std::string which = "the stored room of level " + std::to_string(level);
        if (level != int64_t(rooms->size())) {
            *error = "the stored campaign has no room of level " + std::to_string(rooms->size());
            break;
        }
        if (rid < 1 || rid > int64_t(UINT32_MAX) || width < 1 || width > 65535 || ncells != width * width) {
            *error = which + " has a bad id, width or cell count";
            break;
        }
        StoredRoom& room = rooms->emplace_back();
        room.rid = uint32_t(rid);
        room.width = uint32_t(width);
        room.cells.assign(cells, cells + ncells);
        bool known = true;
        for (uint8_t c : room.cells) known &= (c & ~CELL_BITS) == 0;
        if (!known) {
            *error = which + " has cells with unknown bits";
            break;
        }
    }
    sqlite3_finalize(st);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) *error = "cannot read the campaign: " + errmsg(store.db);
    rooms->clear();
    return false;
}

bool savecampaign(Store& store, const std::vector<StoredRoom>& rooms, std::string* error) {
    sqlite3_stmt* st = nullptr;
    // Whatever campaign was there goes in the same transaction: a world's campaign replaces the file's own.
    bool ok = run(store.begin) && sqlite3_exec(store.db, "DELETE FROM rooms", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(store.db, "INSERT INTO rooms (level, rid, width, cells) VALUES (?1, ?2, ?3, ?4)",
                                 -1, &st, nullptr) == SQLITE_OK;
    for (size_t level = 0; ok && level < rooms.size(); level++) {
        const StoredRoom& room = rooms[level];
        sqlite3_bind_int64(st, 1, int64_t(level));
        sqlite3_bind_int64(st, 2, room.rid);
        sqlite3_bind_int64(st, 3, room.width);
        sqlite3_bind_blob64(st, 4, room.cells.data(), room.cells.size(), SQLITE_STATIC);
        ok = run(st);
    }
    ok = ok && run(store.commit);
    if (!ok) *error = "cannot store the campaign: " + errmsg(store.db);
    sqlite3_finalize(st);
    if (!ok) abandon(store);
    return ok;
}

bool loadplayers(Store& store, std::vector<StoredPlayer>* players, std::string* error) {
    players->clear();
    std::map<uint32_t, uint16_t> latest;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(store.db, "SELECT pid, xp FROM levels ORDER BY seq", -1, &st, nullptr);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        if ((rc = sqlite3_step(st)) != SQLITE_ROW) break;
        const int64_t pid = sqlite3_column_int64(st, 0);
        const int64_t xp = sqlite3_column_int64(st, 1);
        if (pid < 1 || pid > int64_t(UINT32_MAX) || xp < 0 || xp > 65535) {
            *error = "a stored player has a bad pid or level (" + std::to_string(pid) + ", " + std::to_string(xp) + ")";
            break;
        }
        latest[uint32_t(pid)] = uint16_t(xp);
    }
    sqlite3_finalize(st);
    if (rc == SQLITE_DONE) {
        for (const auto& [pid, xp] : latest) players->push_back({pid, xp});
        return true;
    }
    if (rc != SQLITE_ROW) *error = "cannot read the players: " + errmsg(store.db);
    return false;
}

bool storeplayers(Store& store, const std::vector<StoredPlayer>& players, std::string* error) {
    bool ok = run(store.begin);
    for (size_t i = 0; ok && i < players.size(); i++) {
        sqlite3_bind_int64(store.putplayer, 1, players[i].pid);
        sqlite3_bind_int64(store.putplayer, 2, players[i].xp);
        ok = run(store.putplayer);
    }
    ok = ok && run(store.commit);
    if (!ok) {
        *error = errmsg(store.db);
        abandon(store);
    }
    return ok;
}
