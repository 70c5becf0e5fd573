// maze-bot: bots that play the campaign (play) or load a server with random key presses (load). One thread,
// one libevent loop, any number of bots: each holds one socket at a time, first for its join request and
// then for its WebSocket connection.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "proto.h"
#include "solver.h"
#include "cell.h"

namespace {
// Limits, with their reasons.
constexpr double HANDSHAKE_TIMEOUT_S = 10;  // connect, join and upgrade together; a live server answers at once
constexpr size_t MAX_INFLIGHT = 256;        // handshakes at a time: stays below the server's listen backlog
constexpr int CAMPAIGN_LEVELS = 7;          // the server ends the connection after the last one
constexpr double LOAD_SETTLE_MAX_S = 30;    // after the ramp, how long load waits for stragglers to connect
constexpr double TIMER_S = 0.05;            // launcher, progress, deadlines and random keys run this often
constexpr size_t REPLY_CAP = 8192;          // a join or 101 reply longer than this is not from our server
constexpr size_t GAP_BUCKETS = 100000;      // message gaps in 0.1 ms steps up to 10 s; longer ones clamp

const char* const USAGE =
    "usage: maze-bot play [--host H] [--port P] [--bots N] [--levels K] [--timeout S] [--json]\n"
    "       maze-bot load [--host H] [--port P] [--bots N] [--seconds T] [--ramp R] [--idle] [--json]\n"
    "\n"
    "play   every bot joins, starts and solves the mazes of K levels (1 to 7) from its view messages,\n"
    "       each level within S seconds; exit status 0 only when every bot finished them all.\n"
    "load   bots start over R seconds, then press and release random keys for T seconds; reports the gaps\n"
    "       between view messages, messages and bytes per second. --idle: connect and upgrade but never\n"
    "       start (for memory per connection), holding the connections for T seconds.\n"
    "defaults: --host 127.0.0.1 --port 50200 --bots 1 (load: 100) --levels 1 --timeout 600 --seconds 20\n"
    "          --ramp 2\n";

// The steady clock keeps deadlines, level times and gaps unaffected by changes of the wall clock.
double nowsec() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

enum class Mode { PLAY, LOAD };

// The defaults hold for both modes except bots, where 0 means not given: parseargs replaces it
// with 1 for play and 100 for load.
struct Options {
    Mode mode = Mode::PLAY;
    std::string host = "127.0.0.1";
    uint16_t port = 50200;
    uint32_t bots = 0;
    int levels = 1;
    double timeout = 600;  // a 40-cell maze takes minutes: most of the first lap is exploring
    double seconds = 20;
    double ramp = 2;
    bool idle = false;
    bool json = false;
};

[[noreturn]] void usageerror(const std::string& msg) {
    std::fprintf(stderr, "maze-bot: %s\nTry 'maze-bot --help' for usage.\n", msg.c_str());
    std::exit(2);
}

// Reads a number between lo and hi, or exits with a usage error. The range test is written as a
// negated "inside" so that NaN, for which both comparisons are false, is refused too. The
// whole-number test comes after it, so the cast to int64_t only sees values in range: 2.5 becomes
// 2, differs, and is refused.
double number(const std::string& opt, const char* text, double lo, double hi, bool whole) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno || end == text || *end || !(v >= lo && v <= hi) || (whole && v != double(int64_t(v)))) {
        char range[96];
        std::snprintf(range, sizeof range, "%s from %g to %g", whole ? "a whole number" : "a number", lo, hi);
        usageerror(opt + " needs " + range + ", got '" + text + "'");
    }
    return v;
}

Options parseargs(int argc, char** argv) {
    Options o;
    if (argc < 2) usageerror("missing mode: play or load");
    const std::string mode = argv[1];
    if (mode == "--help" || mode == "-h") {
        std::fputs(USAGE, stdout);
        std::exit(0);
    }
    if (mode == "play") {
        o.mode = Mode::PLAY;
    } else if (mode == "load") {
        o.mode = Mode::LOAD;
    } else {
        usageerror("unknown mode '" + mode + "' (play or load)");
    }
    const bool play = o.mode == Mode::PLAY;
    for (int i = 2; i < argc; i++) {
        const std::string a = argv[i];
        // Takes the argument after the option and moves i onto it, so that the loop goes on behind
        // the value.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usageerror(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (a == "--host") {
            o.host = value();
            if (o.host.empty()) usageerror("--host needs a host name or address");
        } else if (a == "--port") {
            o.port = uint16_t(number(a, value(), 1, 65535, true));
        } else if (a == "--bots") {
            o.bots = uint32_t(number(a, value(), 1, 100000, true));
        } else if (a == "--json") {
            o.json = true;
        } else if (play && a == "--levels") {
            // Options are tied to their mode: --levels given to load matches no branch and ends in
            // the unknown option error, rather than being ignored.
            o.levels = int(number(a, value(), 1, CAMPAIGN_LEVELS, true));
        } else if (play && a == "--timeout") {
            o.timeout = number(a, value(), 0.1, 86400, false);
        } else if (!play && a == "--seconds") {
            o.seconds = number(a, value(), 0.1, 86400, false);
        } else if (!play && a == "--ramp") {
            o.ramp = number(a, value(), 0, 3600, false);
        } else if (!play && a == "--idle") {
            o.idle = true;
        } else {
            usageerror("unknown option '" + a + "' for " + mode);
        }
    }
    if (o.bots == 0) o.bots = play ? 1 : 100;
    return o;
}

