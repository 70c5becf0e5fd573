// maze-floor: what sending the game's traffic costs at the least. A bare server for the load benchmark, not a
// game: it speaks the same join and upgrade as maze-server, so maze-bot load can drive it, and then writes one
// pre-built text frame of a fixed size to every started client every tick, with one write() each, and answers
// the stats request with its count of upgrades. It builds
// nothing, keeps no game and uses no library loop: raw epoll, a timerfd and the kernel's TCP path. The load
// benchmark gives the server's CPU as a multiple of this one's under the same load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "greeting.h"
#include "state.h"
#include "wscodec.h"

namespace {

const char* const USAGE =
    "usage: maze-floor --size BYTES [--port P]\n"
    "  writes a text frame with a BYTES-byte view message (69 or more) to every started client every tick\n"
    "  defaults: --port 50400\n";

[[noreturn]] void usageerror(const std::string& msg) {
    std::fprintf(stderr, "maze-floor: %s\nTry 'maze-floor --help' for usage.\n", msg.c_str());
    std::exit(2);
}

long wholenumber(const std::string& opt, const char* text, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi) {
        usageerror(opt + " needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                   ", got '" + text + "'");
    }
    return v;
}

constexpr size_t WINDOW = 49;
constexpr size_t RECORD_MIN = 14, RECORD_MAX = 36;  // what record() can make
constexpr size_t OWN_MIN = 20;                      // an own record's coordinates have four digits
constexpr size_t READ_CAP = 8192;                   // a greeting or a burst of key frames fits easily

// A record of exactly n characters (RECORD_MIN to RECORD_MAX): "x,y,vx,vy,idhigh,idlow,flags;", its fields
// widened in that order from one digit each. Own records (n >= OWN_MIN) get four-digit coordinates in the
// centre cell, which is all the bot reads of them.
std::string record(size_t n) {
    static const char* const widest[7] = {"3500", "3500", "2500000", "2500000", "100", "100", "0"};
    size_t extra = n - RECORD_MIN;
    std::string out;
    for (const char* field : widest) {
        const size_t grow = std::min(extra, std::strlen(field) - 1);
        out.append(field, 1 + grow);
        out += ',';
        extra -= grow;
    }
    out.back() = ';';
    return out;
}

// A view message of exactly n bytes that the bot reads as one: a window of open cells, an own record in the
// centre cell and neighbour records up to the size.
std::string viewmessage(size_t n) {
    std::string text(WINDOW, char(32 + 15));  // every passage open, no exit: bots keep pressing keys
    size_t rest = n - WINDOW;
    if (rest <= RECORD_MAX) return text + record(rest);
    text += record(OWN_MIN);
    rest -= OWN_MIN;
    while (rest > RECORD_MAX) {
        text += record(OWN_MIN);
        rest -= OWN_MIN;
    }
    return text + record(rest);  // RECORD_MAX - OWN_MIN + 1 or more: within range
}

struct Client {
    std::string in;       // a greeting or a frame cut by the transport, until the rest comes
    bool ws = false;      // upgraded
    bool started = false; // sent "s": gets a frame every tick
    size_t unsent = 0;    // bytes of the last frame the kernel did not take; written before a new frame
};

struct Floor {
    int ep = -1, listener = -1, timer = -1, signals = -1;
    std::string frame;
    std::unordered_map<int, Client> clients;
    std::vector<int> started;  // descriptors, for the tick; compacted when one goes
    uint32_t nextpid = 1;
    uint32_t nvisitors = 0;    // upgrades, for the stats request
    uint64_t partial = 0;      // writes the kernel took only in part: the client fell behind
};

void drop(Floor& fl, int fd) {
    auto it = fl.clients.find(fd);
    if (it != fl.clients.end() && it->second.started) {
        for (int& s : fl.started)
            if (s == fd) {
                s = fl.started.back();
                fl.started.pop_back();
                break;
            }
    }
    fl.clients.erase(fd);
    close(fd);  // also leaves the epoll set
}

void sendall(int fd, const std::string& bytes) {
    // Replies are small and the socket is fresh: the kernel takes them whole.
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// The first message of a connection, judged as the game server judges it.
bool greet(Floor& fl, int fd, Client& c) {
    const char* text = c.in.c_str();
    switch (classify(text, c.in.size())) {
    case Greeting::Join:
        sendall(fd, httpreply("Hello, " + std::to_string(fl.nextpid++)));
        return false;  // the join connection ends with its reply
    case Greeting::Upgrade: {
        if (!std::strstr(text, "pid=")) return true;  // the rest may still come
        std::string key;
        if (!handshakekey(text, c.in.size(), &key)) return false;
        const uint8_t ping[2] = {WS_FIN | WS_PING, 0};
        sendall(fd, handshakereply(acceptvalue(key)) + std::string(reinterpret_cast<const char*>(ping), 2));
        c.ws = true;
        c.in.clear();
        fl.nvisitors++;
        return true;
    }
    case Greeting::Stats:
        // The load benchmark waits on the upgrades, as it does with the game server.
        sendall(fd, httpreply("{\"nvisitors\":" + std::to_string(fl.nvisitors) + "}"));
        return false;
    case Greeting::Wrong: return false;
    }
    return false;
}

// Key frames: only the start command matters here.
bool frames(Floor& fl, int fd, Client& c) {
    size_t at = 0;
    for (;;) {
        auto* data = reinterpret_cast<uint8_t*>(c.in.data()) + at;
        const Frame f = parseframe(data, c.in.size() - at, READ_CAP);
        if (f.status == FrameStatus::TooLarge) return false;
        if (f.status == FrameStatus::NeedMore) break;
        if (f.len > 0 && data[f.head] == 's' && !c.started) {
            c.started = true;
            fl.started.push_back(fd);
        }
        at += f.head + size_t(f.len);
    }
    c.in.erase(0, at);
    return true;
}

void onread(Floor& fl, int fd) {
    Client& c = fl.clients[fd];
    char buf[READ_CAP];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return drop(fl, fd);
    if (n < 0) return;
    c.in.append(buf, size_t(n));
    if (c.in.size() > READ_CAP) return drop(fl, fd);
    if (!(c.ws ? frames(fl, fd, c) : greet(fl, fd, c))) drop(fl, fd);
}

void onaccept(Floor& fl) {
    for (;;) {
        const int fd = accept4(fl.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or out of descriptors: the bots retry within their own limits
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(fl.ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            continue;
        }
        fl.clients[fd] = Client{};
    }
}

// One write per started client: the new frame, or the rest of the previous one if the kernel took it only
// in part (a floor that fell behind drops a frame rather than queue it).
void ontick(Floor& fl) {
    uint64_t expirations;
    (void)!read(fl.timer, &expirations, sizeof expirations);
    const size_t size = fl.frame.size();
    for (size_t i = 0; i < fl.started.size(); i++) {
        const int fd = fl.started[i];
        Client& c = fl.clients[fd];
        const char* from = fl.frame.data() + (size - (c.unsent ? c.unsent : size));
        const size_t len = c.unsent ? c.unsent : size;
        const ssize_t n = send(fd, from, len, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) {
            drop(fl, fd);
            i--;  // the last one took this place
            continue;
        }
        const size_t took = n < 0 ? 0 : size_t(n);
        if (took < len) fl.partial++;
        c.unsent = len - took;
    }
}

int listenon(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 4096) != 0) {
        std::fprintf(stderr, "maze-floor: cannot listen on 127.0.0.1:%u: %s\n", port, std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    long size = 0;
    long port = 50400;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (i + 1 >= argc) usageerror(a == "--size" || a == "--port" ? a + " needs a value" : "unknown argument '" + a + "'");
        if (a == "--size") {
            size = wholenumber(a, argv[++i], long(WINDOW + OWN_MIN), 1 << 24);
        } else if (a == "--port") {
            port = wholenumber(a, argv[++i], 1, 65535);
        } else {
            usageerror("unknown argument '" + a + "'");
        }
    }
    if (size == 0) usageerror("--size is required");

    std::signal(SIGPIPE, SIG_IGN);
    // A stop request is read from the loop, so the count of partial writes can be told on the way out.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }

    Floor fl;
    const std::string text = viewmessage(size_t(size));
    uint8_t head[WS_HEADER_MAX];
    fl.frame.assign(reinterpret_cast<const char*>(head), frameheader(WS_TEXT, text.size(), head));
    fl.frame += text;

    fl.ep = epoll_create1(EPOLL_CLOEXEC);
    fl.listener = listenon(uint16_t(port));
    fl.timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const timespec interval{0, long(TICK_INTERVAL_US) * 1000};
    const itimerspec spec{interval, interval};
    timerfd_settime(fl.timer, 0, &spec, nullptr);
    fl.signals = signalfd(-1, &stop, SFD_CLOEXEC);
    for (int fd : {fl.listener, fl.timer, fl.signals}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(fl.ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::printf("maze-floor: 127.0.0.1:%ld, view message of %zu bytes\n", port, text.size());
    std::fflush(stdout);

    epoll_event events[256];
    for (;;) {
        const int n = epoll_wait(fl.ep, events, 256, -1);
        for (int i = 0; i < n; i++) {
            const int fd = events[i].data.fd;
            if (fd == fl.listener) {
                onaccept(fl);
            } else if (fd == fl.timer) {
                ontick(fl);
            } else if (fd == fl.signals) {
                std::printf("maze-floor: %llu partial writes\n", static_cast<unsigned long long>(fl.partial));
                return 0;
            } else if (fl.clients.count(fd)) {
                onread(fl, fd);
            }
        }
    }
}
