// --metrics: GET /metrics, /healthz and /readyz on a port of its own, served from the game's event loop. The request judge and the
// replies are pure; the listener and its connections only move bytes. A scraper sends its whole request at
// once and reads one short answer, so a connection that is slower or says more is no scraper, and none of
// it may hold descriptors the players need, or keep a scraper out.
#pragma once

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "state.h"

// What the bytes received so far on a metrics connection ask for. A request is answered only once its blank
// line has arrived, so that closing after the answer does not reset a connection with unread headers.
// /healthz answers while the loop runs; /readyz says whether the process takes players (metrics.h, unready).
enum class MetricsRequest { NeedMore, Metrics, Healthz, Readyz, NotFound, TooLarge };
MetricsRequest judgerequest(const char* data, size_t n);

// The whole HTTP answer for Metrics (with body) or NotFound.
std::string metricsreply(MetricsRequest what, const std::string& body);
// A plain-text answer of one line: 200 "ok" for /healthz; for /readyz 200 "ready", or 503 and why not
// (`why` non-empty).
std::string healthreply(MetricsRequest what, const std::string& why);

struct MetricsPort;

// One scraper's connection: it ends when its answer is written, at its deadline, when the peer goes, or when
// a newer connection takes its place.
struct MetricsConn {
    MetricsPort* port{};
    bufferevent* bev{};
    event* deadline{};
    uint64_t order{};  // of its accept, counted from 1
    bool answered{};
};

// The metrics listener and its open connections, owned by start-up.
struct MetricsPort {
    ServerState* sest{};
    evconnlistener* listener{};
    // From accept to the request's blank line, then from there to the answer's last byte (tests shorten them).
    timeval requestwait{METRICS_REQUEST_S, 0};
    timeval answerwait{METRICS_DEADLINE_S - METRICS_REQUEST_S, 0};
    uint64_t accepted{};
    std::map<uint64_t, MetricsConn> conns;  // keyed by the buffered socket's address; callbacks point in
};

// Binds host:port (numeric IPv4 or IPv6) on sest's event base and starts answering. False, with *error one
// line without a newline, when the address cannot be bound (port in use, address not on this host).
bool openmetrics(MetricsPort& mp, ServerState& sest, const std::string& host, uint16_t port, std::string* error);

// Frees the listener and every open metrics connection; nothing is sent to them.
void closemetrics(MetricsPort& mp);
