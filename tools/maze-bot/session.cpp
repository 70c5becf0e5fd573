#include "session.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "light.h"
#include "load.h"
#include "play.h"
#include "proto.h"

namespace {
void leavehandshake(Bot& b) {
    if (b.phase == Phase::JOINING || b.phase == Phase::UPGRADING) b.app->inflight--;
}

void onread(bufferevent* bev, void* ptr);
void onevent(bufferevent* bev, short what, void* ptr);

const char* runninghint(const App& app) {
    return app.opt.front.empty() ? "is maze-server running there?" : "is the front running there?";
}

// --rejoin: instead of failing, the bot waits and comes back: with the same pid first (for RESUME_WINDOW_S),
// then by joining again with the same number. A session lost (the connection closed while playing, or an
// upgrade refused, which is what a process that does not know the pid does) starts an outage; within one,
// whatever fails on the way back is tried again until the window is over. A session the server closed with
// 1012 comes back at once; a join or upgrade answered 503 (a world that cannot take it now) is tried again
// as it was, after the reply's Retry-After, and keeps the pid; every other try waits, doubling. A first join
// that fails otherwise is no outage: nothing was lost, the address is wrong.
bool rejoin(Bot& b, Failure kind, std::string* why) {
    App& app = *b.app;
    const double busy = b.busy;
    b.busy = 0;
    if (!app.opt.rejoin) return false;
    const double t = nowsec();
    const bool restart = b.restarting;
    b.restarting = false;
    if (b.lostat > 0) {
        if (t - b.lostat > REJOIN_WINDOW_S) {
            *why += "; no new session within " + std::to_string(int(REJOIN_WINDOW_S)) + " s of losing one";
            return false;
        }
    } else if ((kind == F_CLOSED && b.phase == Phase::PLAYING) || kind == F_UPGRADE || busy > 0) {
        b.lostat = t;
        b.retries = 0;
        // An upgrade refused at first: the pid is unknown there, so the bot joins anew.
        b.resumeuntil = kind == F_CLOSED ? t + RESUME_WINDOW_S : 0;
        if (kind != F_JOIN) app.rejoins++;
        if (restart) app.restarts++;
    } else {
        return false;
    }
    // The pid is not unknown, the world only busy: it is tried again, however long that takes.
    if (busy > 0 && kind == F_UPGRADE) b.resumeuntil = std::max(b.resumeuntil, t + busy + RESUME_WINDOW_S);
    leavehandshake(b);
    if (b.phase == Phase::PLAYING) app.playing--;
    closebot(b);
    b.phase = Phase::WAITING;
    if (restart) {
        b.retryat = t;  // the next timer run
        return true;
    }
    if (busy > 0) {
        b.retryat = t + busy * (0.5 + double(app.rng() % 1000) / 1000.0);
        return true;
    }
    const double wait = std::min(REJOIN_DELAY_MAX_S, REJOIN_DELAY_S * double(1 << std::min(b.retries, 16)));
    // Spread out, so that the bots of a lost process do not all come back in the same timer run.
    b.retryat = t + wait * (0.5 + double(app.rng() % 1000) / 2000.0);
    b.retries++;
    return true;
}

bool connectbot(Bot& b) {
    App& app = *b.app;
    b.bev = bufferevent_socket_new(app.eb, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!b.bev) {
        fail(b, F_CONNECT, "cannot create a socket (out of file descriptors?)");
        return false;
    }
    bufferevent_setcb(b.bev, onread, nullptr, onevent, &b);
    bufferevent_enable(b.bev, EV_READ | EV_WRITE);
    if (bufferevent_socket_connect(b.bev, reinterpret_cast<sockaddr*>(&app.addr), int(app.addrlen)) < 0) {
        fail(b, F_CONNECT, "cannot connect to " + where(app) + ": " + std::strerror(errno) + "; " + runninghint(app));
        return false;
    }
    return true;
}

// The whole reply so far, without draining: replies are small and arrive at once.
std::string_view peekall(bufferevent* bev) {
    evbuffer* in = bufferevent_get_input(bev);
    const size_t n = evbuffer_get_length(in);
    return std::string_view(reinterpret_cast<const char*>(evbuffer_pullup(in, ssize_t(n))), n);
}

void onjoinreply(Bot& b, bool eof) {
    App& app = *b.app;
    const std::string_view in = peekall(b.bev);
    uint32_t pid = 0;
    std::string why;
    Reply r = parsejoin(in, &pid, &why);
    if (r == Reply::MORE && (eof || in.size() > REPLY_CAP)) {
        r = Reply::REFUSED;
        why = eof ? "the connection closed before a whole reply" : "an over-long reply";
    }
    if (r == Reply::MORE) return;
    if (r == Reply::BUSY) {
        b.busy = retryafter(in);
        fail(b, F_JOIN, "join answered " + why + " by " + where(app) + ": the world cannot take players now");
        return;
    }
    if (r == Reply::REFUSED) {
        fail(b, F_JOIN, "join refused by " + where(app) + " (" + why + " instead of \"Hello, <pid>\"); " +
                            (app.opt.front.empty() ? "is that a maze-server?" : "is maze-server running behind it?"));
        return;
    }
    // The server closes the join connection itself; ours can go now.
    closebot(b);
    if (b.pid != 0) {
        // A lost pid given up: whatever it had finished is lost to the player.
        app.joinedanew++;
        app.levelsabandoned += uint64_t(b.pidlevels);
    }
    b.pid = pid;
    b.pidlevels = 0;
    // In an outage, the new pid is the bot's now: an upgrade of it that fails (the front or the server still
    // busy with the restart) tries it again, rather than giving up a player just made and joining anew.
    if (b.lostat > 0) b.resumeuntil = nowsec() + RESUME_WINDOW_S;
    b.key = wskey(app.rng(), app.rng());
    b.phase = Phase::UPGRADING;
    connectbot(b);
}

void onframes(Bot& b) {
    App& app = *b.app;
    evbuffer* in = bufferevent_get_input(b.bev);
    const double t = nowsec();
    for (;;) {
        const size_t n = evbuffer_get_length(in);
        uint8_t head[14];
        const ssize_t got = evbuffer_copyout(in, head, std::min(n, sizeof head));
        uint8_t op = 0;
        uint64_t len = 0;
        const size_t hl = serverframe(head, size_t(got < 0 ? 0 : got), &op, &len);
        if (hl == SIZE_MAX) return fail(b, F_PROTOCOL, "a masked frame from " + where(app));
        if (hl == 0 || n - hl < len) return;  // the rest comes with a later read
        if (op == WS_PING) {
            evbuffer_drain(in, hl);
            std::string payload(size_t(len), '\0');
            evbuffer_remove(in, payload.data(), payload.size());
            const std::string pong = clientframe(WS_PONG, payload, uint32_t(app.rng()));
            bufferevent_write(b.bev, pong.data(), pong.size());
            continue;
        }
        if (op == WS_CLOSE) {
            std::string payload(size_t(std::min<uint64_t>(len, 2)), '\0');
            evbuffer_drain(in, hl);
            evbuffer_copyout(in, payload.data(), payload.size());
            b.restarting = closecode(payload) == WS_CLOSE_RESTART;
            return fail(b, F_CLOSED, b.restarting ? "the server closed the WebSocket connection for a restart (1012)"
                                                  : "the server closed the WebSocket connection");
        }
        if (op != WS_TEXT) {
            evbuffer_drain(in, hl + len);
            continue;
        }
        // Load mode reads only the window and the own record; the neighbour records of a crowded room
        // make a message tens of kilobytes, and copying them would cost more than everything else.
        const bool load = app.opt.mode == Mode::LOAD;
        const size_t want = load ? std::min<size_t>(size_t(len), 128) : size_t(len);
        std::string text(want, '\0');
        evbuffer_drain(in, hl);
        evbuffer_copyout(in, text.data(), want);
        evbuffer_drain(in, len);
        if (app.measurefrom > 0 && t >= app.measurefrom && t < app.measureto) app.bytes += hl + len;
        if (load) {
            loadview(b, text, size_t(len), t);
        } else {
            playview(b, text, t);
        }
        if (!b.bev) return;  // finished or failed inside
    }
}

void onupgradereply(Bot& b, bool eof) {
    App& app = *b.app;
    const std::string_view in = peekall(b.bev);
    size_t headlen = 0;
    std::string why;
    Reply r = parseupgrade(in, b.key, &headlen, &why);
    if (r == Reply::MORE && (eof || in.size() > REPLY_CAP)) {
        r = Reply::REFUSED;
        why = eof ? "the connection closed before a whole reply" : "an over-long reply";
    }
    if (r == Reply::MORE) return;
    if (r == Reply::BUSY) {
        b.busy = retryafter(in);
        fail(b, F_UPGRADE, "WebSocket upgrade answered " + why + " by " + where(app) + " for pid " +
                               std::to_string(b.pid) + ": the world cannot take it now");
        return;
    }
    if (r == Reply::REFUSED) {
        fail(b, F_UPGRADE, "WebSocket upgrade refused by " + where(app) + " for pid " + std::to_string(b.pid) +
                               " (" + why + "); check that the server speaks this game's protocol");
        return;
    }
    evbuffer_drain(bufferevent_get_input(b.bev), headlen);
    leavehandshake(b);
    b.phase = Phase::PLAYING;
    app.playing++;
    if (!b.everup) app.everconnected++;
    b.everup = true;
    if (b.lostat > 0) app.outagemax = std::max(app.outagemax, nowsec() - b.lostat);
    b.lostat = 0;
    if (app.opt.mode == Mode::PLAY) {
        playstart(b);
    } else {
        loadstart(b);
        if (app.opt.light) return lightstart(b);  // reads the ping behind the reply itself
    }
    onframes(b);  // the ping may have come with the reply
}

void onread(bufferevent* bev, void* ptr) {
    (void)bev;
    Bot& b = *static_cast<Bot*>(ptr);
    switch (b.phase) {
    case Phase::JOINING: return onjoinreply(b, false);
    case Phase::UPGRADING: return onupgradereply(b, false);
    case Phase::PLAYING: return onframes(b);
    default: return;
    }
}

void onevent(bufferevent* bev, short what, void* ptr) {
    Bot& b = *static_cast<Bot*>(ptr);
    App& app = *b.app;
    if (what & BEV_EVENT_CONNECTED) {
        const bool join = b.phase == Phase::JOINING;
        std::string req;
        if (app.opt.front.empty()) {
            req = join ? joinrequest(app.opt.host, b.index) : upgraderequest(app.opt.host, app.opt.port, b.pid, b.key);
        } else {
            const std::string host = hostheader(app.opt.host, app.opt.port);
            // A player given by --pid joined with a number the bot never saw; its low 16 bits are the pid's.
            const uint32_t n = app.opt.pid != 0 || !app.opt.pids.empty() ? (b.pid & 0xFFFF) : b.index;
            req = join ? frontjoinrequest(host, b.index) : frontupgraderequest(host, b.pid, n, b.key);
        }
        bufferevent_write(bev, req.data(), req.size());
        return;
    }
    if (what & BEV_EVENT_EOF) {
        if (b.phase == Phase::JOINING) return onjoinreply(b, true);
        if (b.phase == Phase::UPGRADING) return onupgradereply(b, true);
        return fail(b, F_CLOSED, "the server closed the connection (bot " + std::to_string(b.index) + ", after " +
                                     std::to_string(b.levelsdone) + " levels)");
    }
    const int err = EVUTIL_SOCKET_ERROR();
    if (b.phase == Phase::JOINING && app.everconnected == 0 && b.pid == 0) {
        return fail(b, F_CONNECT, "cannot connect to " + where(app) + ": " + evutil_socket_error_to_string(err) +
                                      "; " + runninghint(app));
    }
    fail(b, b.phase == Phase::PLAYING ? F_CLOSED : F_CONNECT,
         std::string("connection to ") + where(app) + " failed: " + evutil_socket_error_to_string(err));
}
}  // namespace

