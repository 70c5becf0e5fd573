// The records every part of maze-bot shares: one Bot per simulated player, and the App that holds the bots,
// the event loop and the counts the report reads. Also the fixed values, each with its reason.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "options.h"
#include "solver.h"

// Limits, with their reasons.
constexpr double HANDSHAKE_TIMEOUT_S = 10;  // connect, join and upgrade together; a live server answers at once
constexpr size_t MAX_INFLIGHT = 256;        // handshakes at a time: stays below the server's listen backlog
constexpr double LOAD_SETTLE_MAX_S = 30;    // after the ramp, how long load waits for stragglers to connect
constexpr double TIMER_S = 0.05;            // launcher, progress, deadlines and random keys run this often
constexpr size_t REPLY_CAP = 8192;          // a join or 101 reply longer than this is not from our server
constexpr size_t GAP_BUCKETS = 100000;      // message gaps in 0.1 ms steps up to 10 s; longer ones clamp
// --rejoin: a restarted process, or a front that has moved the bot's number to another process, answers well
// within the window. The first try comes at once; each failed one doubles the wait up to the cap, so that a
// front's per-address join limit refills between tries instead of answering every one with 429.
constexpr double REJOIN_WINDOW_S = 60;
constexpr double REJOIN_DELAY_S = 0.1;
constexpr double REJOIN_DELAY_MAX_S = 2;
// A lost session is taken up again with the same pid first: a world resumes it at its level on whichever
// process the front now sends it to. Only when upgrades with it are still refused this long after the loss
// does the bot join anew: a process that was killed holds its players' pids until its leases in the world run
// out (within 2 s), and refuses them meanwhile.
constexpr double RESUME_WINDOW_S = 5;
// After the campaign's last maze the server sends "w" and closes: a close this soon after a "w", with nothing
// between, is the campaign's end, not a lost session. (The page tells it the same way.)
constexpr double CAMPAIGN_END_S = 2;

inline double nowsec() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

enum class Phase { WAITING, JOINING, UPGRADING, PLAYING, DONE, FAILED };

// Why bots failed; one line each in the report.
enum Failure { F_CONNECT, F_JOIN, F_UPGRADE, F_HANDSHAKE_TIMEOUT, F_CLOSED, F_PROTOCOL, F_LEVEL_TIMEOUT, F_KINDS };

struct bufferevent;
struct event;
struct event_base;
struct App;

struct Bot {
    App* app{};
    uint32_t index{};
    Phase phase = Phase::WAITING;
    bufferevent* bev{};
    uint32_t pid{};
    std::string key;
    double handshakedeadline{};
    bool everup{};  // has had a WebSocket session: counted once as connected, however often it rejoins
    // --rejoin
    double lostat{};   // when the bot lost its session; 0 while it has one (or never had)
    double retryat{};  // when a waiting bot joins again; 0 for one the launcher has yet to start
    int retries{};     // failed tries since lostat
    double resumeuntil{};  // upgrades with the lost session's pid are tried until then, then it joins anew
    bool restarting{};     // the server closed the session with 1012: come back at once
    double busy{};         // the join or upgrade was answered 503: try the same again after these seconds
    int pidlevels{};       // levels finished on the current pid, for checking them against the world's record
    // play
    Solver solver;
    int levelsdone{};     // across rejoins
    int sessionlevels{};  // in this session: the server ends the connection after the campaign's last
    double levelstart{};
    double deadline{};
    bool awaitnext{};  // all levels done: waiting for a view message of the level after them
    double wonat{};    // when the last "w" came, while nothing has come since; 0 otherwise
    // load
    double lastmsg{};
    double nextkey{};
    char held{};
    uint8_t owncell{};
    // load --light (light.h): the socket's own read event, and where the stream stands between reads
    event* lightev{};
    uint64_t lightskip{};     // payload bytes still to pass over
    uint8_t lighthead[14]{};  // a frame header cut by a read, until the rest comes
    size_t lightheadn{};
};

struct App {
    Options opt;
    event_base* eb{};
    sockaddr_storage addr{};
    socklen_t addrlen{};
    std::vector<Bot> bots;
    std::mt19937_64 rng{std::random_device{}()};
    bool tty{};
    double started{};
    size_t launched{};
    size_t inflight{};
    size_t everconnected{};
    size_t playing{};
    size_t finished{};
    size_t failed{};
    uint32_t failures[F_KINDS]{};
    std::string firstfailure[F_KINDS];
    // play: per level, the seconds each finishing bot took
    std::vector<std::vector<double>> leveltimes;
    size_t nextseen{};
    // load
    double measurefrom{}, measureto{};
    uint64_t messages{}, bytes{}, levelups{};  // within the window; bytes of whole frames
    uint64_t viewbytes{};                      // view message payloads within the window
    std::vector<uint64_t> gaps;
    uint64_t gapcount{};
    double gapmax{};
    double lastprogress{};
    bool aborted{};
    bool interrupted{};
    uint64_t rejoins{};
    uint64_t restarts{};          // sessions the server closed with 1012 (service restart)
    uint64_t joinedanew{};        // bots that gave up their lost pid and joined as new players
    uint64_t levelsabandoned{};   // the levels those pids had finished
    double outagemax{};  // longest time from a lost session to the next one's upgrade
};

// The server, or the front, as error lines name it.
inline std::string where(const App& app) {
    return app.opt.front.empty() ? app.opt.host + ":" + std::to_string(app.opt.port) : app.opt.front;
}
