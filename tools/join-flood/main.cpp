// join-flood: keeps N join requests in flight against a server for T seconds and counts the "Hello, <pid>"
// replies. One thread, epoll, plain sockets: the client must cost less than the server it measures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t REPLY_CAP = 4096;  // a join reply is under 120 bytes; more is not our server

const char* const USAGE =
    "usage: join-flood [--host ADDR] [--port P] [--conns N] [--seconds T] [--joins J] [--pids FILE]\n"
    "  keeps N join requests in flight (default 64) for T seconds (default 5) against ADDR:P\n"
    "  (numeric IPv4, default 127.0.0.1:50200) and prints the joins answered per second.\n"
    "  --joins J starts no more than J requests in all: with --conns J, a burst of J joins at once,\n"
    "  timed until the last is answered.\n"
    "  --pids FILE writes the pid of every answered join, one a line. A refused connection means the\n"
    "  server is gone: no new request is started after it.\n";

[[noreturn]] void usageerror(const std::string& msg) {
    std::fprintf(stderr, "join-flood: %s\n%s", msg.c_str(), USAGE);
    std::exit(2);
}

// Reads a decimal option value and exits through usageerror on bad input, so callers use the
// result unchecked. strtol leaves end at the start for text without digits and on the first unread
// character for text like "5s"; errno, cleared beforehand, reports overflow of a long.
long number(const std::string& opt, const char* text, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi) {
        usageerror(opt + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                   ", not '" + text + "'");
    }
    return v;
}

// Seconds on the steady clock, so a change of the wall clock during a run moves neither the end
// time nor the rate.
double nowsec() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One of the pool's connections, reused for request after request. fd is -1 while the slot is
// idle, and the main loop ends once that holds for the whole pool. sent divides a slot's life in
// two: first waiting for the connect and writing the request, then reading the reply.
struct Slot {
    int fd = -1;
    bool sent = false;
    uint64_t n = 0;  // the number the join asks for: its place in the order the requests were started
    std::string reply;
};