// A bot moves from WAITING through JOINING and UPGRADING to PLAYING, and ends in DONE or FAILED.
// App's counters follow these steps: inflight covers JOINING and UPGRADING, playing covers
// PLAYING, and finished and failed cover the two ends. Code that changes the phase must therefore
// adjust the counter of the phase being left. An idle load bot is PLAYING as well once its upgrade
// is through.
enum class Phase { WAITING, JOINING, UPGRADING, PLAYING, DONE, FAILED };

// Why bots failed; one line each in the report.
enum Failure { F_CONNECT, F_JOIN, F_UPGRADE, F_HANDSHAKE_TIMEOUT, F_CLOSED, F_PROTOCOL, F_LEVEL_TIMEOUT, F_KINDS };

struct App;

// One simulated player. Its address is handed to libevent as the callback argument, so the vector
// of bots must not be resized once a bot has started. bev is owned here and is null while the bot
// has no socket.
struct Bot {
    App* app{};
    uint32_t index{};
    Phase phase = Phase::WAITING;
    bufferevent* bev{};
    uint32_t pid{};
    std::string key;
    // Set once when the bot starts and not renewed for the upgrade, so both connections share one
    // allowance.
    double handshakedeadline{};
    // play
    Solver solver;
    int levelsdone{};
    double levelstart{};
    double deadline{};
    bool awaitnext{};  // all levels done: waiting for a view message of the level after them
    // load
    double lastmsg{};
    double nextkey{};
    char held{};
    uint8_t owncell{};
};

// The state of a whole run. The timer and the socket callbacks run on the one event loop, so the
// counters need no locking.
struct App {
    Options opt;
    event_base* eb{};
    sockaddr_storage addr{};
    socklen_t addrlen{};
    std::vector<Bot> bots;
    std::mt19937_64 rng{std::random_device{}()};
    bool tty{};
    double started{};
    // Bots started so far, and thereby also the index of the next one to start.
    size_t launched{};
    size_t inflight{};
    // Unlike playing, this is not lowered when a session ends. Zero means that no upgrade has
    // succeeded yet, which is when a failed connect stops the whole run.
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
};

std::string where(const App& app) { return app.opt.host + ":" + std::to_string(app.opt.port); }

// Sends each letter as a text frame of its own, with a fresh random number for each frame, but
// hands them to the socket in one write. Nothing happens without letters or without a socket, so
// callers may pass on an empty solver result.
void sendframes(Bot& b, const std::string& letters) {
    if (letters.empty() || !b.bev) return;
    std::string out;
    for (char c : letters) out += clientframe(WS_TEXT, std::string_view(&c, 1), uint32_t(b.app->rng()));
    bufferevent_write(b.bev, out.data(), out.size());
}

// Frees the socket's buffers and, through BEV_OPT_CLOSE_ON_FREE, closes the socket. The null left
// behind makes a second call harmless and tells onframes that its input buffer is gone.
void closebot(Bot& b) {
    if (b.bev) bufferevent_free(b.bev);
    b.bev = nullptr;
}

// Gives back the bot's place among the handshakes in flight. It looks at the phase, so it has to
// run before the phase is changed.
void leavehandshake(Bot& b) {
    if (b.phase == Phase::JOINING || b.phase == Phase::UPGRADING) b.app->inflight--;
}

// Ends a bot for good and counts the reason. A bot already done or failed is left alone, so no bot
// is counted twice. The bufferevent is freed here, often from inside its own callback, so a caller
// must return without touching the socket or its buffers again.
void fail(Bot& b, Failure kind, const std::string& why) {
    App& app = *b.app;
    if (b.phase == Phase::DONE || b.phase == Phase::FAILED) return;
    leavehandshake(b);
    if (b.phase == Phase::PLAYING) app.playing--;
    b.phase = Phase::FAILED;
    closebot(b);
    app.failed++;
    // Only the first message of each kind is kept; later failures of that kind just raise the
    // count.
    if (app.failures[kind]++ == 0) app.firstfailure[kind] = why;
    // Nothing listens there: every other bot would fail the same way, so say so at once.
    if (kind == F_CONNECT && app.everconnected == 0) {
        // The flag is needed besides the loop break: main calls ontimer once before the loop runs,
        // and a break requested then would be forgotten when the loop starts.
        app.aborted = true;
        event_base_loopbreak(app.eb);
    }
}

