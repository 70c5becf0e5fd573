/*
 * Turns the environment and the command line into one Options, or into a one-line error.
 * parseoptions feeds both sources through setoption, which picks a reader by the option's name;
 * the readers work on string views and write their results only once the text has passed. Because
 * the environment goes first, a later value for the same option replaces an earlier one. Rules
 * that join several options are checked at the end, when both sources have been read, so the order
 * in which options are given does not matter to them.
 */
#include "options.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

// The defaults and limits are written out as text here, so a change to a constant such as
// DRAIN_DEFAULT_S has to be repeated by hand.
const char* const USAGE =
    "usage: maze-server [--port P] [--data FILE] [--metrics [HOST:]PORT]\n"
    "                   [--world HOST:PORT[/NAME] | --world sentinel://HOST:PORT[,HOST:PORT...]/MASTER[/NAME]]\n"
    "                   [--world-replicas N] [--drain S] [--keepalive S] [--quiet] [--version]\n"
    "  --port P                 listen for players on port P, IPv4 and IPv6 (default 50200)\n"
    "  --data FILE              keep the campaign and the players in the SQLite database FILE\n"
    "  --metrics [HOST:]PORT    serve GET /metrics (Prometheus text format) there; HOST defaults to 127.0.0.1\n"
    "  --world HOST:PORT[/NAME] one world with every process on the Redis at HOST:PORT (NAME defaults to maze;\n"
    "                           the password, if it needs one, in the environment as MAZE_WORLD_PASSWORD,\n"
    "                           and the Redis user, if not the default one, as MAZE_WORLD_USER)\n"
    "  --world sentinel://HOST:PORT[,HOST:PORT...]/MASTER[/NAME]\n"
    "                           the same on whichever Redis the sentinels name as MASTER's master, followed\n"
    "                           through failovers (their password, if any, in MAZE_WORLD_SENTINEL_PASSWORD)\n"
    "  --world-replicas N       answer a join, and count a level change as stored, only once N replicas of the\n"
    "                           world's Redis have it (default 0, and 1 with sentinel://)\n"
    "  --drain S                with --world: on SIGTERM or SIGINT, wait at most S seconds (default 10) for what is\n"
    "                           in flight to be stored in the world, then hand the players over and exit\n"
    "  --keepalive S            ping a WebSocket that has carried no frame for S seconds (default 30; 0: never)\n"
    "  --quiet                  leave the lines of single connections and frames out of the log\n"
    "  --version                print the version and the commit, and exit\n"
    "  --help                   print this and exit\n"
    "Every option but --help and --version can come from the environment instead, named in upper case after\n"
    "MAZE_ with '_' for '-': MAZE_PORT, MAZE_DATA, MAZE_METRICS, MAZE_WORLD, MAZE_WORLD_REPLICAS, MAZE_DRAIN,\n"
    "MAZE_KEEPALIVE, and MAZE_QUIET=1. An empty value counts as unset; the command line wins over the environment.\n";

namespace {

constexpr std::string_view SENTINEL_SCHEME = "sentinel://";

// A port is 1 to 65535 in plain decimal: no sign, no spaces, no leading zeros to hide a long number behind.
bool readport(std::string_view text, uint16_t* port) {
    // Five digits at most keep v below 100000, so it cannot overflow; "65536" gets through here
    // and is refused by the range check. "0" already falls to the leading-zero rule.
    if (text.empty() || text.size() > 5 || text[0] == '0') return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v < 1 || v > 65535) return false;
    *port = uint16_t(v);
    return true;
}

