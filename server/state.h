// The server's records, its fixed values and the random sources. The game's state lives in one ServerState
// that every callback receives as its user pointer. Beside it the process keeps only the random sources
// (below), the tick's scratch memory (the room copies, roomcopy.cpp, built afresh every tick; the message
// buffer, tick.cpp), the call that view messages are sent with (wswrite.h: the tick benchmark puts a sink in
// its place), the reach kernels chosen at start (reach.h) and the encoder's constant lookup tables
// (viewrecord.cpp).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "counters.h"

struct event;
struct event_base;
struct evbuffer;
struct evbuffer_cb_entry;
struct bufferevent;
struct Store;
struct Bus;
struct RosterBus;
struct Remote;

// Fixed values, side by side. Nothing is configurable.
constexpr uint16_t SrvPort = 50200;
constexpr uint32_t TICK_INTERVAL_US = 100000;            // one view message per player a tick: smooth enough
constexpr uint32_t ROOM_SIZES[] = {10, 16, 21, 25, 30, 35, 40};  // the campaign, smallest maze first
constexpr int32_t SPEED = 2500;       // thousandths of a cell per second, along each axis a key is held for
constexpr int32_t REACH = 4000;       // others are shown this near on both axes: a cell beyond the window
constexpr int32_t WINDOW_MARGIN = 3;  // a view's window of cells reaches this far on each side of its centre
constexpr int SPAWN_TRIES = 10;       // draws before a spawn may stay in the exit cell
constexpr size_t FRAME_PAYLOAD_CAP = 65536;  // clients send one-letter commands; larger frames are hostile
constexpr size_t OUTPUT_CAP = 1 << 20;  // a client this far behind has stopped reading: let it go
// A client that keeps up finds the kernel taking each message whole, so nothing of its own waits when the tick
// comes back to it. One with more than the soft cap waiting at OUTPUT_SOFT_TICKS ticks in a row (a second) is
// not catching up: its views are stale by then, and it goes before it pins a whole OUTPUT_CAP.
constexpr size_t OUTPUT_SOFT_CAP = 256 << 10;
constexpr uint32_t OUTPUT_SOFT_TICKS = 10;
// The caps above are per connection, so what a crowd of slow clients could pin grows with the crowd. The output
// left waiting by all connections together has this budget; over it, the tick lets go of the connections with
// the most waiting first, until the rest fit (backlog.h).
constexpr size_t OUTPUT_BUDGET = 64 << 20;
constexpr int ACCEPT_PAUSE_S = 1;     // out of descriptors: wait this long before accepting again
// Connections waiting to be accepted: a burst of joins arrives all at once (the front opens one connection per
// join), and an overflow drops the SYN, which costs the joiner a second or more. The kernel cuts it down to
// net.core.somaxconn.
constexpr int LISTEN_BACKLOG = 4096;
// The metrics port answers one short GET per connection; anything that takes longer or says more is not a
// scraper, and none of it may hold descriptors the players need, or keep a scraper out.
constexpr size_t METRICS_REQUEST_CAP = 4096;  // request line and headers, blank line included
constexpr int METRICS_REQUEST_S = 1;          // from accept to the request's blank line: a scraper sends it at once
constexpr int METRICS_DEADLINE_S = 5;         // from accept to the last byte of the answer
constexpr size_t METRICS_CONN_CAP = 8;        // at once; a scraper needs one at a time, as every answer closes it,
                                              // and a new connection takes the place of the oldest still unheard
constexpr size_t TEARDOWN_LOG_KEYS = 32;  // a teardown names this many others and counts the rest, so a
                                          // close costs the same however many are connected
// --world: the processes of one world and the Redis between them.
constexpr int REMOTE_EXPIRY_TICKS = 3;    // a process silent this many ticks is gone from every other's views
constexpr int LINK_RETRY_FIRST_MS = 100;  // Redis lost: the first reconnect, doubling from there...
constexpr int LINK_RETRY_MAX_MS = 500;    // ...up to this, so the world is whole within a second of its return
constexpr int LINK_TIMEOUT_MS = 1000;     // no answer from Redis this long (connect, a command, the own beat
                                          // coming back): the link is taken for lost and made anew
constexpr size_t LINK_PENDING_CAP = 65536;  // commands waiting for Redis's answers: a burst of joins stays far
                                            // below; at it Redis is not keeping up, and no more is sent:
                                            // joins are refused, level changes kept to be written later