void raisefilelimit(size_t bots) {
    // The loop's own descriptors and stdio besides the bots' sockets.
    const rlim_t need = rlim_t(bots + 64);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur >= need) return;
    rlimit want = lim;
    want.rlim_cur = std::min(need, lim.rlim_max);
    if (lim.rlim_max < need) want.rlim_cur = want.rlim_max = need;  // allowed for root only
    if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
        want.rlim_cur = want.rlim_max = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &want);
    }
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < need) {
        std::fprintf(stderr, "maze-bot: %zu bots need %llu open files but the limit is %llu: raise it (ulimit -n)\n",
                     bots, static_cast<unsigned long long>(need), static_cast<unsigned long long>(lim.rlim_cur));
        std::exit(1);
    }
}

bool resolveserver(App& app) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(app.opt.port);
    if (const int rc = getaddrinfo(app.opt.host.c_str(), port.c_str(), &hints, &res); rc != 0 || !res) {
        std::fprintf(stderr, "maze-bot: cannot resolve host '%s': %s; check --host\n", app.opt.host.c_str(),
                     gai_strerror(rc));
        return false;
    }
    std::memcpy(&app.addr, res->ai_addr, res->ai_addrlen);
    app.addrlen = socklen_t(res->ai_addrlen);
    freeaddrinfo(res);
    return true;
}

