// The SQLite database behind --data: the campaign's rooms and every player's level. It knows tables and
// rows only, not the ServerState; persist.cpp moves rows in and out of the game.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// "MAZE" in the database header, so a file of another program is refused rather than written into.
constexpr uint32_t STORE_APPLICATION_ID = 0x4D415A45;
// Raised with every change of the tables; a file of a higher version is refused, a lower one would be
// migrated (there is none yet).
constexpr int STORE_SCHEMA_VERSION = 1;

struct StoredRoom {
    uint32_t rid{};
    uint32_t width{};
    std::vector<uint8_t> cells;  // width * width, row-major, as in Room::rmaze
    bool operator==(const StoredRoom&) const = default;
};

struct StoredPlayer {
    uint32_t pid{};
    uint16_t xp{};
};

// An open database. It holds the file's claim for as long as it lives: a second server on the same file
// is refused at start instead of overwriting this one's players. SQLite's own clients (sqlite3 taking a
// backup) may still read it.
struct Store {
    std::string path;
    int claim = -1;   // descriptor of the database file, holding the claim (an exclusive flock)
    bool created{};   // this process made the file
    bool fresh{};     // no tables yet: savecampaign writes them with the campaign
    bool hadlog{};    // a -wal was beside the file before it was opened
    bool ready{};     // taken for the game (readystore, or savecampaign of a new file): written and folded
    sqlite3* db{};
    sqlite3_stmt* begin{};
    sqlite3_stmt* commit{};
    sqlite3_stmt* rollback{};
    sqlite3_stmt* putplayer{};

    Store() = default;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
};

// Claims the file at path and opens it to read; nothing is written yet. A path that does not exist, an
// empty file or an empty database is a new one (fresh), which savecampaign writes first. Null with *error
// set (one line, without the path) when the file is not an SQLite database, is another program's or of a
// newer schema version, cannot be created or written, or is claimed by another process. A file refused so
// is left as it was, and a file made for it is removed again (when the Store goes, too, if still fresh).
std::unique_ptr<Store> openstore(const std::string& path, std::string* error);

// After the rows of an existing file were read and found fit: makes it ready for the game's commits (WAL
// mode, superseded rows dropped, a first write to find a file that takes none). Until then nothing is written
// into the file, so one refused by the game is left as it was. False with *error when it cannot be written.
bool readystore(Store& store, std::string* error);

// The stored campaign in level order; empty for a new file. False with *error when it cannot be read or
// a row is malformed.
bool loadcampaign(Store& store, std::vector<StoredRoom>* rooms, std::string* error);

// Stores the campaign, level by level in the order given, in one transaction that replaces the stored one;
// a new file gets its tables in the same one and is then checkpointed, so that its main file holds the
// campaign by itself.
bool savecampaign(Store& store, const std::vector<StoredRoom>& rooms, std::string* error);

// Folds the write-ahead log into the main file and empties it (a clean stop). False with *error when a
// reader (a backup under way) keeps part of it: the log then stays beside the file, and so does every commit.
bool foldlog(Store& store, std::string* error);

// Every stored player at its latest level, in ascending pid order.
bool loadplayers(Store& store, std::vector<StoredPlayer>* players, std::string* error);

// Stores new players and new levels of stored ones, in one transaction: either every row is stored or
// none (the transaction is rolled back and *error says why). A new file takes none before its campaign.
bool storeplayers(Store& store, const std::vector<StoredPlayer>& players, std::string* error);
