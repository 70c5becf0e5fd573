#include "load.h"

#include <algorithm>
#include <map>
#include <string>

#include "proto.h"
#include "session.h"
#include "cell.h"

void loadstart(Bot& b) {
    // After a rejoin: the outage is no gap between messages (the report gives rejoins and the longest
    // outage apart), and no key is held on the new connection.
    b.lastmsg = 0;
    b.held = 0;
    if (!b.app->opt.idle) sendframes(b, "s");
}

bool countview(Bot& b, size_t len, double t) {
    App& app = *b.app;
    const bool counted = t >= app.measurefrom && t < app.measureto && app.measurefrom > 0;
    if (counted) {
        app.messages++;
        app.viewbytes += len;
        if (b.lastmsg > 0) {
            const double gap = t - b.lastmsg;
            app.gaps[std::min(GAP_BUCKETS - 1, size_t(gap * 10000))]++;
            app.gapcount++;
            app.gapmax = std::max(app.gapmax, gap);
        }
    }
    b.lastmsg = t;
    return counted;
}

void loadview(Bot& b, std::string_view text, size_t len, double t) {
    App& app = *b.app;
    if (text == "w") {
        // The random walk found the exit twice: start the next level rather than sit waiting.
        app.levelups++;
        b.pidlevels++;
        b.held = 0;
        b.lastmsg = 0;
        sendframes(b, "UDLRs");
        return;
    }
    View v;
    if (!parseview(text, v)) return fail(b, F_PROTOCOL, "a malformed view message from " + where(app));
    b.owncell = v.cells[VIEW_CELLS / 2];
    countview(b, len, t);
    // Keep out of the exit, so that every bot stays in the first room. The key is let go while the exit
    // is the next cell; the release arrives before the tick that would carry the bot in.
    if (b.held) {
        static const std::map<char, int> step{{'u', VIEW_SIDE}, {'d', -VIEW_SIDE}, {'r', 1}, {'l', -1}};
        if (v.cells[VIEW_CELLS / 2 + step.at(b.held)] & CELL_EXIT) {
            sendframes(b, std::string(1, char(b.held - 'a' + 'A')));
            b.held = 0;
        }
    }
}

void loadtimer(Bot& b, double t) {
    App& app = *b.app;
    // No key before the first view message: the bot would not know which directions are open.
    if (app.opt.idle || app.opt.light || t < b.nextkey || !(b.lastmsg > 0)) return;
    // Press a random open direction for a few hundred milliseconds, then let go.
    b.nextkey = t + 0.2 + double(app.rng() % 400) / 1000.0;
    if (b.held) {
        sendframes(b, std::string(1, char(b.held - 'a' + 'A')));
        b.held = 0;
        return;
    }
    static const struct { uint8_t bit; char key; } dirs[] = {
        {CELL_UP, 'u'}, {CELL_RIGHT, 'r'}, {CELL_DOWN, 'd'}, {CELL_LEFT, 'l'}};
    const auto& d = dirs[app.rng() % 4];
    if (b.owncell & d.bit) {
        b.held = d.key;
        sendframes(b, std::string(1, d.key));
    }
}

bool loadover(App& app, double t, double elapsed) {
    if (app.measurefrom == 0) {
        const size_t settled = app.finished + app.failed + app.playing;
        const bool allin = app.launched == app.bots.size() && settled == app.bots.size();
        if (allin || elapsed > app.opt.ramp + LOAD_SETTLE_MAX_S) {
            app.measurefrom = t + (app.opt.idle ? 0 : 1);  // a second for the last bots' first messages
            app.measureto = app.measurefrom + app.opt.seconds;
        }
        return false;
    }
    return t >= app.measureto;
}
