// The command line of maze-server, and the environment under it. Parsing is pure: argv in, options or a one-line error out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "state.h"

struct Options {
    uint16_t port = SrvPort;    // the game port, IPv4 and IPv6
    std::string data;           // --data FILE: the campaign and the players in SQLite; empty keeps all in memory
    std::string metricshost;    // --metrics [HOST:]PORT: where GET /metrics answers; port 0 = not served
    uint16_t metricsport = 0;
    // --world HOST:PORT[/NAME]: one world with the other processes on the Redis at HOST:PORT; empty host = alone.
    std::string worldhost;
    uint16_t worldport = 0;
    std::string worldname;      // every key and channel of the world starts with it
    // --drain S, with --world: how long SIGTERM or SIGINT waits for what is in flight to be stored in the world.
    int drainseconds = DRAIN_DEFAULT_S;
    // --world sentinel://HOST:PORT[,HOST:PORT...]/MASTER[/NAME]: the Redis is whichever the sentinels name as
    // MASTER's master, asked in turn; worldhost stays empty then.
    struct Endpoint {
        std::string host;
        uint16_t port = 0;
        bool operator==(const Endpoint&) const = default;
    };
    std::vector<Endpoint> worldsentinels;
    std::string worldmaster;
    // --world-replicas N: a join is answered, and a level change counts as stored, once N replicas have it.
    // Without it 0, and 1 with sentinel://: a world followed through failovers keeps what it acknowledged.
    int worldreplicas = 0;
    bool worldreplicasgiven = false;
    // --keepalive S: a WebSocket that has carried no frame for S seconds is pinged; 0 never.
    int keepaliveseconds = KEEPALIVE_DEFAULT_S;
    bool quiet = false;    // --quiet: the log leaves out the lines of single connections and frames
    bool help = false;
    bool version = false;  // --version
};

// Whether --world was given, in either form.
inline bool worldgiven(const Options& opts) { return !opts.worldhost.empty() || !opts.worldsentinels.empty(); }

// What `maze-server --help` prints, and bad arguments print after their error line.
extern const char* const USAGE;

// False with *error set (one line, no newline) when an argument is unknown, a value is missing or out of range.
bool parseoptions(int argc, const char* const* argv, Options* opts, std::string* error);
// The same with the environment (MAZE_PORT and the others, read through env: getenv in main, a table in the
// tests) under the command line.
using Environment = std::function<const char*(const char*)>;
bool parseoptions(int argc, const char* const* argv, const Environment& env, Options* opts, std::string* error);
