#include "log.h"

#include <event2/event.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

LogBuf::LogBuf(int fd_, size_t cap_) : fd(fd_), cap(cap_) {
    setp(area, area + sizeof area);
    struct stat st{};
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) return;  // a file takes every write at once
    if (S_ISSOCK(st.st_mode)) {
        socket = true;
        return;
    }
    // A terminal, a pipe, a FIFO: a description of our own, so that its non-blocking mode is nobody else's.
    // Where that cannot be had (a FIFO whose reader has gone), the writes block as they always did.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int nb = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (nb >= 0) own = fd = nb;
}

LogBuf::~LogBuf() {
    if (ev != nullptr) event_free(ev);
    if (own >= 0) close(own);
}

void LogBuf::attach(event_base* eb) {
    if (ev != nullptr) event_free(ev);
    ev = nullptr;
    armed = false;
    if (eb == nullptr || (own < 0 && !socket)) return;
    ev = event_new(eb, fd, EV_WRITE, onwritable, this);
    if (waiting() > 0) pump();
}

void LogBuf::onwritable(int, short, void* arg) {
    LogBuf* b = static_cast<LogBuf*>(arg);
    b->armed = false;
    b->pump();
}

LogBuf::int_type LogBuf::overflow(int_type c) {
    take(pbase(), size_t(pptr() - pbase()));
    setp(area, area + sizeof area);
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize LogBuf::xsputn(const char* s, std::streamsize n) {
    if (n <= epptr() - pptr()) {
        std::memcpy(pptr(), s, size_t(n));
        pbump(int(n));
        return n;
    }
    take(pbase(), size_t(pptr() - pbase()));
    setp(area, area + sizeof area);
    take(s, size_t(n));
    return n;
}

// A flush sends what there is of the current line too, as a flush always did; the rest of that line follows it.
int LogBuf::sync() {
    take(pbase(), size_t(pptr() - pbase()));
    setp(area, area + sizeof area);
    if (!partial.empty()) {
        commit(partial.data(), partial.size(), false);
        partial.clear();
    }
    return 0;
}

void LogBuf::take(const char* s, size_t n) {
    while (n > 0) {
        const char* nl = static_cast<const char*>(std::memchr(s, '\n', n));
        if (nl == nullptr) {
            partial.append(s, n);
            return;
        }
        const size_t len = size_t(nl - s) + 1;
        if (partial.empty()) {
            commit(s, len, true);
        } else {
            partial.append(s, len);
            commit(partial.data(), partial.size(), true);
            partial.clear();
        }
        s += len;
        n -= len;
    }
}

void LogBuf::commit(const char* s, size_t n, bool ended) {
    if (dropping) {
        dropping = !ended;
        return;
    }
    if (!midline && (broken || waiting() + n > cap)) {
        droppedlines++;
        untold++;
        dropping = !ended;
        return;
    }
    queue.append(s, n);
    midline = !ended;
    pump();
}

ssize_t LogBuf::put(const char* s, size_t n) {
    if (socket) return send(fd, s, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(fd, s, n);
}

void LogBuf::pump() {
    while (waiting() > 0) {
        const ssize_t w = put(queue.data() + head, waiting());
        if (w > 0) {
            head += size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Keep the buffer from growing by what has gone already.
            if (head > (64 << 10) && head * 2 > queue.size()) {
                queue.erase(0, head);
                head = 0;
            }
            if (ev != nullptr && !armed) {
                event_add(ev, nullptr);
                armed = true;
            }
            return;
        }
        // The reader is gone (EPIPE) or the descriptor is unusable: nothing written from now on arrives.
        for (size_t i = head; i < queue.size(); i++) droppedlines += queue[i] == '\n';
        broken = true;
        midline = false;
        break;
    }
    queue.clear();
    head = 0;
    if (untold > 0 && !midline && !broken) {
        queue = droppedline(untold);
        untold = 0;
        pump();
    }
}

bool LogBuf::drain(int ms) {
    sync();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        pump();
        if (waiting() == 0) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, int(left.count())) < 0 && errno != EINTR) return false;
    }
}

std::string droppedline(uint64_t n) {
    return "Log: " + std::to_string(n) + (n == 1 ? " line" : " lines") +
           " dropped: the output was not read in time\n";
}

namespace {
LogBuf* outbuf = nullptr;
LogBuf* errbuf = nullptr;
std::streambuf* savedout = nullptr;
std::streambuf* savederr = nullptr;
bool talk = true;
// A stream without a buffer: everything written to it is dropped at the cost of a flag test.
std::ostream nowhere(nullptr);
}  // namespace

void openlog(bool quiet) {
    talk = !quiet;
    if (outbuf != nullptr) return;
    outbuf = new LogBuf(STDOUT_FILENO, LOG_BUFFER_CAP);
    errbuf = new LogBuf(STDERR_FILENO, LOG_BUFFER_CAP);
    savedout = std::cout.rdbuf(outbuf);
    savederr = std::cerr.rdbuf(errbuf);
}

void attachlog(event_base* eb) {
    if (outbuf == nullptr) return;
    outbuf->attach(eb);
    errbuf->attach(eb);
}

void closelog() {
    if (outbuf == nullptr) return;
    std::cout.flush();
    std::cerr.flush();
    const auto start = std::chrono::steady_clock::now();
    outbuf->drain(LOG_CLOSE_WAIT_MS);
    const int spent = int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    errbuf->drain(spent < LOG_CLOSE_WAIT_MS ? LOG_CLOSE_WAIT_MS - spent : 0);
    outbuf->attach(nullptr);
    errbuf->attach(nullptr);
    std::cout.rdbuf(savedout);
    std::cerr.rdbuf(savederr);
    delete outbuf;
    delete errbuf;
    outbuf = errbuf = nullptr;
}

uint64_t logdropped() { return outbuf == nullptr ? 0 : outbuf->dropped() + errbuf->dropped(); }

bool chatty() { return talk; }

std::ostream& chat() { return talk ? std::cout : nowhere; }
