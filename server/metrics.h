// The operators' view: GET /metrics in the Prometheus text format (version 0.0.4) on a port of its own, served
// from the game's event loop. The text is built by pure functions from the counters (counters.h), from what
// the state holds at the moment of the scrape and from /proc; the listener only moves bytes.
#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"

// What is read off the state when scraped rather than counted as it happens.
struct GameGauges {
    uint64_t online{};               // players bound to a connection
    std::vector<uint64_t> perlevel;  // the same by level: [0] is level 1; one entry per campaign room
    uint64_t connections{};          // game-port connections of every kind
    uint64_t visitors{};
    // --world only (world false without: none of its lines are written).
    bool world{};
    bool linkup{};
    uint64_t peers{};          // the other live processes
    uint64_t remoteplayers{};  // their players in the levels this process follows
};
// O(levels): it runs in the game's loop.
GameGauges readgauges(const ServerState& sest);

// The process as /proc shows it. Without ok the process_ metrics are left out.
struct ProcessStats {
    bool ok{};
    uint64_t cpuns{};        // user and system time
    uint64_t startns{};      // since the epoch
    uint64_t residentbytes{};
    uint64_t virtualbytes{};
    uint64_t maxfds{};       // the soft limit
};

// The fields of /proc/self/stat's text, given the boot time in seconds since the epoch (btime of /proc/stat),
// the clock ticks per second and the page size. False when the text does not have them.
bool parseprocstat(std::string_view stat, uint64_t btime, uint64_t tickspersec, uint64_t pagesize, ProcessStats* ps);
ProcessStats readprocess();

// The exposition text, every line ended by "\n".
std::string exposition(const Counters& c, const GameGauges& g, const ProcessStats& ps);

// Nanoseconds as decimal seconds, exact, without trailing zeros: 1500000 is "0.0015", 2000000000 is "2".
std::string seconds(uint64_t ns);

// What the bytes received so far on a metrics connection ask for. A request is answered only once its blank
// line has arrived, so that closing after the answer does not reset a connection with unread headers.
enum class MetricsRequest { NeedMore, Metrics, NotFound, TooLarge };
MetricsRequest judgerequest(const char* data, size_t n);

// The whole HTTP answer for Metrics (with body) or NotFound.
std::string metricsreply(MetricsRequest what, const std::string& body);

struct MetricsPort;

// One scraper's connection: it ends when its answer is written, at its deadline, or when the peer goes.
struct MetricsConn {
    MetricsPort* port{};
    bufferevent* bev{};
    event* deadline{};
    bool answered{};
};

// The metrics listener and its open connections, owned by start-up.
struct MetricsPort {
    ServerState* sest{};
    evconnlistener* listener{};
    timeval deadline{METRICS_DEADLINE_S, 0};  // tests shorten it
    std::map<uint64_t, MetricsConn> conns;    // keyed by the buffered socket's address; callbacks point in
};

// Binds host:port (numeric IPv4 or IPv6) on sest's event base and starts answering. False, with *error one
// line without a newline, when the address cannot be bound (port in use, address not on this host).
bool openmetrics(MetricsPort& mp, ServerState& sest, const std::string& host, uint16_t port, std::string* error);

// Frees the listener and every open metrics connection; nothing is sent to them.
void closemetrics(MetricsPort& mp);
