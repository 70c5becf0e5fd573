#include "play.h"

#include <cstdio>

#include <string>

#include "proto.h"
#include "session.h"
#include "solver.h"

void playstart(Bot& b) {
    // After a rejoin the new session starts at the campaign's first level, or, resumed by a world, at the
    // level it had: either way a maze the map has not seen on this connection; a key held in the lost
    // session means nothing on the new one.
    solverreset(b.solver);
    b.sessionlevels = 0;
    sendframes(b, "s");
    b.levelstart = nowsec();
    b.deadline = b.levelstart + b.app->opt.timeout;
}

void playview(Bot& b, std::string_view text, double t) {
    App& app = *b.app;
    const bool levelend = text == "w";
    b.wonat = levelend ? t : 0;
    if (levelend) b.pidlevels++;
    if (levelend && b.awaitnext) {
        // The next level ended at once (spawned in its exit twice over): it did start.
        app.nextseen++;
        return finish(b);
    }
    if (levelend) {
        app.leveltimes[size_t(b.levelsdone)].push_back(t - b.levelstart);
        b.levelsdone++;
        b.sessionlevels++;
        std::string out = solverreset(b.solver);
        if (b.sessionlevels == CAMPAIGN_LEVELS) return finish(b);  // the server ends the campaign here
        if (b.levelsdone == app.opt.levels) b.awaitnext = true;
        out += 's';
        sendframes(b, out);
        b.levelstart = t;
        b.deadline = t + app.opt.timeout;
        return;
    }
    View v;
    if (!parseview(text, v)) return fail(b, F_PROTOCOL, "a malformed view message from " + where(app));
    if (b.awaitnext) {
        app.nextseen++;
        return finish(b);
    }
    sendframes(b, solverstep(b.solver, v));
}

bool playended(Bot& b, double t) {
    if (!b.awaitnext || b.wonat <= 0 || t - b.wonat > CAMPAIGN_END_S) return false;
    b.app->nextseen++;  // the campaign over is as far as the player can go: nothing was to start after it
    finish(b);
    return true;
}

void playtimer(Bot& b, double t) {
    if (t > b.deadline) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%g", b.app->opt.timeout);  // 60, 0.5: as the option was given
        fail(b, F_LEVEL_TIMEOUT, "level " + std::to_string(b.levelsdone + 1) + " not finished within " + secs + " s");
    }
}

bool playover(const App& app) { return app.finished + app.failed == app.bots.size(); }