constexpr int RETRY_AFTER_S = 1;          // a 503's Retry-After: Redis is back, or the front finds another
                                          // process, within about that
constexpr int RESUME_WAIT_MS = 2000;      // an upgrade waits this long for the world to answer for its pid
// A stop hands each of its players' places over (place.h) for this long: a page or a bot comes back within a
// second or two; one that comes later has moved on in its mind, and is spawned afresh.
constexpr int PLACE_KEEP_MS = 10000;
// A player's lease on its pid (lease.h): it outlives two renewals that do not come, so a slow Redis loses none,
// and runs out soon after its process was killed, when its players are refused elsewhere until it does.
constexpr int LEASE_MS = 1500;
constexpr int LEASE_RENEW_MS = 500;
// The holder stops serving a pid this long before its lease could run out in Redis: a tick's lateness and the
// clocks' drift over a lease's life, so that no view goes out once another process may hold the pid.
constexpr int LEASE_MARGIN_MS = 300;
constexpr size_t LEASE_BATCH = 1000;      // pids per script call: Redis runs a script alone, so keep each short
constexpr int START_NOREPLICAS_S = 10;    // start-up: how long a master refusing writes for lack of replicas
                                          // (NOREPLICAS, just after its replicas synced) is asked again
constexpr int START_RETRY_MS = 200;       // start-up: the pause between those questions
constexpr int LINK_START_TIMEOUT_S = 2;   // start-up: connect and each command, before the process gives up
// A stop (SIGTERM, SIGINT) waits this long by default for the joins, level changes and resumptions in flight to
// be stored, then gives up on Redis: well within the 30 s or more that supervisors allow a process to stop.
constexpr int DRAIN_DEFAULT_S = 10;
constexpr int DRAIN_MAX_S = 3600;
constexpr int DRAIN_POLL_MS = 20;    // how often the stop looks at what is left: a few times a tick
constexpr int CLOSE_WAIT_MS = 1000;  // for the close frames to leave; a client that reads nothing is not waited for
// Enough sentinels for any layout that makes sense (three or five), few enough that asking them all in turn
// stays within a few seconds.
constexpr size_t MAX_SENTINELS = 16;
constexpr int MAX_REPLICAS = 16;  // WAIT's count: more than any layout has would make every join wait and fail
// A line that would come again at every tick or second while its cause lasts (an error reply of one kind, the
// cap on commands waiting, the world's keys found gone, a level over the presence cap) is written once a
// minute at most.
constexpr int REPEAT_LOG_S = 60;
// A WebSocket that has carried no frame this long gets a ping: balancers cut connections idle for a minute or
// so, and a player who has not pressed Start yet gets no view messages.
constexpr int KEEPALIVE_DEFAULT_S = 30;
constexpr int SENTINEL_ASK_MS = 500;      // sentinel:// : one sentinel's time to answer before the next is asked;
                                          // three dead ones still leave joins working within the 5 s we aim at
constexpr int SENTINEL_POLL_MS = 500;     // sentinel:// : asked who the master is this often with the link up,
                                          // so a lease stays confirmed between renewals (lease.h, leaseuntil)
constexpr int REPLICA_WAIT_MS = 500;      // --world-replicas: WAIT's timeout; a join waits at most this for them

using TimePoint = std::chrono::system_clock::time_point;
static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>, "ticks are nanoseconds");

struct Vec {
    int32_t x{};
    int32_t y{};
    bool operator==(const Vec&) const = default;
};

// The flag word of a connection (ConnState::connf). The greeting test is an equality test with RESET;
// the others are bit tests.
namespace Connf {
constexpr uint32_t RESET = 0;          // fresh: the next read is a greeting
constexpr uint32_t FAILED = 1;         // being torn down; the record is erased in the same step
constexpr uint32_t DISCONNECTING = 2;  // a reply is queued: close once the output has drained
constexpr uint32_t WSREQUESTED = 4;    // set with WSACCEPTED; nothing depends on it
constexpr uint32_t WSACCEPTED = 8;     // the connection speaks WebSocket frames
constexpr uint32_t WAITING = 16;       // a join or an upgrade waits for its commit (--data) or the world's
                                       // Redis: the bytes that come meanwhile are dropped
}  // namespace Connf

// What a read handler leaves of its connection: the handlers act on the game and queue replies, and the
// connection's owner does the teardown they ask for.
enum class After { Keep, TearDown };

struct Player;