// HOST:PORT, HOST an IPv6 address in brackets or whatever comes before the last colon.
bool splithostport(std::string_view text, std::string_view* host, std::string_view* port) {
    // For "[::1]:9100" close is 4, so the host is "::1" and the port "9100". The brackets are
    // needed to tell the address's colons from the one before the port.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string_view::npos) return false;
        *host = text.substr(1, close - 1);
        *port = text.substr(close + 2);
        // Only the verdict of inet_pton counts; the parsed address is thrown away and the host is
        // kept as text.
        in6_addr a6{};
        return inet_pton(AF_INET6, std::string(*host).c_str(), &a6) == 1;
    }
    // The host is not checked in this branch, so callers must do it. "::1:9100" splits into "::1"
    // and "9100" here, and both callers then refuse that host.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
    return true;
}

// [HOST:]PORT, HOST a numeric IPv4 address or an IPv6 one in brackets ([::1]:9100).
bool readendpoint(std::string_view text, std::string* host, uint16_t* port) {
    // A bare port keeps the loopback address, so metrics are reachable from other hosts only when
    // a HOST is named.
    std::string_view h = "127.0.0.1", p = text;
    if (!text.empty() && (text[0] == '[' || text.find(':') != std::string_view::npos)) {
        if (!splithostport(text, &h, &p)) return false;
        in_addr a4{};
        if (text[0] != '[' && !inet_pton(AF_INET, std::string(h).c_str(), &a4)) return false;
    }
    // The port is written only if it is valid, and the host right after it, so a refused value
    // leaves both as they were.
    if (!readport(p, port)) return false;
    host->assign(h);
    return true;
}

// A name of letters, digits, '-' and '_' (and '.' when dots is set), 1 to 64 of them.
bool readname(std::string_view name, bool dots) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || (dots && c == '.');
        if (!ok) return false;
    }
    return true;
}

// HOST:PORT, HOST a name, a numeric IPv4 address or an IPv6 one in brackets.
bool readserver(std::string_view text, std::string* host, uint16_t* port) {
    std::string_view h, p;
    if (!splithostport(text, &h, &p)) return false;
    // A split that succeeded means that text is not empty, so text[0] exists. A bracketed host has
    // been checked as IPv6 by splithostport already.
    if (text[0] != '[') {
        if (h.empty() || h.size() > 253) return false;
        for (char c : h) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
            if (!ok) return false;
        }
    }
    if (!readport(p, port)) return false;
    host->assign(h);
    return true;
}

// HOST:PORT[/NAME]. NAME starts every key and channel of the world, so it is kept to letters, digits, '-'
// and '_'.
bool readworld(std::string_view text, Options* opts) {
    std::string_view name = "maze";
    // The first slash ends the address. "h:1/" is refused for its empty name and "h:1/a/b" because
    // readname allows no slash.
    if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
        name = text.substr(slash + 1);
        text = text.substr(0, slash);
        if (!readname(name, false)) return false;
    }
    if (!readserver(text, &opts->worldhost, &opts->worldport)) return false;
    // An earlier --world, say from MAZE_WORLD, may have named sentinels. They are cleared so that
    // only one form is set; readsentinels clears the host and port in turn.
    opts->worldsentinels.clear();
    opts->worldmaster.clear();
    opts->worldname.assign(name);
    return true;
}

// Whole seconds, 1 to DRAIN_MAX_S (0 too when zero is set), in plain decimal.
bool readseconds(std::string_view text, int* seconds, bool zero = false) {
    // Zero needs a case of its own because the check below refuses a leading '0'; "00" stays
    // refused.
    if (zero && text == "0") {
        *seconds = 0;
        return true;
    }
    if (text.empty() || text.size() > 4 || text[0] == '0') return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > DRAIN_MAX_S) return false;
    *seconds = v;
    return true;
}