// Called from onview only, when the bot is PLAYING, so there is no handshake count to give back.
void finish(Bot& b) {
    App& app = *b.app;
    if (b.phase == Phase::PLAYING) app.playing--;
    b.phase = Phase::DONE;
    closebot(b);
    app.finished++;
}

void onread(bufferevent* bev, void* ptr);
void onevent(bufferevent* bev, short what, void* ptr);

// Opens the bot's next socket, first for the join and later for the upgrade; onevent sends the
// request that fits the phase once the connect succeeds. The previous bufferevent must be closed
// before, as its pointer is overwritten here. On false the bot has already been failed.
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
        fail(b, F_CONNECT, "cannot connect to " + where(app) + ": " + std::strerror(errno) +
                               "; is maze-server running there?");
        return false;
    }
    return true;
}

// The count and the phase are set before connecting, because a connect that fails at once goes
// through fail, which lowers inflight only for a bot in a handshake phase.
void startbot(Bot& b) {
    App& app = *b.app;
    app.inflight++;
    b.phase = Phase::JOINING;
    b.handshakedeadline = nowsec() + HANDSHAKE_TIMEOUT_S;
    connectbot(b);
}

// The whole reply so far, without draining: replies are small and arrive at once.
std::string_view peekall(bufferevent* bev) {
    // The view points into the input buffer, made contiguous by evbuffer_pullup. It is valid only
    // until the buffer is drained or the bufferevent is freed.
    evbuffer* in = bufferevent_get_input(bev);
    const size_t n = evbuffer_get_length(in);
    return std::string_view(reinterpret_cast<const char*>(evbuffer_pullup(in, ssize_t(n))), n);
}

// Runs for each piece of the join reply and parses everything received from the start again, which
// works because nothing is drained in between. eof means that no more will come, so an incomplete
// reply becomes a refusal instead of a reason to wait.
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
    if (r == Reply::REFUSED) {
        fail(b, F_JOIN, "join refused by " + where(app) + " (" + why +
                            " instead of \"Hello, <pid>\"); is that a maze-server?");
        return;
    }
    // The server closes the join connection itself; ours can go now.
    closebot(b);
    // The pid names the player in the upgrade request, and the key is kept because parseupgrade
    // needs it to check the server's answer.
    b.pid = pid;
    b.key = wskey(app.rng(), app.rng());
    // The phase has to change before the new connect, as onevent uses it to choose between the
    // join and the upgrade request. The bot still counts as in flight.
    b.phase = Phase::UPGRADING;
    connectbot(b);
}

void onview(Bot& b, std::string_view text, size_t len, double t);

// Works through the whole frames in the input buffer and leaves an incomplete one for the next
// read. The time is taken once, so messages that arrive together have a gap of 0 between them.
void onframes(Bot& b) {
    App& app = *b.app;
    evbuffer* in = bufferevent_get_input(b.bev);
    const double t = nowsec();
    for (;;) {
        const size_t n = evbuffer_get_length(in);
        // 14 bytes are the longest WebSocket header: 2 fixed, 8 of extended length and 4 of mask.
        // The copy leaves the buffer untouched until the whole frame is known to be there.
        uint8_t head[14];
        const ssize_t got = evbuffer_copyout(in, head, std::min(n, sizeof head));
        uint8_t op = 0;
        uint64_t len = 0;
        const size_t hl = serverframe(head, size_t(got < 0 ? 0 : got), &op, &len);
        if (hl == SIZE_MAX) return fail(b, F_PROTOCOL, "a masked frame from " + where(app));
        // The subtraction cannot wrap, since a header that was read whole lies within the n bytes,
        // whereas hl + len could overflow with a huge length. A text of 300 bytes has a 4-byte
        // header, so it is handled from n = 304 on.
        if (hl == 0 || n - hl < len) return;  // the rest comes with a later read
        if (op == WS_PING) {
            // The WebSocket protocol requires a pong to carry the ping's payload, so it is taken
            // out of the buffer and sent back.
            evbuffer_drain(in, hl);
            std::string payload(size_t(len), '\0');
            evbuffer_remove(in, payload.data(), payload.size());
            const std::string pong = clientframe(WS_PONG, payload, uint32_t(app.rng()));
            bufferevent_write(b.bev, pong.data(), pong.size());
            continue;
        }
        if (op == WS_CLOSE) return fail(b, F_CLOSED, "the server closed the WebSocket connection");
        if (op != WS_TEXT) {
            evbuffer_drain(in, hl + len);
            continue;
        }
        // Load mode reads only the window and the own record; the neighbour records of a crowded room
        // make a message tens of kilobytes, and copying them would cost more than everything else.
        const size_t want = app.opt.mode == Mode::LOAD ? std::min<size_t>(size_t(len), 128) : size_t(len);
        std::string text(want, '\0');
        evbuffer_drain(in, hl);
        evbuffer_copyout(in, text.data(), want);
        // The drain covers the full length, not only the part copied; otherwise the next header
        // would be read from the middle of this payload.
        evbuffer_drain(in, len);
        // Counts text frames with their headers, including the "w" that ends a level, which onview
        // leaves out of the message count.
        if (app.measurefrom > 0 && t >= app.measurefrom && t < app.measureto) app.bytes += hl + len;
        onview(b, text, size_t(len), t);
        // The input buffer belonged to the bufferevent just freed, so another turn of the loop
        // would read freed memory.
        if (!b.bev) return;  // finished or failed inside
    }
}

