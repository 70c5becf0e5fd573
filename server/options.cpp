#include "options.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

const char* const USAGE =
    "usage: maze-server [--port P] [--data FILE] [--metrics [HOST:]PORT] [--world HOST:PORT[/NAME]]\n"
    "  --port P                 listen for players on port P, IPv4 and IPv6 (default 50200)\n"
    "  --data FILE              keep the campaign and the players in the SQLite database FILE\n"
    "  --metrics [HOST:]PORT    serve GET /metrics (Prometheus text format) there; HOST defaults to 127.0.0.1\n"
    "  --world HOST:PORT[/NAME] one world with every process on the Redis at HOST:PORT (NAME defaults to maze;\n"
    "                           the password, if it needs one, in the environment as MAZE_WORLD_PASSWORD,\n"
    "                           and the Redis user, if not the default one, as MAZE_WORLD_USER)\n"
    "  --help                   print this and exit\n";

namespace {

// A port is 1 to 65535 in plain decimal: no sign, no spaces, no leading zeros to hide a long number behind.
bool readport(std::string_view text, uint16_t* port) {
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
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find("]:");
        if (close == std::string_view::npos) return false;
        *host = text.substr(1, close - 1);
        *port = text.substr(close + 2);
        in6_addr a6{};
        return inet_pton(AF_INET6, std::string(*host).c_str(), &a6) == 1;
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
    return true;
}

// [HOST:]PORT, HOST a numeric IPv4 address or an IPv6 one in brackets ([::1]:9100).
bool readendpoint(std::string_view text, std::string* host, uint16_t* port) {
    std::string_view h = "127.0.0.1", p = text;
    if (!text.empty() && (text[0] == '[' || text.find(':') != std::string_view::npos)) {
        if (!splithostport(text, &h, &p)) return false;
        in_addr a4{};
        if (text[0] != '[' && !inet_pton(AF_INET, std::string(h).c_str(), &a4)) return false;
    }
    if (!readport(p, port)) return false;
    host->assign(h);
    return true;
}

// HOST:PORT[/NAME]: HOST a name, a numeric IPv4 address or an IPv6 one in brackets. NAME starts every key and
// channel of the world, so it is kept to letters, digits, '-' and '_'.
bool readworld(std::string_view text, Options* opts) {
    std::string_view name = "maze";
    if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
        name = text.substr(slash + 1);
        text = text.substr(0, slash);
        if (name.empty() || name.size() > 64) return false;
        for (char c : name) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return false;
        }
    }
    std::string_view host, port;
    if (!splithostport(text, &host, &port)) return false;
    if (text[0] != '[') {
        if (host.empty() || host.size() > 253) return false;
        for (char c : host) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
            if (!ok) return false;
        }
    }
    if (!readport(port, &opts->worldport)) return false;
    opts->worldhost.assign(host);
    opts->worldname.assign(name);
    return true;
}

}  // namespace

bool parseoptions(int argc, const char* const* argv, Options* opts, std::string* error) {
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            opts->help = true;
            continue;
        }
        if (arg != "--port" && arg != "--data" && arg != "--metrics" && arg != "--world") {
            *error = "unknown argument '" + std::string(arg) + "'";
            return false;
        }
        if (i + 1 >= argc) {
            *error = std::string(arg) + " needs a value";
            return false;
        }
        const std::string_view value = argv[++i];
        if (arg == "--port") {
            if (!readport(value, &opts->port)) {
                *error = "--port takes a number from 1 to 65535, not '" + std::string(value) + "'";
                return false;
            }
        } else if (arg == "--data") {
            if (value.empty()) {
                *error = "--data needs a file name";
                return false;
            }
            opts->data = value;
        } else if (arg == "--world") {
            if (!readworld(value, opts)) {
                *error = "--world takes HOST:PORT[/NAME] with a PORT from 1 to 65535 and a NAME of letters, digits, "
                         "'-' and '_', not '" + std::string(value) + "'";
                return false;
            }
        } else {
            if (!readendpoint(value, &opts->metricshost, &opts->metricsport)) {
                *error = "--metrics takes [HOST:]PORT with a numeric HOST and a PORT from 1 to 65535, not '" +
                         std::string(value) + "'";
                return false;
            }
        }
    }
    if (!opts->data.empty() && !opts->worldhost.empty()) {
        *error = "--data and --world do not go together: a player has one home, the data file of one process or the "
                 "world's Redis";
        return false;
    }
    return true;
}