// HOST:PORT[,HOST:PORT...]/MASTER[/NAME], after "sentinel://". MASTER is the name the sentinels monitor the
// master under (dots allowed, as operators use them there).
bool readsentinels(std::string_view text, Options* opts) {
    // "a:1,b:2/m/w" gives the list "a:1,b:2", the master "m" and the name "w". Without the second
    // slash the name stays "maze".
    const size_t slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view list = text.substr(0, slash);
    std::string_view master = text.substr(slash + 1), name = "maze";
    if (const size_t slash2 = master.find('/'); slash2 != std::string_view::npos) {
        name = master.substr(slash2 + 1);
        master = master.substr(0, slash2);
        if (!readname(name, false)) return false;
    }
    if (!readname(master, true)) return false;
    // Collected apart from opts, so that a bad entry late in the list leaves the earlier setting
    // whole.
    std::vector<Options::Endpoint> sentinels;
    while (true) {
        const size_t comma = list.find(',');
        Options::Endpoint e;
        // The count is checked before another entry is read. For the last entry comma is npos and
        // substr takes the rest; a trailing comma leaves an empty entry, which readserver refuses.
        if (sentinels.size() == MAX_SENTINELS || !readserver(list.substr(0, comma), &e.host, &e.port)) return false;
        sentinels.push_back(std::move(e));
        if (comma == std::string_view::npos) break;
        list = list.substr(comma + 1);
    }
    opts->worldhost.clear();
    opts->worldport = 0;
    opts->worldsentinels = std::move(sentinels);
    opts->worldmaster.assign(master);
    opts->worldname.assign(name);
    return true;
}

// The options that take a value, and the name each has in the environment.
struct Named {
    std::string_view arg;
    const char* env;
};
// An option added here needs its own branch in setoption, or its value is read as that of
// --metrics by the final else. --quiet, --help and --version take no value and are handled in
// parseoptions.
constexpr Named VALUED[] = {{"--port", "MAZE_PORT"},     {"--data", "MAZE_DATA"},
                            {"--metrics", "MAZE_METRICS"}, {"--world", "MAZE_WORLD"},
                            {"--world-replicas", "MAZE_WORLD_REPLICAS"}, {"--drain", "MAZE_DRAIN"},
                            {"--keepalive", "MAZE_KEEPALIVE"}};

// One option and its value; `label` is how the error names it (the argument, or the environment's name).
bool setoption(std::string_view arg, std::string_view label, std::string_view value, Options* opts, bool* drain,
               std::string* error) {
    const std::string l(label), v(value);
    if (arg == "--port") {
        if (!readport(value, &opts->port)) {
            *error = l + " takes a number from 1 to 65535, not '" + v + "'";
            return false;
        }
    } else if (arg == "--data") {
        if (value.empty()) {
            *error = l + " needs a file name";
            return false;
        }
        opts->data = value;
    } else if (arg == "--drain") {
        if (!readseconds(value, &opts->drainseconds)) {
            *error = l + " takes a number of seconds from 1 to " + std::to_string(DRAIN_MAX_S) + ", not '" + v + "'";
            return false;
        }
        *drain = true;
    } else if (arg == "--keepalive") {
        if (!readseconds(value, &opts->keepaliveseconds, true)) {
            *error = l + " takes a number of seconds from 0 (never) to " + std::to_string(DRAIN_MAX_S) + ", not '" +
                     v + "'";
            return false;
        }
    } else if (arg == "--world" && value.starts_with(SENTINEL_SCHEME)) {
        if (!readsentinels(value.substr(SENTINEL_SCHEME.size()), opts)) {
            *error = l + " takes sentinel://HOST:PORT[,HOST:PORT...]/MASTER[/NAME] with at most 16 sentinels, "
                         "PORTs from 1 to 65535, a MASTER of letters, digits, '-', '_' and '.' and a NAME of letters, "
                         "digits, '-' and '_', not '" + v + "'";
            return false;
        }
    } else if (arg == "--world-replicas") {
        int n = 0;
        // One or two digits without a leading zero: "0" and "16" pass, "07" does not.
        bool ok = !value.empty() && value.size() <= 2 && (value.size() == 1 || value[0] != '0');
        for (char c : value) {
            ok = ok && c >= '0' && c <= '9';
            n = n * 10 + (c - '0');
        }
        if (!ok || n > MAX_REPLICAS) {
            *error = l + " takes a number from 0 to 16, not '" + v + "'";
            return false;
        }
        opts->worldreplicas = n;
        // Remembered so that an explicit 0 is not raised to 1 when sentinels are used.
        opts->worldreplicasgiven = true;
    } else if (arg == "--world") {
        if (!readworld(value, opts)) {
            *error = l + " takes HOST:PORT[/NAME] with a PORT from 1 to 65535 and a NAME of letters, digits, "
                         "'-' and '_', not '" + v + "'";
            return false;
        }
    } else {
        // Only --metrics is left here, since callers pass names from VALUED alone.
        if (!readendpoint(value, &opts->metricshost, &opts->metricsport)) {
            *error = l + " takes [HOST:]PORT with a numeric HOST and a PORT from 1 to 65535, not '" + v + "'";
            return false;
        }
    }
    return true;
}

