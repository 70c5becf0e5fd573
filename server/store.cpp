#include "store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// How often a claim is tried again when the file it locked was removed meanwhile; each time another process
// must have created the file and been refused in between, so running out means the file is contested.
constexpr int CLAIM_TRIES = 100;

// The claim on the file: an exclusive flock on a descriptor of the database file itself, held for as long as
// the Store lives, so that a second server is refused before SQLite has looked at anything, and no side
// file (-wal, -shm, -journal) is ever made or removed by a server that does not hold the file. flock and
// SQLite's own fcntl locks do not see each other, so SQLite clients (an operator's sqlite3 taking a backup)
// still open the file. A path that does not exist is created here, exclusively: *created says that this
// process made it. False with *error when the path cannot be opened or created, or the claim is held.
bool claimfile(const std::string& path, int* fd, bool* created, std::string* error) {
    for (int attempt = 0; attempt < CLAIM_TRIES; attempt++) {
        *created = false;
        int f = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (f < 0 && errno == ENOENT) {
            f = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
            if (f < 0 && errno == EEXIST) continue;  // made by another process meanwhile: open that one
            *created = f >= 0;
        }
        if (f < 0) {
            *error = std::string("cannot be created or opened: ") + std::strerror(errno);
            return false;
        }
        if (flock(f, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            close(f);
            // Made by this process and claimed by another before us: theirs now, and left to them.
            *created = false;
            *error = err == EWOULDBLOCK ? std::string("in use by another process")
                                        : std::string("cannot be locked: ") + std::strerror(err);
            return false;
        }
        // A process that made the file and was then refused removes it while it holds the claim: a descriptor
        // opened before that removal locks a file that nobody will find under the path again.
        struct stat held {}, named {};
        if (fstat(f, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            *fd = f;
            return true;
        }
        close(f);
    }
    *created = false;
    *error = "in use by another process";
    return false;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// What readystore and the creation of a new file share: the write-ahead log, commits that wait for no disk,
// the statement of every commit.
bool settle(Store& store, std::string* error) {
    sqlite3* db = store.db;
    sqlite3_stmt* st = nullptr;
    const bool wal = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &st, nullptr) == SQLITE_OK &&
                     sqlite3_step(st) == SQLITE_ROW &&
                     std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "wal";
    sqlite3_finalize(st);
    // In the log, a transaction is committed once its write() has returned, so a killed process loses
    // nothing; a power cut may take the latest commits (never the file's consistency), which NORMAL trades
    // for not waiting on the disk at every commit as FULL would. Only checkpoints wait for it.
    int64_t unused = 0;
    if (!wal || queryint(db, "PRAGMA synchronous = NORMAL", &unused) != SQLITE_OK ||
        sqlite3_prepare_v3(db, "INSERT INTO levels (pid, xp) VALUES (?1, ?2)", -1, SQLITE_PREPARE_PERSISTENT,
                           &store.putplayer, nullptr) != SQLITE_OK) {
        *error = "cannot be written: " + errmsg(db);
        return false;
    }
    return true;
}

// The file is the game's from now on: closing it folds the log into it and removes the log.
void takeover(Store& store) {
    sqlite3_db_config(store.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    store.ready = true;
}

// What openstore reads once it holds the claim. False with *error set; the Store's destructor then leaves
// the file as it was.
bool openchecked(const std::string& path, Store* store, std::string* error) {
    if (sqlite3_open_v2(path.c_str(), &store->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        *error = "cannot be created or opened: " + (store->db ? errmsg(store->db) : std::string("out of memory"));
        return false;
    }
    sqlite3* db = store->db;
    sqlite3_extended_result_codes(db, 1);
    // Until the file is taken for the game, closing it must not fold a log that was there into it: another
    // program's, or the commits of a killed server that a refused start must leave as they were.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

    int64_t appid = 0, version = 0, objects = 0;
    int rc = queryint(db, "PRAGMA application_id", &appid);
    if (rc == SQLITE_OK) rc = queryint(db, "PRAGMA user_version", &version);
    if (rc == SQLITE_OK) rc = queryint(db, "SELECT count(*) FROM sqlite_master", &objects);
    if (rc != SQLITE_OK) {
        *error = readfailure(db, rc);
        return false;
    }
    store->fresh = appid == 0 && version == 0 && objects == 0;
    if (!store->fresh && uint32_t(appid) != STORE_APPLICATION_ID) {
        *error = "another program's SQLite database (application id " + std::to_string(uint32_t(appid)) +
                 "), not a maze-server one";
        return false;
    }
    if (!store->fresh && version > STORE_SCHEMA_VERSION) {
        *error = "schema version " + std::to_string(version) + " is newer than this maze-server's (" +
                 std::to_string(STORE_SCHEMA_VERSION) + "): run a newer maze-server";
        return false;
    }
    if (!store->fresh && version < 1) {
        *error = "maze-server database of unknown schema version " + std::to_string(version);
        return false;
    }
    // Writable by its permissions and still opened read-only (a read-only mount, say).
    if (sqlite3_db_readonly(db, "main") == 1) {
        *error = "cannot be written: the file is read-only";
        return false;
    }
    const struct {
        sqlite3_stmt** st;
        const char* sql;
    } statements[] = {
        {&store->begin, "BEGIN"},
        {&store->commit, "COMMIT"},
        {&store->rollback, "ROLLBACK"},
    };
    for (const auto& s : statements) {
        if (sqlite3_prepare_v3(db, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.st, nullptr) != SQLITE_OK) {
            *error = "cannot be used: " + errmsg(db);
            return false;
        }
    }
    // Nothing is written before the game has read the file and found it fit (readystore), and a new file is
    // left as it is until savecampaign gives it its tables and its campaign together: a file with the tables
    // has its campaign, and one without either is new.
    return true;
}

// What a failed write says: SQLite's words after what, or that another process (an SQLite client that
// writes or takes exclusive locks) holds the file.
std::string writefailure(sqlite3* db, const char* what) {
    return (sqlite3_extended_errcode(db) & 0xFF) == SQLITE_BUSY ? std::string("in use by another process")
                                                                 : what + errmsg(db);
}

}  // namespace

Store::~Store() {
    for (sqlite3_stmt* st : {begin, commit, rollback, putplayer}) sqlite3_finalize(st);
    // Refused at start: a log that was there is left as it was. One that SQLite made only to read a file in
    // WAL mode holds nothing, and goes with the close, with the index beside it, unless another connection
    // has the file open.
    if (db != nullptr && !ready && !hadlog) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    sqlite3_close_v2(db);
    // A file this process made and never gave its tables goes again, so that a refused start leaves no file
    // behind; no other server can have opened it, since the claim is still held.
    if (created && fresh) unlink(path.c_str());
    if (claim >= 0) close(claim);
}

std::unique_ptr<Store> openstore(const std::string& path, std::string* error) {
    // SQLite would open a file it may not write read-only and fail at the first write, or fail to read a
    // file in WAL mode with an I/O error: say what is wrong before. The log and the journal are files
    // beside the database, so its folder must take new files too.
    if (exists(path) && access(path.c_str(), W_OK) != 0) {
        *error = std::string("cannot be written: ") + std::strerror(errno);
        return nullptr;
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string folder = parent.empty() ? std::string(".") : parent.string();
    if (exists(folder) && access(folder.c_str(), W_OK | X_OK) != 0) {
        *error = std::string("cannot be written: its folder takes no new files (") + std::strerror(errno) + ")";
        return nullptr;
    }
    auto store = std::make_unique<Store>();
    store->path = path;
    if (!claimfile(path, &store->claim, &store->created, error)) return nullptr;
    store->hadlog = exists(path + "-wal");
    if (!openchecked(path, store.get(), error)) return nullptr;
    return store;
}

bool readystore(Store& store, std::string* error) {
    // A write now, so that a file that cannot take one is found at start, not at the first join.
    const std::string setup = "BEGIN IMMEDIATE; PRAGMA user_version = " + std::to_string(STORE_SCHEMA_VERSION) +
                              ";" + DROP_SUPERSEDED + "COMMIT;";
    if (!settle(store, error)) return false;
    if (sqlite3_exec(store.db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = writefailure(store.db, "cannot be written: ");
        abandon(store);
        return false;
    }
    takeover(store);
    return true;
}

bool loadcampaign(Store& store, std::vector<StoredRoom>* rooms, std::string* error) {
    rooms->clear();
    if (store.fresh) return true;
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
    sqlite3* db = store.db;
    // A new file gets its header values and its tables in the transaction of its campaign. Whatever campaign
    // was there goes in the same transaction: a world's campaign replaces the file's own.
    const std::string begin = store.fresh ? "BEGIN IMMEDIATE; PRAGMA application_id = " +
                                                std::to_string(STORE_APPLICATION_ID) + "; PRAGMA user_version = " +
                                                std::to_string(STORE_SCHEMA_VERSION) + ";" + SCHEMA
                                          : std::string("BEGIN; DELETE FROM rooms;");
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO rooms (level, rid, width, cells) VALUES (?1, ?2, ?3, ?4)", -1, &st,
                                 nullptr) == SQLITE_OK;
    for (size_t level = 0; ok && level < rooms.size(); level++) {
        const StoredRoom& room = rooms[level];
        sqlite3_bind_int64(st, 1, int64_t(level));
        sqlite3_bind_int64(st, 2, room.rid);
        sqlite3_bind_int64(st, 3, room.width);
        sqlite3_bind_blob64(st, 4, room.cells.data(), room.cells.size(), SQLITE_STATIC);
        ok = run(st);
    }
    ok = ok && run(store.commit);
    if (!ok) *error = writefailure(db, "cannot store the campaign: ");
    sqlite3_finalize(st);
    if (!ok) {
        abandon(store);
        return false;
    }
    if (!store.fresh) return true;
    // The new file was written in place, with a rollback journal (or into a log left by a start that stopped
    // short, which goes into the file now): it holds its campaign by itself, whatever becomes of the -wal.
    if (!settle(store, error) ||
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
        *error = writefailure(db, "cannot store the campaign: ");
        return false;
    }
    store.fresh = false;
    takeover(store);
    return true;
}

bool foldlog(Store& store, std::string* error) {
    if (sqlite3_wal_checkpoint_v2(store.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK) {
        return true;
    }
    *error = writefailure(store.db, "");
    return false;
}

bool loadplayers(Store& store, std::vector<StoredPlayer>* players, std::string* error) {
    players->clear();
    if (store.fresh) return true;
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
    if (store.putplayer == nullptr) {
        *error = "no campaign stored yet";
        return false;
    }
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
