// maze-bot: bots that play the campaign (play) or load a server with random key presses (load). One thread,
// one libevent loop, any number of bots. This file wires the parts: options.cpp reads the command line,
// session.cpp connects the bots and speaks the protocol, play.cpp and load.cpp are the two modes, report.cpp
// prints the results.
#include <event2/event.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "app.h"
#include "load.h"
#include "options.h"
#include "play.h"
#include "report.h"
#include "session.h"

namespace {
void ontimer(evutil_socket_t, short, void* ptr) {
    App& app = *static_cast<App*>(ptr);
    const double t = nowsec();
    const double elapsed = t - app.started;
    const bool play = app.opt.mode == Mode::PLAY;
    // Launch on the ramp's schedule, never more handshakes at once than the cap.
    const size_t due = app.opt.ramp > 0 && !play
                           ? std::min(app.bots.size(), size_t(double(app.bots.size()) * elapsed / app.opt.ramp) + 1)
                           : app.bots.size();
    while (app.launched < due && app.inflight < MAX_INFLIGHT) startbot(app.bots[app.launched++]);
    if (app.aborted) return;

    for (Bot& b : app.bots) {
        if (b.phase == Phase::WAITING && b.retryat > 0 && t >= b.retryat && app.inflight < MAX_INFLIGHT) {
            startbot(b);  // --rejoin: its wait after a lost session is over
        } else if (b.phase == Phase::JOINING || b.phase == Phase::UPGRADING) {
            checkhandshake(b, t);
        } else if (b.phase == Phase::PLAYING) {
            if (play) {
                playtimer(b, t);
            } else {
                loadtimer(b, t);
            }
        }
    }

    if (play ? playover(app) : loadover(app, t, elapsed)) event_base_loopbreak(app.eb);
    if (t - app.lastprogress >= 0.5) {
        app.lastprogress = t;
        progress(app, false);
    }
}

// Ctrl-C or a kill: stop and report what was reached so far (the report then fails a play run).
void onsignal(evutil_socket_t, short, void* ptr) {
    App& app = *static_cast<App*>(ptr);
    app.interrupted = true;
    event_base_loopbreak(app.eb);
}
}  // namespace

int main(int argc, char** argv) {
    App app;
    app.opt = parseargs(argc, argv);
    raisefilelimit(app.opt.bots);
    if (!resolveserver(app)) return 1;

    app.eb = event_base_new();
    if (!app.eb) {
        std::fprintf(stderr, "maze-bot: cannot create the event loop\n");
        return 1;
    }
    app.tty = isatty(STDERR_FILENO);
    app.bots.resize(app.opt.bots);
    for (uint32_t i = 0; i < app.opt.bots; i++) {
        app.bots[i].app = &app;
        app.bots[i].index = i;
    }
    app.leveltimes.resize(size_t(app.opt.levels));
    if (app.opt.mode == Mode::LOAD) app.gaps.assign(GAP_BUCKETS, 0);
    app.started = nowsec();

    event* timer = event_new(app.eb, -1, EV_PERSIST, ontimer, &app);
    const timeval tv{0, long(TIMER_S * 1e6)};
    event_add(timer, &tv);
    event* sigint = evsignal_new(app.eb, SIGINT, onsignal, &app);
    event* sigterm = evsignal_new(app.eb, SIGTERM, onsignal, &app);
    event_add(sigint, nullptr);
    event_add(sigterm, nullptr);
    ontimer(-1, 0, &app);
    if (!app.aborted) event_base_dispatch(app.eb);
    progress(app, true);
    event_free(sigint);
    event_free(sigterm);
    if (app.interrupted) std::fprintf(stderr, "maze-bot: interrupted; the report shows what was reached\n");

    for (Bot& b : app.bots) closebot(b);
    event_free(timer);
    event_base_free(app.eb);

    if (app.aborted) {
        std::fprintf(stderr, "maze-bot: %s\n", app.firstfailure[F_CONNECT].c_str());
        return 1;
    }
    return app.opt.mode == Mode::PLAY ? reportplay(app) : reportload(app);
}
