/*
 * Answers short HTTP GET requests about the server's metrics and health on a listener of its own,
 * through libevent callbacks in the game's event loop. openmetrics binds the listener, onaccept
 * enters a connection in the port's map and starts its deadline, onread judges the request and
 * queues one reply, and onwrite closes the connection once that reply is out. The callbacks hold a
 * pointer to the connection's record, so nothing may touch a record after endconn. closemetrics
 * must run while the event base still exists.
 */
#include "metricsport.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "acceptpause.h"
#include "metrics.h"

// Keeps no state: onread calls it again on the whole buffer as bytes arrive. Without a blank line
// in the first METRICS_REQUEST_CAP bytes the result is NeedMore, or TooLarge once that many have
// come. A complete request that is malformed, not a GET or for another path is NotFound.
MetricsRequest judgerequest(const char* data, size_t n) {
    const std::string_view seen(data, n < METRICS_REQUEST_CAP ? n : METRICS_REQUEST_CAP);
    // Bare newlines are taken for CRLF, as lenient servers do.
    size_t end = seen.find("\r\n\r\n");
    if (end == std::string_view::npos) end = seen.find("\n\n");
    if (end == std::string_view::npos) return n >= METRICS_REQUEST_CAP ? MetricsRequest::TooLarge : MetricsRequest::NeedMore;

    // For "GET /metrics?x=1 HTTP/1.1" sp1 is 3 and sp2 is 16, so the target is "/metrics?x=1" and
    // the path, cut at '?', is "/metrics". A '\r' at the line's end does not matter, as only five
    // characters after sp2 are compared.
    const std::string_view line = seen.substr(0, seen.find('\n'));
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return MetricsRequest::NotFound;
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return MetricsRequest::NotFound;
    const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view path = target.substr(0, target.find('?'));
    if (method != "GET" || line.substr(sp2 + 1).substr(0, 5) != "HTTP/") return MetricsRequest::NotFound;
    if (path == "/metrics") return MetricsRequest::Metrics;
    if (path == "/healthz") return MetricsRequest::Healthz;
    if (path == "/readyz") return MetricsRequest::Readyz;
    return MetricsRequest::NotFound;
}