// The counterpart of onjoinreply for the second connection: the same rules for incomplete and
// over-long replies, but on success the socket is kept and becomes the bot's session.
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
    if (r == Reply::REFUSED) {
        fail(b, F_UPGRADE, "WebSocket upgrade refused by " + where(app) + " for pid " + std::to_string(b.pid) +
                               " (" + why + "); check that the server speaks this game's protocol");
        return;
    }
    // Only the reply's head is removed, because the bytes behind it are already WebSocket frames.
    evbuffer_drain(bufferevent_get_input(b.bev), headlen);
    // This must come before the phase is set to PLAYING, or the handshake would stay counted and
    // hold up the launcher.
    leavehandshake(b);
    b.phase = Phase::PLAYING;
    app.playing++;
    app.everconnected++;
    // Idle bots stop here: they send no start, and their level times stay 0, which only play mode
    // looks at.
    if (app.opt.mode == Mode::PLAY || !app.opt.idle) {
        sendframes(b, "s");
        b.levelstart = nowsec();
        b.deadline = b.levelstart + app.opt.timeout;
    }
    onframes(b);  // the ping may have come with the reply
}

// The same callback serves both connections of a bot; the phase tells what the incoming bytes are.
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

// Handles the connect, the end of the stream and errors. During a handshake an end of stream goes
// to the reply parser, which turns an incomplete reply into a refusal with its reason; during play
// it fails the bot.
void onevent(bufferevent* bev, short what, void* ptr) {
    Bot& b = *static_cast<Bot*>(ptr);
    App& app = *b.app;
    if (what & BEV_EVENT_CONNECTED) {
        const std::string req = b.phase == Phase::JOINING ? joinrequest(app.opt.host, b.index)
                                                          : upgraderequest(app.opt.host, app.opt.port, b.pid, b.key);
        bufferevent_write(bev, req.data(), req.size());
        return;
    }
    if (what & BEV_EVENT_EOF) {
        if (b.phase == Phase::JOINING) return onjoinreply(b, true);
        if (b.phase == Phase::UPGRADING) return onupgradereply(b, true);
        return fail(b, F_CLOSED, "the server closed the connection (bot " + std::to_string(b.index) + ", after " +
                                     std::to_string(b.levelsdone) + " levels)");
    }
    // Read first, before another call can overwrite the socket error.
    const int err = EVUTIL_SOCKET_ERROR();
    if (b.phase == Phase::JOINING && app.everconnected == 0 && b.pid == 0) {
        return fail(b, F_CONNECT, "cannot connect to " + where(app) + ": " + evutil_socket_error_to_string(err) +
                                      "; is maze-server running there?");
    }
    fail(b, b.phase == Phase::PLAYING ? F_CLOSED : F_CONNECT,
         std::string("connection to ") + where(app) + " failed: " + evutil_socket_error_to_string(err));
}