// The pid of a whole join reply (head, Content-Length, "Hello, <pid>" body); 0 when it is anything else. The
// header's name in any case: the server writes "Content-length", the front "Content-Length".
uint32_t parsereply(const std::string& r) {
    const size_t headend = r.find("\r\n\r\n");
    if (r.compare(0, 15, "HTTP/1.1 200 OK") != 0 || headend == std::string::npos) return 0;
    // The cut keeps the CRLF that ends the last header line, so the search for the end of the
    // length value also succeeds when Content-Length comes last.
    std::string head = r.substr(0, headend + 2);
    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    const size_t lenat = head.find("\r\ncontent-length: ");
    if (lenat == std::string::npos) return 0;
    // 18 is the length of the text searched for: CRLF, the 14 letters of the name, a colon and a
    // space.
    const size_t from = lenat + 18;
    const std::string body = r.substr(headend + 4);
    // The lengths are compared as text, so a body cut short or run over is refused, and so is a
    // length with a leading zero. "Hello, 65541" must come with exactly "12".
    if (std::to_string(body.size()) != head.substr(from, head.find("\r\n", from) - from)) return 0;
    // Seven bytes of greeting and one to ten digits give 8 to 17 bytes. Ten digits cannot overflow
    // the 64-bit pid below, which is then checked against the 32-bit range.
    if (body.compare(0, 7, "Hello, ") != 0 || body.size() < 8 || body.size() > 17) return 0;
    uint64_t pid = 0;
    for (size_t i = 7; i < body.size(); i++) {
        if (body[i] < '0' || body[i] > '9') return 0;
        pid = pid * 10 + uint64_t(body[i] - '0');
    }
    return pid > 0 && pid <= UINT32_MAX ? uint32_t(pid) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", pidsfile;
    long port = 50200, conns = 64, seconds = 5, joins = 0;  // joins 0: no limit but the time
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (i + 1 >= argc) usageerror(a == "--host" || a == "--port" || a == "--conns" || a == "--seconds" ||
                                              a == "--joins" || a == "--pids"
                                          ? a + " needs a value"
                                          : "unknown argument '" + a + "'");
        const char* v = argv[++i];
        if (a == "--host") host = v;
        else if (a == "--port") port = number(a, v, 1, 65535);
        else if (a == "--conns") conns = number(a, v, 1, 10000);
        else if (a == "--seconds") seconds = number(a, v, 1, 3600);
        else if (a == "--joins") joins = number(a, v, 1, 1000000);
        else if (a == "--pids") pidsfile = v;
        else usageerror("unknown argument '" + a + "'");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) usageerror("--host takes a numeric IPv4 address");
    FILE* pids = nullptr;
    if (!pidsfile.empty() && (pids = std::fopen(pidsfile.c_str(), "w")) == nullptr) {
        std::fprintf(stderr, "join-flood: cannot write %s: %s\n", pidsfile.c_str(), std::strerror(errno));
        return 1;
    }

    const int ep = epoll_create1(0);
    std::vector<Slot> slots(static_cast<size_t>(conns));
    uint64_t begun = 0, started = 0, answered = 0, failed = 0;  // begun: connects tried
    bool gone = false;
    std::string why;  // what the first failure was, for the summary
    const auto failure = [&why](const std::string& what) {
        if (why.empty()) why = what;
    };
    const std::string where = host + ":" + std::to_string(port);
    const double t0 = nowsec(), end = t0 + double(seconds);

    const auto start = [&](size_t i) {
        Slot& s = slots[i];
        s = Slot{};
        if (gone || nowsec() >= end || (joins > 0 && begun >= uint64_t(joins))) return;
        s.n = begun++;
        s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s.fd < 0) {
            std::fprintf(stderr, "join-flood: socket: %s\n", std::strerror(errno));
            std::exit(1);
        }
        const int one = 1;
        setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 && errno != EINPROGRESS) {
            if (errno == ECONNREFUSED) gone = true;
            failure("connect to " + where + ": " + std::strerror(errno));
            failed++;
            close(s.fd);
            s.fd = -1;
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
        started++;
    };
    const auto finish = [&](size_t i, bool ok) {
        Slot& s = slots[i];
        const uint32_t pid = ok ? parsereply(s.reply) : 0;
        if (pid != 0) {
            answered++;
            if (pids) std::fprintf(pids, "%u\n", pid);
        } else {
            failure(s.reply.empty() ? "the connection closed without a reply"
                                    : "a reply without a player id: '" + s.reply.substr(0, 60) + "'");
            failed++;
        }
        close(s.fd);
        start(i);
    };

    for (size_t i = 0; i < slots.size(); i++) start(i);
    std::vector<epoll_event> events(slots.size());
    for (;;) {
        size_t open = 0;
        for (const Slot& s : slots) open += s.fd >= 0;
        if (open == 0) break;
        const int n = epoll_wait(ep, events.data(), int(events.size()), 1000);
        for (int k = 0; k < n; k++) {
            const size_t i = events[size_t(k)].data.u64;
            Slot& s = slots[i];
            if (!s.sent && (events[size_t(k)].events & EPOLLOUT)) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    if (err == ECONNREFUSED) gone = true;
                    failure("connect to " + where + ": " + std::strerror(err));
                    finish(i, false);
                    continue;
                }
                const std::string req = "GET /join?canijoinpls=" + std::to_string(s.n & 0xFFFF) +
                                        " HTTP/1.1\r\nHost: flood\r\nConnection: close\r\n\r\n";
                if (write(s.fd, req.data(), req.size()) != ssize_t(req.size())) {
                    failure(std::string("write: ") + std::strerror(errno));
                    finish(i, false);
                    continue;
                }
                s.sent = true;
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.u64 = i;
                epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
                continue;
            }
            // The server closes after its reply, and the front after it too (Connection: close): read to the end.
            char buf[1024];
            ssize_t got;
            while ((got = read(s.fd, buf, sizeof buf)) > 0) s.reply.append(buf, size_t(got));
            if (got == 0 || (got < 0 && errno != EAGAIN) || s.reply.size() > REPLY_CAP) {
                finish(i, got == 0);
            }
        }
    }
    const double elapsed = nowsec() - t0;
    if (pids && std::fclose(pids) != 0) {
        std::fprintf(stderr, "join-flood: cannot write %s\n", pidsfile.c_str());
        return 1;
    }
    // Why joins failed: nothing ever listened, the server went away during the run, or the first failure.
    std::string said;
    if (gone && answered == 0) said = " (" + why + ": is a server listening there?)";
    else if (gone) said = " (the server went away: " + why + ")";
    else if (failed > 0) said = " (the first: " + why + ")";
    std::printf("%llu joins answered in %.2f s: %.0f joins/s; %llu failed%s\n",
                static_cast<unsigned long long>(answered), elapsed, elapsed > 0 ? double(answered) / elapsed : 0.0,
                static_cast<unsigned long long>(failed), said.c_str());
    return answered > 0 ? 0 : 1;
}
