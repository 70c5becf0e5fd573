#include "log.h"

#include <event2/event.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

LogOut::LogOut(int fd_, size_t cap_) : fd(fd_), cap(cap_) {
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

LogOut::~LogOut() {
    if (ev != nullptr) event_free(ev);
    if (turnend != nullptr) event_free(turnend);
    if (own >= 0) close(own);
}

void LogOut::attach(event_base* eb) {
    if (ev != nullptr) event_free(ev);
    if (turnend != nullptr) event_free(turnend);
    ev = turnend = nullptr;
    armed = due = false;
    if (eb != nullptr) {
        turnend = event_new(eb, -1, 0, onturnend, this);
        if (own >= 0 || socket) ev = event_new(eb, fd, EV_WRITE, onwritable, this);
    }
    if (waiting() > 0) pump();
}

void LogOut::gather(bool on) {
    gathering = on;
    if (!on && !armed && waiting() > 0) pump();
}

void LogOut::onwritable(int, short, void* arg) {
    LogOut* o = static_cast<LogOut*>(arg);
    o->armed = false;
    o->pump();
}

// Made active while the turn's other callbacks ran, it runs after those already active.
void LogOut::onturnend(int, short, void* arg) {
    LogOut* o = static_cast<LogOut*>(arg);
    o->due = false;
    if (!o->armed) o->pump();
}

bool LogOut::room(size_t n) {
    if (broken) return false;
    if (waiting() + n <= cap) return true;
    // What gathered has not been offered yet: a reader that keeps up would have taken it already.
    if (due && !armed) pump();
    return !broken && waiting() + n <= cap;
}

void LogOut::add(const char* s, size_t n, bool ended) {
    if (broken) {  // the rest of a line whose start was queued before the reader went
        droppedlines += ended;
        return;
    }
    queue.append(s, n);
    atlineend = ended;
    if (armed) return;  // the descriptor's writable event writes it
    if (gathering && turnend != nullptr && waiting() < LOG_BATCH_MAX) {
        if (!due) {
            event_active(turnend, EV_TIMEOUT, 0);
            due = true;
        }
        return;
    }
    pump();
}

void LogOut::lost() {
    droppedlines++;
    untold++;
}

ssize_t LogOut::put(const char* s, size_t n) {
    if (socket) return send(fd, s, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    return write(fd, s, n);
}

void LogOut::pump() {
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
        break;
    }
    queue.clear();
    head = 0;
    if (untold > 0 && atlineend && !broken) {
        queue = droppedline(untold);
        untold = 0;
        pump();
    }
}

bool LogOut::drain(int ms) {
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

LogBuf::LogBuf(int fd, size_t cap) : LogBuf(std::make_shared<LogOut>(fd, cap)) {}

LogBuf::LogBuf(std::shared_ptr<LogOut> out_) : out(std::move(out_)) { setp(area, area + sizeof area); }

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

bool LogBuf::drain(int ms) {
    sync();
    return out->drain(ms);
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
    if (!midline && !out->room(n)) {
        out->lost();
        dropping = !ended;
        return;
    }
    out->add(s, n, ended);
    midline = !ended;
}

bool samestream(int a, int b) {
    struct stat sa{}, sb{};
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0 || sa.st_dev != sb.st_dev || sa.st_ino != sb.st_ino) return false;
    if (!S_ISREG(sa.st_mode)) return true;
    // One file: its bytes are one stream when both append, or when both write at one offset, which moving
    // through one of them shows (it is put back at once).
    const int fa = fcntl(a, F_GETFL), fb = fcntl(b, F_GETFL);
    if (fa >= 0 && fb >= 0 && (fa & O_APPEND) != 0 && (fb & O_APPEND) != 0) return true;
    const off_t at = lseek(a, 0, SEEK_CUR);
    if (at < 0 || lseek(b, 0, SEEK_CUR) != at || lseek(a, at + 1, SEEK_SET) != at + 1) return false;
    const bool shared = lseek(b, 0, SEEK_CUR) == at + 1;
    lseek(a, at, SEEK_SET);
    return shared;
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
std::terminate_handler savedterminate = nullptr;
bool talk = true;
// A stream without a buffer: everything written to it is dropped at the cost of a flag test.
std::ostream nowhere(nullptr);

// The outputs under the two streams: one when they share it.
template <typename F>
void eachoutput(F f) {
    f(*outbuf->output());
    if (errbuf->output() != outbuf->output()) f(*errbuf->output());
}

// Writes everything waiting, the two outputs within LOG_CLOSE_WAIT_MS in all; from now on lines go at once.
void flushlog() {
    std::cout.flush();
    std::cerr.flush();
    const auto start = std::chrono::steady_clock::now();
    eachoutput([&](LogOut& o) {
        o.gather(false);
        const int spent = int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        o.drain(spent < LOG_CLOSE_WAIT_MS ? LOG_CLOSE_WAIT_MS - spent : 0);
    });
}

// An exit() from anywhere (a library's fatal error among them) or an exception nobody caught: the lines the
// turn gathered so far are the ones that tell what happened, so they are written first.
void flushonexit() {
    if (outbuf != nullptr) flushlog();
}

[[noreturn]] void flushonterminate() {
    flushonexit();
    if (savedterminate != nullptr) savedterminate();
    std::abort();
}
}  // namespace

void openlog(bool quiet) {
    talk = !quiet;
    if (outbuf != nullptr) return;
    outbuf = new LogBuf(STDOUT_FILENO, LOG_BUFFER_CAP);
    // One stream of bytes under both (2>&1): one output, so that the lines of each stay where they were written.
    errbuf = samestream(STDOUT_FILENO, STDERR_FILENO) ? new LogBuf(outbuf->output())
                                                      : new LogBuf(STDERR_FILENO, LOG_BUFFER_CAP);
    savedout = std::cout.rdbuf(outbuf);
    savederr = std::cerr.rdbuf(errbuf);
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        std::atexit(flushonexit);
        savedterminate = std::set_terminate(flushonterminate);
    }
}

void attachlog(event_base* eb) {
    if (outbuf == nullptr) return;
    eachoutput([&](LogOut& o) { o.attach(eb); });
}

void gatherlog(bool on) {
    if (outbuf == nullptr) return;
    eachoutput([&](LogOut& o) { o.gather(on); });
}

void closelog() {
    if (outbuf == nullptr) return;
    flushlog();
    attachlog(nullptr);
    std::cout.rdbuf(savedout);
    std::cerr.rdbuf(savederr);
    delete outbuf;
    delete errbuf;
    outbuf = errbuf = nullptr;
}

uint64_t logdropped() {
    if (outbuf == nullptr) return 0;
    uint64_t n = 0;
    eachoutput([&](LogOut& o) { n += o.dropped(); });
    return n;
}

bool chatty() { return talk; }

std::ostream& chat() { return talk ? std::cout : nowhere; }
