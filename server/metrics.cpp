#include "metrics.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "remote.h"

GameGauges readgauges(const ServerState& sest) {
    GameGauges g;
    g.connections = sest.connst.size();
    g.visitors = sest.nvisitors;
    // A bound player is a member of exactly one campaign room from its upgrade (levelup places it) to its
    // teardown (unbind takes it out), so the rooms count the players online without a walk over thousands
    // of connections in the middle of the game's loop.
    for (const Room* room : sest.campaign) {
        g.perlevel.push_back(room->players.size());
        g.online += room->players.size();
    }
    if (sest.remote != nullptr) {
        g.world = true;
        g.linkup = sest.remote->linkup;
        g.peers = sest.remote->peers.size();
        for (const Room* room : sest.campaign) g.remoteplayers += room->remote.size();
    }
    return g;
}

bool parseprocstat(std::string_view stat, uint64_t btime, uint64_t tickspersec, uint64_t pagesize,
                   ProcessStats* ps) {
    // The command name in parentheses may hold spaces and parentheses itself: the fields start after the last.
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos || tickspersec == 0) return false;
    // Fields are numbered from 1 as in proc(5); the one after the name is field 3, the state letter.
    constexpr int UTIME = 14, STIME = 15, STARTTIME = 22, VSIZE = 23, RSS = 24;
    uint64_t field[RSS + 1]{};
    size_t at = close + 1;
    for (int k = 3; k <= RSS; k++) {
        while (at < stat.size() && stat[at] == ' ') at++;
        const size_t from = at;
        while (at < stat.size() && stat[at] != ' ' && stat[at] != '\n') at++;
        if (at == from) return false;
        if (k == 3) continue;  // the state letter
        uint64_t v = 0;
        for (size_t i = from; i < at; i++) {
            const char c = stat[i];
            if (c == '-' && i == from) continue;  // signed fields that matter here are never negative
            if (c < '0' || c > '9') return false;
            v = v * 10 + uint64_t(c - '0');
        }
        field[k] = v;
    }
    ps->cpuns = (field[UTIME] + field[STIME]) * 1000000000 / tickspersec;
    ps->startns = btime * 1000000000 + field[STARTTIME] * 1000000000 / tickspersec;
    ps->virtualbytes = field[VSIZE];
    ps->residentbytes = field[RSS] * pagesize;
    ps->ok = true;
    return true;
}

static std::string readfile(const char* path) {
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(fd);
    return text;
}

ProcessStats readprocess() {
    ProcessStats ps;
    const std::string procstat = readfile("/proc/stat");
    const size_t bt = procstat.find("\nbtime ");
    if (bt == std::string::npos) return ps;
    const uint64_t btime = std::strtoull(procstat.c_str() + bt + 7, nullptr, 10);
    const long ticks = sysconf(_SC_CLK_TCK), page = sysconf(_SC_PAGESIZE);
    if (ticks <= 0 || page <= 0) return ps;
    if (!parseprocstat(readfile("/proc/self/stat"), btime, uint64_t(ticks), uint64_t(page), &ps)) return ps;
    // No process_open_fds: listing /proc/self/fd takes about a microsecond per descriptor, a stall of the
    // loop in the order of a tick's lateness with ten thousand players. maze_connections_open tells the most.
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) ps.maxfds = uint64_t(nofile.rlim_cur);
    return ps;
}

std::string seconds(uint64_t ns) {
    std::string text = std::to_string(ns / 1000000000);
    uint64_t frac = ns % 1000000000;
    if (frac == 0) return text;
    int digits = 9;
    while (frac % 10 == 0) frac /= 10, digits--;
    const std::string f = std::to_string(frac);
    return text + "." + std::string(size_t(digits) - f.size(), '0') + f;
}

namespace {

struct Text {
    std::string out;

