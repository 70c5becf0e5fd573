// The command line: the two modes and their options, checked before anything else runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int CAMPAIGN_LEVELS = 7;  // the server ends the connection after the last one

enum class Mode { PLAY, LOAD };

struct Options {
    Mode mode = Mode::PLAY;
    std::string host = "127.0.0.1";
    uint16_t port = 50200;
    uint32_t bots = 0;
    int levels = 1;
    // A level's bound. The largest maze (40 by 40) took a bot 389 to 639 s in five runs, most of it exploring
    // the first lap at the players' speed, so the bound is about twice the slowest.
    double timeout = 1200;
    double seconds = 20;
    double ramp = 2;
    bool idle = false;
    bool json = false;
    std::string front;    // HOST:PORT as given; host and port then hold its parts. Empty: straight to the server
    bool rejoin = false;
    uint32_t pid = 0;     // play: resume this player, already joined, instead of joining a new one
    bool light = false;   // load: start, press nothing, count and time frames without reading views
    std::vector<uint32_t> pids;  // load --pids: bot i upgrades as pids[i], already joined, instead of joining
};

// Does not return on --help (usage on standard output, status 0) nor on a bad argument (one error line and
// a usage hint on standard error, status 2).
Options parseargs(int argc, char** argv);