// Takes one text message: "w" ends a level, anything else has to parse as a view. Load mode
// measures the message and steers clear of the exit; play mode records level times and feeds the
// solver. The bot may be finished or failed on return, with its socket gone.
void onview(Bot& b, std::string_view text, size_t len, double t) {
    App& app = *b.app;
    const bool levelend = text == "w";
    if (app.opt.mode == Mode::LOAD) {
        if (levelend) {
            // The random walk found the exit twice: start the next level rather than sit waiting.
            app.levelups++;
            // No key counts as held on the new level, and clearing lastmsg keeps the pause between
            // levels out of the gaps.
            b.held = 0;
            b.lastmsg = 0;
            // Capital letters release keys and small ones press them, so all four directions are
            // let go before the s starts the next level.
            sendframes(b, "UDLRs");
            return;
        }
        View v;
        if (!parseview(text, v)) return fail(b, F_PROTOCOL, "a malformed view message from " + where(app));
        // The middle cell of the view is the bot's own; loadtimer-style random presses in ontimer
        // read its open directions from here.
        b.owncell = v.cells[VIEW_CELLS / 2];
        if (t >= app.measurefrom && t < app.measureto && app.measurefrom > 0) {
            app.messages++;
            app.viewbytes += len;
            if (b.lastmsg > 0) {
                const double gap = t - b.lastmsg;
                // A gap of 0.01234 s times 10000 is 123.4 and goes into bucket 123; a gap of 12 s
                // would be 120000 and is counted in the last bucket, 99999. gapmax keeps the exact
                // value.
                app.gaps[std::min(GAP_BUCKETS - 1, size_t(gap * 10000))]++;
                app.gapcount++;
                app.gapmax = std::max(app.gapmax, gap);
            }
        }
        // Also set outside the window, so the first message inside it is measured against the last
        // one before it.
        b.lastmsg = t;
        // Keep out of the exit, so that every bot stays in the first room. The key is let go while the exit
        // is the next cell; the release arrives before the tick that would carry the bot in.
        if (b.held) {
            // Offsets from the middle cell to its neighbours: one row is VIEW_SIDE cells, and rows
            // further up have higher indexes.
            static const std::map<char, int> step{{'u', VIEW_SIDE}, {'d', -VIEW_SIDE}, {'r', 1}, {'l', -1}};
            if (v.cells[VIEW_CELLS / 2 + step.at(b.held)] & CELL_EXIT) {
                // The capital of the held letter releases the key: 'u' - 'a' + 'A' is 'U'.
                sendframes(b, std::string(1, char(b.held - 'a' + 'A')));
                b.held = 0;
            }
        }
        return;
    }

    if (levelend && b.awaitnext) {
        // The next level ended at once (spawned in its exit twice over): it did start.
        app.nextseen++;
        return finish(b);
    }
    if (levelend) {
        // levelsdone is still the index of the level just finished. It stays below the size of
        // leveltimes, because once the last requested level is done awaitnext catches the message
        // above.
        app.leveltimes[size_t(b.levelsdone)].push_back(t - b.levelstart);
        b.levelsdone++;
        // The solver forgets the finished maze; the letters it returns must reach the server
        // before the s that starts the next level.
        std::string out = solverreset(b.solver);
        if (b.levelsdone == CAMPAIGN_LEVELS) return finish(b);  // the server ends the campaign here
        // With --levels 3 the third "w" sets this and the s still goes out; the first view of
        // level 4 then finishes the bot. That wait falls under a new deadline like any level.
        if (b.levelsdone == app.opt.levels) b.awaitnext = true;
        out += 's';
        sendframes(b, out);
        b.levelstart = t;
        b.deadline = t + app.opt.timeout;
        return;
    }
    View v;
    if (!parseview(text, v)) return fail(b, F_PROTOCOL, "a malformed view message from " + where(app));
    // Checked after parsing, so a malformed first message of the next level fails the bot instead
    // of finishing it.
    if (b.awaitnext) {
        app.nextseen++;
        return finish(b);
    }
    sendframes(b, solverstep(b.solver, v));
}

// Redraws one status line in place: the carriage return and the escape sequence clear it first.
// The last call only clears it, so that the report starts on an empty line. Nothing is written
// when stderr is not a terminal.
void progress(App& app, bool last) {
    if (!app.tty) return;
    size_t levels = 0;
    for (const auto& l : app.leveltimes) levels += l.size();
    if (last) {
        std::fprintf(stderr, "\r\033[K");
        return;
    }
    std::fprintf(stderr, "\r\033[Kmaze-bot: %zu/%zu connected, %zu playing, %zu levels done, %zu finished, %zu failed",
                 app.everconnected, app.bots.size(), app.playing, levels, app.finished, app.failed);
    std::fflush(stderr);
}

