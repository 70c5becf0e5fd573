/*
 * Turns the command line into a checked Options value or ends the process, so a caller that gets a
 * value back needs no error path. parseargs reads the mode first, since it decides which options
 * are accepted, then walks the arguments once, passing numeric ones through number(), which checks
 * syntax and range together. Rules that tie options to each other, and the default bot count, wait
 * until the walk is over, so the order of the options does not matter to them.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "proto.h"

namespace {
// The defaults and limits in this text are written by hand: a change to the initial values in
// Options, to CAMPAIGN_LEVELS or to the bot counts chosen at the end of parseargs has to be
// repeated here.
const char* const USAGE =
    "usage: maze-bot play [--host H] [--port P] [--front H:P] [--rejoin] [--bots N | --pid PID] [--levels K]\n"
    "                     [--timeout S] [--json]\n"
    "       maze-bot load [--host H] [--port P] [--front H:P] [--rejoin] [--bots N] [--seconds T] [--ramp R]\n"
    "                     [--idle | --light] [--pids FILE] [--json]\n"
    "\n"
    "play   every bot joins, starts and solves the mazes of K levels (1 to 7) from its view messages,\n"
    "       each level within S seconds; exit status 0 only when every bot finished them all.\n"
    "       --pid: one bot plays that player, already joined, from its level on, instead of joining.\n"
    "load   bots start over R seconds, then press and release random keys for T seconds; reports the gaps\n"
    "       between view messages, messages and bytes per second. --idle: connect and upgrade but never\n"
    "       start (for memory per connection), holding the connections for T seconds. --light: start and\n"
    "       press nothing; frames are counted and timed from their headers, views are not read (so that one\n"
    "       process can load a server with ten thousand bots). --pids: bot i plays the i-th player of FILE\n"
    "       (one pid a line, already joined: wherever the server has it), instead of joining.\n"
    "--front   join and upgrade through the nginx front at H:P ([::1]:P for IPv6) with the page's requests,\n"
    "          /join?canijoinpls=N and /ws?pid=P&n=N; instead of --host and --port.\n"
    "--rejoin  a bot whose connection closes upgrades again with the same pid (a world resumes it at its level),\n"
    "          at once when the server closed it for a restart (1012), and joins again with the same N when the\n"
    "          pid is still refused after 5 s; a 503 is tried again after its Retry-After, with the same pid;\n"
    "          it goes on, retrying for up to a minute; play counts the levels\n"
    "          each bot completes across rejoins; --json adds each bot's pid and the levels it finished on it.\n"
    "defaults: --host 127.0.0.1 --port 50200 --bots 1 (load: 100) --levels 1 --timeout 1200 --seconds 20\n"
    "          --ramp 2\n";

// Callers count on this not returning: number(), the value lambda and parseargs have no return of
// their own after a call.
[[noreturn]] void usageerror(const std::string& msg) {
    std::fprintf(stderr, "maze-bot: %s\nTry 'maze-bot --help' for usage.\n", msg.c_str());
    std::exit(2);
}

// Parses the whole of text as one number from lo to hi, both included, or exits. opt only names
// the source in the error line, so it may be an option or a phrase such as "a line of" a file.
double number(const std::string& opt, const char* text, double lo, double hi, bool whole) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // errno catches overflow, end == text a missing number, *end trailing characters as in "20s".
    // The range test is negated so that "nan", which strtod accepts, fails it too. It stands
    // before the int64_t cast, which is undefined for a value that type cannot hold. With whole
    // set, 2.5 is refused because it differs from 2.
    if (errno || end == text || *end || !(v >= lo && v <= hi) || (whole && v != double(int64_t(v)))) {
        char range[96];
        if (whole) {
            std::snprintf(range, sizeof range, "a whole number from %.0f to %.0f", lo, hi);
        } else {
            std::snprintf(range, sizeof range, "a number from %g to %g", lo, hi);
        }
        usageerror(opt + " needs " + range + ", got '" + text + "'");
    }
    return v;
}
}  // namespace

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
    // Set by --host and --port alone. --front writes the same two fields but leaves this false, so
    // the clash shows after the loop whichever came first.
    bool direct = false;
    for (int i = 2; i < argc; i++) {
        const std::string a = argv[i];
        // Moves i past the value so that the loop does not read it as an option. Whatever follows
        // is taken, dashes included: "--ramp -1" reaches number() and gets the range error.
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
            direct = true;
        } else if (a == "--port") {
            o.port = uint16_t(number(a, value(), 1, 65535, true));
            direct = true;
        } else if (a == "--front") {
            o.front = value();
            if (!parsehostport(o.front, &o.host, &o.port)) {
                usageerror("--front needs HOST:PORT with a PORT from 1 to 65535 (IPv6: [ADDRESS]:PORT), got '" +
                           o.front + "'");
            }
        } else if (a == "--rejoin") {
            o.rejoin = true;
        } else if (a == "--bots") {
            // The lower bound of 1 keeps 0 free to mean "not given", which the default after the
            // loop relies on.
            o.bots = uint32_t(number(a, value(), 1, 100000, true));
        } else if (a == "--json") {
            o.json = true;
        } else if (play && a == "--pid") {
            // Here too 0 is left to mean that no pid was given. The mode tests in this chain send
            // an option of the other mode to the last branch: "play --idle" ends as an unknown
            // option for play.
            o.pid = uint32_t(number(a, value(), 1, 4294967295.0, true));
        } else if (play && a == "--levels") {
            o.levels = int(number(a, value(), 1, CAMPAIGN_LEVELS, true));
        } else if (play && a == "--timeout") {
            o.timeout = number(a, value(), 0.1, 86400, false);
        } else if (!play && a == "--seconds") {
            o.seconds = number(a, value(), 0.1, 86400, false);
        } else if (!play && a == "--ramp") {
            o.ramp = number(a, value(), 0, 3600, false);
        } else if (!play && a == "--idle") {
            o.idle = true;
        } else if (!play && a == "--light") {
            o.light = true;
        } else if (!play && a == "--pids") {
            const std::string file = value();
            // Cleared so that a failed open does not report an older error; EIO stands in when the
            // stream leaves errno at 0.
            errno = 0;
            std::ifstream in(file);
            if (!in) usageerror("--pids: cannot read '" + file + "': " + std::strerror(errno != 0 ? errno : EIO));
            std::string line;
            while (std::getline(in, line)) {
                if (line.empty()) continue;
                // A bad line ends the run instead of being skipped, since skipping it would shift
                // the later bots to other players.
                o.pids.push_back(uint32_t(number("a line of " + file, line.c_str(), 1, 4294967295.0, true)));
            }
            if (o.pids.empty()) usageerror("--pids: no pid in '" + file + "'");
        } else {
            usageerror("unknown option '" + a + "' for " + mode);
        }
    }
    // Two places to connect to would leave one of them unused without a word.
    if (direct && !o.front.empty()) usageerror("--front goes instead of --host and --port, not with them");
    if (o.pid != 0 && o.bots > 1) usageerror("--pid plays one player: it takes no --bots");
    if (o.idle && o.light) usageerror("--idle bots never start, --light ones do: give one of them");
    // A pid file sets the count when --bots is absent: 250 pids give 250 bots, cut at the same
    // 100000 that --bots allows.
    if (o.bots == 0) o.bots = play ? 1 : (o.pids.empty() ? 100 : uint32_t(std::min<size_t>(o.pids.size(), 100000)));
    // Fewer bots than pids is fine, but each bot needs an entry of its own: 300 bots with 250 pids
    // is refused.
    if (!o.pids.empty() && o.bots > o.pids.size()) {
        usageerror("--bots " + std::to_string(o.bots) + " needs as many pids, but the file has " +
                   std::to_string(o.pids.size()));
    }
    return o;
}
