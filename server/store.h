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

// An open database. It holds the file's lock for as long as it lives: a second server on the same file
// is refused at start instead of overwriting this one's players.
struct Store {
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

// Opens the database at path; a path that does not exist, or an empty file, becomes a new database with
// the tables and no rows. Null with *error set (one line, without the path) when the file is not an SQLite
// database, is another program's or of a newer schema version, cannot be created or written, or is open
// in another process. A file refused so is left as it was.
std::unique_ptr<Store> openstore(const std::string& path, std::string* error);

// The stored campaign in level order, empty when none has been stored yet. False with *error when it
// cannot be read or a row is malformed.
bool loadcampaign(Store& store, std::vector<StoredRoom>* rooms, std::string* error);

// Stores the campaign, level by level in the order given, in one transaction that replaces the stored one.
bool savecampaign(Store& store, const std::vector<StoredRoom>& rooms, std::string* error);

// Every stored player at its latest level, in ascending pid order.
bool loadplayers(Store& store, std::vector<StoredPlayer>* players, std::string* error);

// Stores new players and new levels of stored ones, in one transaction: either every row is stored or
// none (the transaction is rolled back and *error says why).
bool storeplayers(Store& store, const std::vector<StoredPlayer>& players, std::string* error);