// The periodic work of the run: launch the bots that are due, enforce deadlines, press and release
// random keys, then decide whether the run is over.
void ontimer(evutil_socket_t, short, void* ptr) {
    App& app = *static_cast<App*>(ptr);
    const double t = nowsec();
    // Drives the ramp. With 100 bots over 2 s, 26 are due after 0.5 s: 100 * 0.5 / 2 = 25, plus
    // one so that the first starts at once. Play mode and a ramp of 0 make all bots due
    // immediately, held back only by the limit on handshakes.
    const double elapsed = t - app.started;
    // Launch on the ramp's schedule, never more handshakes at once than the cap.
    const size_t due = app.opt.ramp > 0 && app.opt.mode == Mode::LOAD
                           ? std::min(app.bots.size(), size_t(double(app.bots.size()) * elapsed / app.opt.ramp) + 1)
                           : app.bots.size();
    while (app.launched < due && app.inflight < MAX_INFLIGHT) startbot(app.bots[app.launched++]);
    // A launch above may have failed at once and aborted the run, which leaves nothing to time or
    // measure.
    if (app.aborted) return;

    for (Bot& b : app.bots) {
        if ((b.phase == Phase::JOINING || b.phase == Phase::UPGRADING) && t > b.handshakedeadline) {
            fail(b, F_HANDSHAKE_TIMEOUT, "no answer from " + where(app) + " within " +
                                             std::to_string(int(HANDSHAKE_TIMEOUT_S)) + " s of connecting");
        } else if (b.phase == Phase::PLAYING && app.opt.mode == Mode::PLAY && t > b.deadline) {
            fail(b, F_LEVEL_TIMEOUT, "level " + std::to_string(b.levelsdone + 1) + " not finished within " +
                                         std::to_string(app.opt.timeout) + " s");
        } else if (b.phase == Phase::PLAYING && app.opt.mode == Mode::LOAD && !app.opt.idle && t >= b.nextkey &&
                   b.lastmsg > 0) {
            // Press a random open direction for a few hundred milliseconds, then let go.
            b.nextkey = t + 0.2 + double(app.rng() % 400) / 1000.0;
            // A held key is only released on this run, so presses and releases take turns, each
            // 200 to 599 ms after the last action.
            if (b.held) {
                sendframes(b, std::string(1, char(b.held - 'a' + 'A')));
                b.held = 0;
                continue;
            }
            static const struct { uint8_t bit; char key; } dirs[] = {
                {CELL_UP, 'u'}, {CELL_RIGHT, 'r'}, {CELL_DOWN, 'd'}, {CELL_LEFT, 'l'}};
            const auto& d = dirs[app.rng() % 4];
            // The direction is drawn from all four, open or not. A closed one means no press, and
            // the bot tries again after the delay already set.
            if (b.owncell & d.bit) {
                b.held = d.key;
                sendframes(b, std::string(1, d.key));
            }
        }
    }

    // In load mode a playing bot counts as settled too: it has come through its handshake, and
    // only bots not yet launched or still connecting are missing.
    const size_t settled = app.finished + app.failed + app.playing;
    if (app.opt.mode == Mode::PLAY) {
        if (app.finished + app.failed == app.bots.size()) event_base_loopbreak(app.eb);
    } else if (app.measurefrom == 0) {
        const bool allin = app.launched == app.bots.size() && settled == app.bots.size();
        // The fallback keeps a few slow bots from putting off the measurement for ever: with the
        // default ramp of 2 s it opens the window after 32 s at the latest timer run.
        if (allin || elapsed > app.opt.ramp + LOAD_SETTLE_MAX_S) {
            // A measurefrom of 0 means that the window has not been opened, so setting it here
            // also moves later timer runs on to the check for the end.
            app.measurefrom = t + (app.opt.idle ? 0 : 1);  // a second for the last bots' first messages
            app.measureto = app.measurefrom + app.opt.seconds;
        }
    } else if (t >= app.measureto) {
        event_base_loopbreak(app.eb);
    }
    if (t - app.lastprogress >= 0.5) {
        app.lastprogress = t;
        progress(app, false);
    }
}

// Finds the q-th of the sorted gaps by adding up buckets. With 5 gaps and q = 0.5 the rank is 2,
// and the bucket that brings the sum to 3 or more holds the median; bucket 123 gives 12.35 ms.
// Returning early without gaps also keeps gapcount - 1 from wrapping.
double percentile(const App& app, double q) {
    if (app.gapcount == 0) return 0;
    const uint64_t rank = uint64_t(q * double(app.gapcount - 1));
    uint64_t seen = 0;
    for (size_t i = 0; i < GAP_BUCKETS; i++) {
        seen += app.gaps[i];
        if (seen > rank) return double(i) / 10.0 + 0.05;  // the bucket's middle, in ms
    }
    return app.gapmax * 1000;
}

// Quotes a string for the JSON report: quotes and backslashes are escaped and control characters
// dropped.
std::string jsonstr(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        // The cast matters where char is signed: bytes of UTF-8 text would be negative and be
        // dropped as control characters.
        if (uint8_t(c) < 32) continue;
        out += c;
    }
    return out + "\"";
}

// Goes to stderr, so that with --json standard output holds nothing but the JSON object.
void reportfailures(const App& app) {
    static const char* const names[F_KINDS] = {"unreachable", "join refused", "upgrade refused", "handshake timeout",
                                               "closed", "protocol", "level timeout"};
    for (int k = 0; k < F_KINDS; k++) {
        if (app.failures[k] == 0) continue;
        std::fprintf(stderr, "maze-bot: %s: %s (%u of %zu bots)\n", names[k], app.firstfailure[k].c_str(),
                     app.failures[k], app.bots.size());
    }
}

std::string failuresjson(const App& app) {
    static const char* const keys[F_KINDS] = {"unreachable", "join_refused", "upgrade_refused", "handshake_timeout",
                                              "closed", "protocol", "level_timeout"};
    std::string out = "{";
    for (int k = 0; k < F_KINDS; k++) {
        if (app.failures[k] == 0) continue;
        // A size of 1 is the opening brace alone, so the comma is written only between entries.
        if (out.size() > 1) out += ",";
        out.append("\"").append(keys[k]).append("\":{\"bots\":").append(std::to_string(app.failures[k]));
        out.append(",\"first\":").append(jsonstr(app.firstfailure[k])).append("}");
    }
    return out + "}";
}