// The records carry every field of their documented form, the ones nothing reads too (the last_active
// stamps, Player::address, Room::is_closing): each is kept up as documented, so whatever comes to read it (an
// idle time-out, the retirement of a room) finds it filled in.
struct ConnState {
    uint32_t connf{};      // Connf flags
    uint32_t cpid{};       // pid of the bound player; 0 = none
    sockaddr address{};    // first 16 bytes of the peer's address
    TimePoint last_active{};  // stamped at accept and on every read; there is no idle time-out to read it
    std::string partial;   // head of a WebSocket frame cut by the transport, completed by the next read
    bool joining{};        // a join's reply is queued and not yet written: a teardown now is a failed join
    uint32_t heldpid{};    // the pid of a join whose reply waits for its commit (--data) or for the world's Redis
                           // to store its player, or of an upgrade waiting for the world's answer; 0 = none
    Player* player{};      // the record of cpid, set by bind and cleared by unbind, so that the tick's walk
                           // need not search the map of players for every connection
    int fd = -1;           // the socket, once the tick has asked the buffered socket for it (it never changes)
    evbuffer* output{};    // the buffered socket's output, likewise
    uint32_t overticks{};  // ticks in a row that found more than OUTPUT_SOFT_CAP waiting in output
    // Given at accept (conn.cpp) and never given again: what waits for a connection (a held join, a reply of
    // the world) names it by this, as a newer connection may take the key of one gone. 0: not accepted.
    uint64_t id{};
    bufferevent* bev{};    // the buffered socket, from accept
    TimePoint lastping{};  // the last keepalive ping (keepalive.h)
    // Output while all of it together is near OUTPUT_BUDGET (tick.cpp): what the tick left waiting in output at
    // its last walk (summed in ServerState::outputqueued); the views left unsent since output was last empty,
    // as they count for the caps as if they waited; and the size of the newest view when it lies at the end of
    // output whole, not started and nothing added behind it (a callback on output clears it), 0 otherwise.
    size_t queued{};
    size_t skipped{};
    size_t viewtail{};
    uint32_t behindticks{};  // ticks in a row that found output waiting: a client that reads empties it
    evbuffer_cb_entry* tailwatch{};
};

// A connection as the tick walks them: its buffered socket and its record.
struct WalkEntry {
    bufferevent* bev;
    ConnState* conn;
};

struct Room {
    uint32_t rid{};
    bool is_closing{};            // always false: no room is ever retired
    std::vector<uint8_t> rmaze;   // rwidth * rwidth cells, row-major, row 0 lowest
    uint32_t rwidth{};
    std::map<uint32_t, Player*> players;  // members by pid; point into ServerState::players
    // --world: the players other processes hold in this room, in ascending pid order, as their latest
    // presence messages have them. Views show them like members; no connection owns them, and the tick never
    // moves them. Remade before each tick (remote.h); empty without --world.
    std::vector<Player> remote;
};

struct Player {
    uint32_t pid{};
    uint32_t prid{};      // rid of the room the player is in; 0 = none
    uint16_t xp{};        // level: index into ServerState::campaign
    bool looped{};        // reached this room's exit once
    bool waiting{};       // placed, no start command yet: the tick skips it
    bool marking{};       // marked since the end of the previous tick
    sockaddr address{};   // the connection's, copied at the upgrade
    Vec pos;              // thousandths of a cell; (0, 0) = to be spawned by the next tick
    Vec vel;              // thousandths of a cell per second
    Vec initpos;          // spawn point in the current room
    ConnState* connst{};  // bound connection; null when not connected
    TimePoint last_active{};  // stamped at each teardown; no sweep of idle players reads it
};

// --data: a join whose reply waits for the commit that stores its player.
struct HeldJoin {
    uint64_t connid{};     // the connection's id; gone, or holding another pid, means nobody waits any more
    uint32_t pid{};
    std::string request;   // for the log line that goes out with the reply
};

// --world: what a connection that waited for the world's Redis (a join, or an upgrade of a pid it asked the
// world about) is to get, decided when the answer came (rosterbus.h) and given from the loop (worldreply.h),
// never inside the code that asked: a reply may end the connection that code still holds.
struct WorldReply {
    enum class Kind {
        Hello,    // the join's player is stored: its reply goes out
        Close,    // the join or the upgrade is refused (its log line has gone out): the connection goes
        Upgrade,  // the upgrade goes on with the player the world's answer left here
        Drop,     // a connected player that another process holds (its log line has gone out): its WebSocket is
                  // closed with 1012, so its client comes back at once, on whichever process now holds it
        Busy,     // the join or the upgrade is refused as one the world cannot answer now: 503 and Retry-After
    };
    Kind kind{};
    uint64_t connid{};     // the connection's id; gone, or holding another pid, means nobody waits any more
    uint32_t pid{};
    std::string request;   // the join's or the upgrade's, NUL-terminated as greetings are
};