    void head(const char* name, const char* type, const char* help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }
    void sample(const char* name, const std::string& value, const std::string& labels = "") {
        out += name;
        out += labels;
        out += ' ';
        out += value;
        out += '\n';
    }
    void one(const char* name, const char* type, const char* help, const std::string& value) {
        head(name, type, help);
        sample(name, value);
    }
    void histogram(const std::string& name, const char* help, const Histogram& h) {
        head(name.c_str(), "histogram", help);
        uint64_t below = 0;
        for (size_t i = 0; i <= TICK_NBUCKETS; i++) {
            below += h.counts[i];
            const std::string le = i < TICK_NBUCKETS ? seconds(uint64_t(TICK_BUCKETS_NS[i])) : "+Inf";
            sample((name + "_bucket").c_str(), std::to_string(below), "{le=\"" + le + "\"}");
        }
        sample((name + "_sum").c_str(), seconds(h.sumns));
        sample((name + "_count").c_str(), std::to_string(below));
    }
};

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

std::string exposition(const Counters& c, const GameGauges& g, const ProcessStats& ps) {
    Text t;
    t.one("maze_players_online", "gauge", "Players bound to a connection.", num(g.online));
    t.head("maze_players_online_by_level", "gauge", "Players bound to a connection, by the level they play.");
    for (size_t i = 0; i < g.perlevel.size(); i++) {
        t.sample("maze_players_online_by_level", num(g.perlevel[i]), "{level=\"" + num(i + 1) + "\"}");
    }
    t.one("maze_visitors_total", "counter", "WebSocket upgrades that bound a player.", num(g.visitors));
    t.one("maze_joins_total", "counter", "Join requests, failed ones included.", num(c.joins));
    t.one("maze_joins_failed_total", "counter",
          "Join requests whose player id never went out: the id drawn was taken, or the connection ended "
          "before the reply was written.",
          num(c.joinsfailed));
    t.one("maze_connections_open", "gauge", "Connections open on the game port: players, joins and others.",
          num(g.connections));
    t.histogram("maze_tick_duration_seconds", "Time from a tick's start to its end.", c.tickduration);
    t.histogram("maze_tick_lateness_seconds", "Time since the previous tick's start beyond the tick interval.",
                c.ticklateness);
    t.one("maze_view_messages_total", "counter", "View messages queued.", num(c.viewmessages));
    t.one("maze_view_bytes_total", "counter", "Bytes of view messages queued, frame headers included.",
          num(c.viewbytes));
    t.one("maze_slow_consumer_drops_total", "counter",
          "Connections closed because their unread output passed the cap.", num(c.slowconsumerdrops));
    t.one("maze_oversized_frame_drops_total", "counter",
          "Connections closed because a frame announced a payload above the cap.", num(c.oversizedframedrops));
    t.one("maze_close_frames_total", "counter", "WebSocket close frames received.", num(c.closeframes));
    t.one("maze_accept_pauses_total", "counter",
          "Times the game port stopped accepting for a while, out of descriptors or memory.", num(c.acceptpauses));
    if (g.world) {
        t.one("maze_world_link_up", "gauge", "1 while the link to the world's Redis is up, else 0.",
              num(g.linkup ? 1 : 0));
        t.one("maze_world_link_losses_total", "counter", "Times the link to the world's Redis was lost.",
              num(c.worldlinklosses));
        t.one("maze_world_processes", "gauge", "Other processes of the world heard from in the last ticks.",
              num(g.peers));
        t.one("maze_world_remote_players", "gauge",
              "Players of other processes in the levels where this process has players.", num(g.remoteplayers));
        t.one("maze_world_published_bytes_total", "counter", "Bytes of presence messages published.",
              num(c.worldpublishedbytes));
        t.one("maze_world_messages_received_total", "counter", "Messages received from the world's Redis.",
              num(c.worldreceived));
        t.one("maze_world_received_bytes_total", "counter", "Bytes of messages received from the world's Redis.",
              num(c.worldreceivedbytes));
        t.one("maze_world_messages_dropped_total", "counter",
              "Messages from the world's Redis refused: malformed, of another campaign or on the wrong channel.",
              num(c.worlddropped));
    }
    if (ps.ok) {
        t.one("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
              seconds(ps.cpuns));
        t.one("process_max_fds", "gauge", "Maximum number of open file descriptors.", num(ps.maxfds));
        t.one("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", num(ps.virtualbytes));
        t.one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", num(ps.residentbytes));
        t.one("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
              seconds(ps.startns));
    }
    return t.out;
}

MetricsRequest judgerequest(const char* data, size_t n) {
    const std::string_view seen(data, n < METRICS_REQUEST_CAP ? n : METRICS_REQUEST_CAP);
    // Bare newlines are taken for CRLF, as lenient servers do.
    size_t end = seen.find("\r\n\r\n");
    if (end == std::string_view::npos) end = seen.find("\n\n");
    if (end == std::string_view::npos) return n >= METRICS_REQUEST_CAP ? MetricsRequest::TooLarge : MetricsRequest::NeedMore;

    const std::string_view line = seen.substr(0, seen.find('\n'));
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return MetricsRequest::NotFound;
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return MetricsRequest::NotFound;
    const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view path = target.substr(0, target.find('?'));
    if (method == "GET" && path == "/metrics" && line.substr(sp2 + 1).substr(0, 5) == "HTTP/") {
        return MetricsRequest::Metrics;
    }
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

namespace {

// The record goes last: mc points into it.
void endconn(MetricsConn* mc) {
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
    if (what == MetricsRequest::NeedMore) return;
    if (what == MetricsRequest::TooLarge) {
        endconn(mc);
        return;
    }
    evbuffer_drain(input, n);
    bufferevent_disable(bev, EV_READ);
    mc->answered = true;
    std::string body;
    if (what == MetricsRequest::Metrics) {
        const ServerState& sest = *mc->port->sest;
        body = exposition(sest.counters, readgauges(sest), readprocess());
    }
    const std::string reply = metricsreply(what, body);
    bufferevent_write(bev, reply.data(), reply.size());
}

void onwrite(bufferevent*, void* arg) {
    MetricsConn* mc = static_cast<MetricsConn*>(arg);
    if (mc->answered) endconn(mc);
}

void onevent(bufferevent*, short events, void* arg) {
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) endconn(static_cast<MetricsConn*>(arg));
}

void onaccept(evconnlistener* listener, evutil_socket_t fd, sockaddr*, int, void* ptr) {
    MetricsPort& mp = *static_cast<MetricsPort*>(ptr);
    if (mp.conns.size() >= METRICS_CONN_CAP) {
        evutil_closesocket(fd);
        return;
    }
    event_base* base = evconnlistener_get_base(listener);
    bufferevent* bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    if (bev == nullptr) {
        evutil_closesocket(fd);
        return;
    }
    MetricsConn* mc = &mp.conns[connkey(bev)];
    *mc = MetricsConn{&mp, bev, evtimer_new(base, ondeadline, mc), false};
    if (mc->deadline == nullptr) {
        bufferevent_free(bev);
        mp.conns.erase(connkey(bev));
        return;
    }
    evtimer_add(mc->deadline, &mp.deadline);
    bufferevent_setcb(bev, onread, onwrite, onevent, mc);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
}

void resume(evutil_socket_t, short, void* listener) { evconnlistener_enable(static_cast<evconnlistener*>(listener)); }

// Out of descriptors most likely: a listener left on would spin the loop on its readable socket, so it rests
// as the game port's does, only without a word in the log.
void onaccepterror(evconnlistener* listener, void*) {
    evconnlistener_disable(listener);
    const timeval pause{ACCEPT_PAUSE_S, 0};
    event_base_once(evconnlistener_get_base(listener), -1, EV_TIMEOUT, resume, listener, &pause);
}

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
    if (mp.listener) evconnlistener_free(mp.listener);
    mp.listener = nullptr;
}