// Prints the result of a play run and returns the exit status. After an interruption the bots
// still under way are in neither count, so finished falls short of n and the run fails.
int reportplay(const App& app) {
    const size_t n = app.bots.size();
    const int k = app.opt.levels;
    // After the campaign's last level there is no next one for a bot to see, so the line about it
    // is left out.
    const bool nextexpected = k < CAMPAIGN_LEVELS;
    const bool ok = app.finished == n && app.failed == 0;
    if (app.opt.json) {
        std::string out = "{\"mode\":\"play\",\"bots\":" + std::to_string(n) + ",\"levels\":" + std::to_string(k) +
                          ",\"finished\":" + std::to_string(app.finished) + ",\"failed\":" +
                          std::to_string(app.failed) + ",\"next_level_seen\":" + std::to_string(app.nextseen) +
                          ",\"per_level\":[";
        for (int l = 0; l < k; l++) {
            const auto& times = app.leveltimes[size_t(l)];
            out += std::string(l ? "," : "") + "{\"level\":" + std::to_string(l + 1) + ",\"finished\":" +
                   std::to_string(times.size()) + ",\"seconds\":[";
            for (size_t i = 0; i < times.size(); i++) {
                char num[32];
                std::snprintf(num, sizeof num, "%s%.3f", i ? "," : "", times[i]);
                out += num;
            }
            out += "]}";
        }
        out += "],\"failures\":" + failuresjson(app) + ",\"ok\":" + (ok ? "true" : "false") + "}\n";
        std::fputs(out.c_str(), stdout);
    } else {
        std::printf("%-6s %10s %8s %8s %8s\n", "level", "finished", "min s", "median s", "max s");
        for (int l = 0; l < k; l++) {
            // A copy, since app is const and the sort must not disturb the recorded order.
            auto times = app.leveltimes[size_t(l)];
            std::sort(times.begin(), times.end());
            if (times.empty()) {
                std::printf("%-6d %6zu/%-3zu %8s %8s %8s\n", l + 1, size_t(0), n, "-", "-", "-");
            } else {
                // The median is the element at half the size, which for an even count is the upper
                // of the middle two: the third of four.
                std::printf("%-6d %6zu/%-3zu %8.1f %8.1f %8.1f\n", l + 1, times.size(), n, times.front(),
                            times[times.size() / 2], times.back());
            }
        }
        if (nextexpected) std::printf("level %d started and sending view messages: %zu/%zu bots\n", k + 1, app.nextseen, n);
        std::printf("%s: %zu of %zu bots finished %d level%s\n", ok ? "ok" : "FAILED", app.finished, n, k,
                    k == 1 ? "" : "s");
    }
    reportfailures(app);
    return ok ? 0 : 1;
}

// Turns the counts of the window into rates and returns success if at least one bot ever
// connected, even when others failed.
int reportload(const App& app) {
    // An interrupted run is divided by the time actually measured. If the window had not opened
    // yet, both limits are 0, secs becomes 0 and the rates are given as 0 instead of dividing by
    // it.
    const double end = app.interrupted ? std::min(nowsec(), app.measureto) : app.measureto;
    const double secs = end > app.measurefrom && app.measurefrom > 0 ? end - app.measurefrom : 0;
    const double mps = secs > 0 ? double(app.messages) / secs : 0;
    const double mbps = secs > 0 ? double(app.bytes) / secs / 1e6 : 0;
    const double msgbytes = app.messages > 0 ? double(app.viewbytes) / double(app.messages) : 0;
    const double p50 = percentile(app, 0.5), p99 = percentile(app, 0.99), mx = app.gapmax * 1000;
    if (app.opt.json) {
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "{\"mode\":\"load\",\"bots\":%zu,\"idle\":%s,\"connected\":%zu,\"failed\":%zu,\"seconds\":%.1f,"
                      "\"messages_per_s\":%.0f,\"mb_per_s\":%.2f,\"message_bytes\":%.0f,\"gap_ms\":{\"p50\":%.1f,\"p99\":%.1f,\"max\":%.1f},"
                      "\"levelups\":%llu,\"failures\":",
                      app.bots.size(), app.opt.idle ? "true" : "false", app.everconnected, app.failed, secs, mps,
                      mbps, msgbytes, p50, p99, mx, static_cast<unsigned long long>(app.levelups));
        // The failures are appended outside the fixed buffer, because their messages have no set
        // length.
        std::fputs((buf + failuresjson(app) + "}\n").c_str(), stdout);
    } else {
        std::printf("%6s %9s %7s %9s %7s %9s %9s %9s\n", "bots", "connected", "failed", "msgs/s", "MB/s", "gap p50",
                    "gap p99", "gap max");
        std::printf("%6zu %9zu %7zu %9.0f %7.2f %7.1fms %7.1fms %7.1fms\n", app.bots.size(), app.everconnected,
                    app.failed, mps, mbps, p50, p99, mx);
        if (app.levelups) std::printf("%llu level changes (bots that walked into the exit twice)\n",
                                      static_cast<unsigned long long>(app.levelups));
    }
    reportfailures(app);
    return app.everconnected > 0 ? 0 : 1;
}