// Where the process keeps its players: in memory alone, in a --data store, or in a --world's Redis. Said once,
// at start-up (startup.cpp), and asked by every path that acts by mode; the pointers of each mode in
// ServerState are set for that mode only.
enum class Home { Memory, Store, World };

// Node-based maps on purpose (hashed ones too): Room::players, Player::connst, ConnState::player and campaign hold pointers into
// them, and records must not move when others are inserted or erased. Each record has one file that creates
// and erases it: connections conn.cpp, rooms maze.cpp, players players.cpp.
struct ServerState {
    event_base* eb{};
    std::map<uint64_t, ConnState> connst;  // keyed by the bufferevent's address
    // The accepted ones by ConnState::id, found in constant time; kept by conn.cpp with connst.
    std::unordered_map<uint64_t, ConnState*> connbyid;
    uint64_t lastconnid{};
    // The same in the same order as a flat list, for the tick, which walks them all ten times a second: a
    // walk of the map's nodes waits on memory at every step. Remade by the tick when connst has changed: conn.cpp,
    // which adds and erases records, sets walkstale; a record added by other means changes connst's size.
    std::vector<WalkEntry> walk;
    bool walkstale = true;
    size_t outputqueued{};  // the sum of every connection's ConnState::queued
    size_t outputbudget = OUTPUT_BUDGET;  // what the tick holds all output to; tests give a smaller one
    std::map<uint32_t, Room> rooms;
    // Kept across connections with their levels; only a join that could not be stored erases its player,
    // which nothing holds. Hashed: every join inserts one and every upgrade finds one, among all the players
    // since start, and a search of a tree that large waits on memory at every level of it. Nothing walks them
    // in order.
    std::unordered_map<uint32_t, Player> players;
    std::vector<Room*> campaign;
    uint32_t desired_dispatch_interval_us{};
    uint32_t nvisitors{};                  // successful upgrades since start
    TimePoint prev_dispatch_start{};
    TimePoint prev_dispatch_end{};
    TimePoint dispatch_start{};
    TimePoint dispatch_end{};
    // The tick's timer fires once; each tick arms it again for the next deadline (nextdeadline, tick.h).
    event* tickev{};
    TimePoint tickdeadline{};              // when the running (or next) tick was due
    Counters counters;                     // for the operators; what they see of the rest is read when scraped
    Home home = Home::Memory;
    // What /readyz tells a balancer: the game port is bound (start-up), and no stop is handing the players
    // away (stop.h).
    bool listening{};
    bool draining{};
    // Home::Store only (null and empty in the others): the database, and the one-shot event that commits what a loop
    // turn changed at the end of that turn and then releases the replies of the joins it held.
    Store* store{};
    event* commitev{};
    std::vector<HeldJoin> heldjoins;
    std::vector<uint32_t> levelchanges;  // pids whose level changed since the last commit
    // Home::World only (null and empty in the others): what the other processes of the world hold, the link to them,
    // the world's players there; and the one-shot event that gives the replies the world's answers released.
    Remote* remote{};
    Bus* bus{};
    RosterBus* roster{};
    event* replyev{};
    std::vector<WorldReply> worldreplies;
    std::vector<uint32_t> leftworld;  // pids unbound since the last tick: their leases go (leasebus.h)
};

// The connection record's key: the buffered socket's address.
inline uint64_t connkey(const void* bev) { return reinterpret_cast<uintptr_t>(bev); }

// The connection of that id, or null when it is gone.
inline ConnState* findconn(const ServerState& sest, uint64_t id) {
    const auto it = sest.connbyid.find(id);
    return it != sest.connbyid.end() ? it->second : nullptr;
}

inline TimePoint now() { return std::chrono::system_clock::now(); }

// The leases' clock (lease.h): steady, so that a step of the wall clock can neither stretch a lease here nor
// cut it short.
using Steady = std::chrono::steady_clock::time_point;
inline Steady steadynow() { return std::chrono::steady_clock::now(); }

// The one random generator of the process, seeded once from the random device before main runs.
extern std::random_device random_dev;
extern std::mt19937 mtwister;
extern std::uniform_int_distribution<uint32_t> dist32;  // [1, 4294967295]: never 0