std::string metricsreply(MetricsRequest what, const std::string& body) {
    if (what != MetricsRequest::Metrics) {
        return "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
               "Connection: close\r\n\r\nNot Found\n";
    }
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string healthreply(MetricsRequest what, const std::string& why) {
    const bool ok = what == MetricsRequest::Healthz || why.empty();
    const std::string body = (what == MetricsRequest::Healthz ? "ok" : ok ? "ready" : why) + "\n";
    return std::string(ok ? "HTTP/1.1 200 OK" : "HTTP/1.1 503 Service Unavailable") +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

namespace {

// The record goes last: mc points into it.
void endconn(MetricsConn* mc) {
    // The key comes from bev, so it is taken before bev is freed. That free also closes the
    // socket, because of BEV_OPT_CLOSE_ON_FREE.
    const uint64_t key = connkey(mc->bev);
    bufferevent_free(mc->bev);
    event_free(mc->deadline);
    mc->port->conns.erase(key);
}

void ondeadline(evutil_socket_t, short, void* arg) { endconn(static_cast<MetricsConn*>(arg)); }

void onread(bufferevent* bev, void* arg) {
    MetricsConn* mc = static_cast<MetricsConn*>(arg);
    evbuffer* input = bufferevent_get_input(bev);
    const size_t n = evbuffer_get_length(input);
    const size_t look = n < METRICS_REQUEST_CAP ? n : METRICS_REQUEST_CAP;
    const auto* data = reinterpret_cast<const char*>(evbuffer_pullup(input, ssize_t(look)));
    const MetricsRequest what = judgerequest(data, n);
    // The deadline is left running, so a request that trickles in wins no more time with each
    // piece.
    if (what == MetricsRequest::NeedMore) return;
    if (what == MetricsRequest::TooLarge) {
        endconn(mc);
        return;
    }
    // Anything sent after the blank line is dropped along with the request, and reading stops: a
    // connection gets one answer.
    evbuffer_drain(input, n);
    bufferevent_disable(bev, EV_READ);
    mc->answered = true;
    // Adding a pending timer again moves it: requestwait gives way to answerwait, counted from
    // now.
    evtimer_add(mc->deadline, &mc->port->answerwait);
    const ServerState& sest = *mc->port->sest;
    std::string reply;
    if (what == MetricsRequest::Healthz || what == MetricsRequest::Readyz) {
        reply = healthreply(what, what == MetricsRequest::Readyz ? unready(sest) : "");
    } else {
        reply = metricsreply(what, what == MetricsRequest::Metrics
                                       ? exposition(sest.counters, readgauges(sest), readprocess())
                                       : "");
    }
    bufferevent_write(bev, reply.data(), reply.size());
}

void onwrite(bufferevent*, void* arg) {
    MetricsConn* mc = static_cast<MetricsConn*>(arg);
    // libevent calls this when the output buffer has drained, so the whole reply has gone to the
    // socket.
    if (mc->answered) endconn(mc);
}

void onevent(bufferevent*, short events, void* arg) {
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) endconn(static_cast<MetricsConn*>(arg));
}

// The oldest connection still waiting for its request, or null.
MetricsConn* oldestunanswered(MetricsPort& mp) {
    MetricsConn* oldest = nullptr;
    for (auto& [key, mc] : mp.conns)
        if (!mc.answered && (oldest == nullptr || mc.order < oldest->order)) oldest = &mc;
    return oldest;
}

void onaccept(evconnlistener* listener, evutil_socket_t fd, sockaddr*, int, void* ptr) {
    MetricsPort& mp = *static_cast<MetricsPort*>(ptr);
    if (mp.conns.size() >= METRICS_CONN_CAP) {
        // A scraper's request comes at once: the one that has waited longest for its request is the least
        // likely to be one. Connections that are being answered finish within their deadline.
        MetricsConn* oldest = oldestunanswered(mp);
        if (oldest == nullptr) {
            // Every open connection is being answered, so the newcomer goes. No bufferevent owns
            // fd yet, hence the close by hand.
            evutil_closesocket(fd);
            return;
        }
        endconn(oldest);
    }
    event_base* base = evconnlistener_get_base(listener);
    bufferevent* bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    if (bev == nullptr) {
        evutil_closesocket(fd);
        return;
    }
    // A std::map keeps its elements in place while others come and go, so mc stays valid for the
    // timer and the callbacks until it is erased.
    MetricsConn* mc = &mp.conns[connkey(bev)];
    *mc = MetricsConn{&mp, bev, evtimer_new(base, ondeadline, mc), ++mp.accepted, false};
    if (mc->deadline == nullptr) {
        bufferevent_free(bev);
        mp.conns.erase(connkey(bev));
        return;
    }
    evtimer_add(mc->deadline, &mp.requestwait);
    bufferevent_setcb(bev, onread, onwrite, onevent, mc);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
}

// Out of descriptors most likely: it rests as the game port's listener does, only without a word in the log.
void onaccepterror(evconnlistener* listener, void*) { pauseaccepting(listener); }

}  // namespace

bool openmetrics(MetricsPort& mp, ServerState& sest, const std::string& host, uint16_t port, std::string* error) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    std::string where;
    if (host.find(':') != std::string::npos) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) == 1) len = sizeof *sin6;
        where = "[" + host + "]:" + std::to_string(port);
    } else {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        if (inet_pton(AF_INET, host.c_str(), &sin->sin_addr) == 1) len = sizeof *sin;
        where = host + ":" + std::to_string(port);
    }
    // len is set only when inet_pton could read the address; host names are not looked up.
    if (len == 0) {
        *error = "cannot serve metrics on " + where + ": not a numeric address";
        return false;
    }
    const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = "cannot serve metrics on " + where + ": " + std::strerror(errno);
        return false;
    }
    // A restart must not wait out the previous run's TIME_WAIT; a port that something listens on stays taken.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 16) != 0) {
        *error = "cannot serve metrics on " + where + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    mp.sest = &sest;
    // Backlog 0 tells libevent that fd is already listening. The new listener owns fd and closes
    // it when freed; if none was made, fd is closed here.
    mp.listener = evconnlistener_new(sest.eb, onaccept, &mp, LEV_OPT_CLOSE_ON_FREE, 0, fd);
    if (mp.listener == nullptr) {
        *error = "cannot serve metrics on " + where + ": no listener";
        close(fd);
        return false;
    }
    evconnlistener_set_error_cb(mp.listener, onaccepterror);
    return true;
}

void closemetrics(MetricsPort& mp) {
    while (!mp.conns.empty()) endconn(&mp.conns.begin()->second);
    if (mp.listener) {
        forgetpause(mp.listener);
        evconnlistener_free(mp.listener);
    }
    // With null here a second call finds nothing to do.
    mp.listener = nullptr;
}