// Ctrl-C or a kill: stop and report what was reached so far (the report then fails a play run).
void onsignal(evutil_socket_t, short, void* ptr) {
    // libevent calls this from the event loop and not from the signal handler itself, so ordinary
    // code may be used here.
    App& app = *static_cast<App*>(ptr);
    app.interrupted = true;
    event_base_loopbreak(app.eb);
}

// Each bot holds one socket at a time; the rest is the loop's own and stdio.
void raisefilelimit(size_t bots) {
    // 64 descriptors are added to the bots' sockets for everything else.
    const rlim_t need = rlim_t(bots + 64);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur >= need) return;
    rlimit want = lim;
    // The first attempt raises the soft limit as far as needed within the hard one; if the hard
    // limit is too low, the next line asks for both to be raised.
    want.rlim_cur = std::min(need, lim.rlim_max);
    if (lim.rlim_max < need) want.rlim_cur = want.rlim_max = need;  // allowed for root only
    if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
        // Raising the hard limit was refused, so the soft limit is taken up to it as the best that
        // can be had. For 10000 bots and a hard limit of 4096 that falls short of 10064, and the
        // check below ends the program.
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
}  // namespace

int main(int argc, char** argv) {
    App app;
    app.opt = parseargs(argc, argv);
    // Done before any socket is opened, so too low a limit ends the run with a clear message
    // rather than with failures partway through the ramp.
    raisefilelimit(app.opt.bots);

    addrinfo hints{};
    // Either IPv4 or IPv6 will do; the first address found is used for all connections.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(app.opt.port);
    if (const int rc = getaddrinfo(app.opt.host.c_str(), port.c_str(), &hints, &res); rc != 0 || !res) {
        std::fprintf(stderr, "maze-bot: cannot resolve host '%s': %s; check --host\n", app.opt.host.c_str(),
                     gai_strerror(rc));
        return 1;
    }
    // Copied into App because the result list is freed right after, while bots go on connecting to
    // the address.
    std::memcpy(&app.addr, res->ai_addr, res->ai_addrlen);
    app.addrlen = socklen_t(res->ai_addrlen);
    freeaddrinfo(res);

    app.eb = event_base_new();
    if (!app.eb) {
        std::fprintf(stderr, "maze-bot: cannot create the event loop\n");
        return 1;
    }
    app.tty = isatty(STDERR_FILENO);
    // Sized once before the first bot starts, as the callbacks keep pointers to the elements.
    app.bots.resize(app.opt.bots);
    for (uint32_t i = 0; i < app.opt.bots; i++) {
        app.bots[i].app = &app;
        app.bots[i].index = i;
    }
    app.leveltimes.resize(size_t(app.opt.levels));
    if (app.opt.mode == Mode::LOAD) app.gaps.assign(GAP_BUCKETS, 0);
    app.started = nowsec();

    event* timer = event_new(app.eb, -1, EV_PERSIST, ontimer, &app);
    // The interval goes into the microseconds field, 50000 for 0.05 s, so TIMER_S has to stay
    // below one second.
    const timeval tv{0, long(TIMER_S * 1e6)};
    event_add(timer, &tv);
    event* sigint = evsignal_new(app.eb, SIGINT, onsignal, &app);
    event* sigterm = evsignal_new(app.eb, SIGTERM, onsignal, &app);
    event_add(sigint, nullptr);
    event_add(sigterm, nullptr);
    // The first bots start now instead of one timer interval later. If that finds the server
    // unreachable, the loop is not entered at all.
    ontimer(-1, 0, &app);
    if (!app.aborted) event_base_dispatch(app.eb);
    progress(app, true);
    event_free(sigint);
    event_free(sigterm);
    if (app.interrupted) std::fprintf(stderr, "maze-bot: interrupted; the report shows what was reached\n");

    // The remaining sockets have to go before the event base they are attached to. closebot leaves
    // phases and counters alone, so the report below still shows the state at the end of the loop.
    for (Bot& b : app.bots) closebot(b);
    event_free(timer);
    event_base_free(app.eb);

    // When nothing could be reached there are no results to report, so the first connect error
    // stands in place of the table or the JSON.
    if (app.aborted) {
        std::fprintf(stderr, "maze-bot: %s\n", app.firstfailure[F_CONNECT].c_str());
        return 1;
    }
    return app.opt.mode == Mode::PLAY ? reportplay(app) : reportload(app);
}