// Null means that the argument is not an option with a value.
const Named* valued(std::string_view arg) {
    for (const Named& n : VALUED)
        if (n.arg == arg) return &n;
    return nullptr;
}

}  // namespace

bool parseoptions(int argc, const char* const* argv, Options* opts, std::string* error) {
    // The nullptr becomes an empty Environment, which the other overload skips.
    return parseoptions(argc, argv, nullptr, opts, error);
}

// On false opts may be partly filled, as options read before the bad one have already been stored.
bool parseoptions(int argc, const char* const* argv, const Environment& env, Options* opts, std::string* error) {
    // Set once --drain is given from either source; drainseconds alone cannot tell a given value
    // from the default.
    bool drain = false;
    // The environment first, so that the command line, read after it, wins.
    if (env) {
        for (const Named& n : VALUED) {
            const char* value = env(n.env);
            if (value == nullptr || *value == 0) continue;
            // The option's own name picks the branch, while the environment's name goes into the
            // error, so the message points to where the bad value was set.
            if (!setoption(n.arg, n.env, value, opts, &drain, error)) return false;
        }
        if (const char* quiet = env("MAZE_QUIET"); quiet != nullptr && *quiet != 0) {
            const std::string_view q = quiet;
            if (q != "0" && q != "1") {
                *error = "MAZE_QUIET takes 1 or 0, not '" + std::string(q) + "'";
                return false;
            }
            opts->quiet = q == "1";
        }
    }
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        // Parsing goes on after --help and --version, so a bad argument beside them still returns
        // false.
        if (arg == "--help" || arg == "-h") {
            opts->help = true;
            continue;
        }
        if (arg == "--version") {
            opts->version = true;
            continue;
        }
        if (arg == "--quiet") {
            opts->quiet = true;
            continue;
        }
        if (valued(arg) == nullptr) {
            *error = "unknown argument '" + std::string(arg) + "'";
            return false;
        }
        if (i + 1 >= argc) {
            *error = std::string(arg) + " needs a value";
            return false;
        }
        // The next argument is the value whatever it looks like: "--data --quiet" names a file
        // "--quiet". The increment keeps the loop from reading it as an option.
        if (!setoption(arg, arg, argv[++i], opts, &drain, error)) return false;
    }
    // This must come after both sources, when it is settled whether sentinels are in use, and
    // before the next check, which reads the count.
    if (!opts->worldreplicasgiven && !opts->worldsentinels.empty()) opts->worldreplicas = 1;
    if (opts->worldreplicas > 0 && !worldgiven(*opts)) {
        *error = "--world-replicas needs --world: it counts the replicas of the world's Redis";
        return false;
    }
    // The two clash even when one comes from the environment and the other from the command line.
    if (!opts->data.empty() && worldgiven(*opts)) {
        *error = "--data and --world do not go together: a player has one home, the data file of one process or the "
                 "world's Redis";
        return false;
    }
    if (drain && !worldgiven(*opts)) {
        *error = "--drain goes with --world: alone, or with --data, a stop does not wait";
        return false;
    }
    return true;
}