void startbot(Bot& b) {
    App& app = *b.app;
    app.inflight++;
    b.retryat = 0;
    b.phase = Phase::JOINING;
    if (app.opt.pid != 0 || !app.opt.pids.empty() || (b.pid != 0 && nowsec() < b.resumeuntil)) {
        if (app.opt.pid != 0) b.pid = app.opt.pid;
        if (!app.opt.pids.empty()) b.pid = app.opt.pids[b.index];
        b.key = wskey(app.rng(), app.rng());
        b.phase = Phase::UPGRADING;
    }
    b.handshakedeadline = nowsec() + HANDSHAKE_TIMEOUT_S;
    connectbot(b);
}

void fail(Bot& b, Failure kind, std::string why) {
    App& app = *b.app;
    if (b.phase == Phase::DONE || b.phase == Phase::FAILED) return;
    // A close right after the campaign's last "w" (with a close frame or without) is its end, no loss.
    if (kind == F_CLOSED && app.opt.mode == Mode::PLAY && b.phase == Phase::PLAYING && playended(b, nowsec())) return;
    if (rejoin(b, kind, &why)) return;
    leavehandshake(b);
    if (b.phase == Phase::PLAYING) app.playing--;
    b.phase = Phase::FAILED;
    closebot(b);
    app.failed++;
    if (app.failures[kind]++ == 0) app.firstfailure[kind] = why;
    // Nothing listens there: every other bot would fail the same way, so say so at once.
    if (kind == F_CONNECT && app.everconnected == 0) {
        app.aborted = true;
        event_base_loopbreak(app.eb);
    }
}

void finish(Bot& b) {
    App& app = *b.app;
    if (b.phase == Phase::PLAYING) app.playing--;
    b.phase = Phase::DONE;
    closebot(b);
    app.finished++;
}

void checkhandshake(Bot& b, double t) {
    if ((b.phase == Phase::JOINING || b.phase == Phase::UPGRADING) && t > b.handshakedeadline) {
        fail(b, F_HANDSHAKE_TIMEOUT, "no answer from " + where(*b.app) + " within " +
                                         std::to_string(int(HANDSHAKE_TIMEOUT_S)) + " s of connecting");
    }
}

void sendframes(Bot& b, const std::string& letters) {
    if (letters.empty() || !b.bev) return;
    std::string out;
    for (char c : letters) out += clientframe(WS_TEXT, std::string_view(&c, 1), uint32_t(b.app->rng()));
    bufferevent_write(b.bev, out.data(), out.size());
}

void closebot(Bot& b) {
    lightstop(b);  // before the buffered socket closes the descriptor its event watches
    if (b.bev) bufferevent_free(b.bev);
    b.bev = nullptr;
}
