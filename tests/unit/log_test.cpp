// The log's buffer under a reader that keeps up, one that stops, and one that comes back: the bytes, whole
// lines dropped and counted, and the line that says so; each written at once and gathered in a turn of the
// loop. Then the two streams on one output, and the last lines of a process that ends.
#include <gtest/gtest.h>
#include <event2/event.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "log.h"

namespace {

// Everything the other end holds now.
std::string readall(int fd) {
    std::string got;
    char buf[4096];
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    while (true) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    fcntl(fd, F_SETFL, flags);
    return got;
}

// A pipe (small, so that it fills at once) or a socket pair: [0] reads, [1] is the log's.
struct Ends {
    int fd[2]{-1, -1};
    explicit Ends(bool socket) {
        if (socket) {
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        } else {
            EXPECT_EQ(pipe(fd), 0);
            fcntl(fd[1], F_SETPIPE_SZ, 4096);
        }
    }
    ~Ends() {
        close(fd[0]);
        close(fd[1]);
    }
};

// Where the lines are written: straight from the caller, as before the loop runs, or from a callback of the
// running loop, where they gather until the turn's callbacks are done. Declared before the LogBuf, so that the
// base outlives the buffer's events.
struct Writer {
    bool inloop;
    event_base* eb = nullptr;
    explicit Writer(bool inloop_) : inloop(inloop_) {
        if (inloop) eb = event_base_new();
    }
    ~Writer() {
        if (eb != nullptr) event_base_free(eb);
    }
    void use(LogBuf& buf) {
        if (!inloop) return;
        buf.attach(eb);
        buf.gather(true);
    }
    // Runs f; in the loop, as one turn's callback, after which the turn's lines have left.
    void turn(const std::function<void()>& f) {
        if (!inloop) return f();
        const timeval zero{0, 0};
        event_base_once(eb, -1, EV_TIMEOUT, [](int, short, void* arg) { (*static_cast<const std::function<void()>*>(arg))(); },
                        const_cast<std::function<void()>*>(&f), &zero);
        event_base_loop(eb, EVLOOP_ONCE);
    }
};

struct Mode {
    const char* name;
    bool socket;
    bool inloop;
};
const Mode MODES[] = {
    {"pipe, at once", false, false},
    {"socket, at once", true, false},
    {"pipe, in a turn", false, true},
    {"socket, in a turn", true, true},
};

}  // namespace

TEST(Log, BytesAsWrittenWhileTheReaderKeepsUp) {
    for (const Mode& m : MODES) {
        SCOPED_TRACE(m.name);
        Ends e(m.socket);
        Writer w(m.inloop);
        LogBuf buf(e.fd[1], LOG_BUFFER_CAP);
        w.use(buf);
        std::ostream out(&buf);
        const std::string want = "Suddenly disconnected: error 0x11\n [Http request] GET /?canijoinpls=1 HTTP/1.1\r\n\r\n"
                                 "Disconnecting a socket...\n" + std::string("a\0b\xff\n", 5);
        w.turn([&] {
            // Lines flushed one by one, a line without its newline that a later one ends, bytes that are not text.
            out << "Suddenly disconnected: error 0x11" << std::endl;
            out << " [Http request] GET /?canijoinpls=1 HTTP/1.1\r\n\r\n";
            out << "Disconnecting a socket...\n";
            out << std::string("a\0b\xff\n", 5) << std::flush;
            // In the loop, nothing leaves before the turn's callbacks are done.
            if (m.inloop) {
                EXPECT_EQ(readall(e.fd[0]), "");
            }
        });
        EXPECT_EQ(readall(e.fd[0]), want);
        // A flushed start of a line goes out at once (or with its turn), as a flush always sent it.
        w.turn([&] { out << "player " << std::flush; });
        EXPECT_EQ(readall(e.fd[0]), "player ");
        w.turn([&] { out << "added" << std::endl; });
        EXPECT_EQ(readall(e.fd[0]), "added\n");
        EXPECT_EQ(buf.dropped(), 0u);
    }
}

TEST(Log, AFullBufferDropsWholeLinesAndSaysSoOnceDrained) {
    for (const Mode& m : MODES) {
        SCOPED_TRACE(m.name);
        Ends e(m.socket);
        Writer w(m.inloop);
        LogBuf buf(e.fd[1], 1000);
        w.use(buf);
        std::ostream out(&buf);
        std::vector<std::string> lines;
        w.turn([&] {
            // Nobody reads: the descriptor fills, then the buffer, and every write still returns at once.
            for (int i = 0; buf.dropped() < 50; i++) {
                lines.push_back("line " + std::to_string(i) + " " + std::string(40, 'x') + "\n");
                out << lines.back() << std::flush;
                ASSERT_LE(buf.waiting(), 1000u);
            }
            // A line begun while the buffer is full is dropped with its rest, though its start was flushed alone.
            out << "begun " << std::string(1000, 'b') << std::flush << "ended" << std::endl;
        });
        EXPECT_EQ(buf.dropped(), 51u);
        // The reader comes back: what was kept, in order, whole lines only, then one line with the count.
        std::string got;
        for (int round = 0; round < 100 && !got.ends_with(droppedline(51)); round++) {
            got += readall(e.fd[0]);
            buf.drain(100);
        }
        got += readall(e.fd[0]);
        ASSERT_TRUE(got.ends_with(droppedline(51))) << got.substr(got.size() > 200 ? got.size() - 200 : 0);
        const std::string kept = got.substr(0, got.size() - droppedline(51).size());
        std::string want;
        for (size_t i = 0; i < lines.size() - 50; i++) want += lines[i];
        EXPECT_EQ(kept, want);
        EXPECT_EQ(droppedline(51), "Log: 51 lines dropped: the output was not read in time\n");
        // And from then on, as before.
        w.turn([&] { out << "after" << std::endl; });
        EXPECT_EQ(readall(e.fd[0]), "after\n");
    }
}

TEST(Log, ALineWhoseStartWentOutIsKeptWhole) {
    Ends e(false);
    LogBuf buf(e.fd[1], 100);
    std::ostream out(&buf);
    const std::string fill(4096, 'f');
    // Another writer fills the pipe: the next bytes wait in the buffer.
    ASSERT_EQ(write(e.fd[1], fill.data(), fill.size()), ssize_t(fill.size()));
    out << "start of a line, " << std::flush;
    out << std::string(200, 'r') << std::endl;  // past the cap, but its start is out already
    EXPECT_EQ(buf.dropped(), 0u);
    std::string got;
    for (int round = 0; round < 100 && got.size() < fill.size() + 218; round++) {
        got += readall(e.fd[0]);
        buf.drain(100);
    }
    EXPECT_EQ(got, fill + "start of a line, " + std::string(200, 'r') + "\n");
    EXPECT_EQ(droppedline(1), "Log: 1 line dropped: the output was not read in time\n");
}

// A turn may write far more than the buffer holds: with a reader that keeps up, none of it is dropped.
TEST(Log, ABusyTurnLosesNothingWhileTheReaderKeepsUp) {
    Ends e(true);
    Writer w(true);
    LogBuf buf(e.fd[1], 1000);
    w.use(buf);
    std::ostream out(&buf);
    std::string want;
    w.turn([&] {
        for (int i = 0; i < 100; i++) {
            const std::string line = "Disconnecting a socket... " + std::to_string(i) + std::string(20, '.') + "\n";
            out << line << std::flush;
            want += line;
        }
    });
    EXPECT_EQ(readall(e.fd[0]), want);
    EXPECT_EQ(buf.dropped(), 0u);
}

// Standard output and standard error into one stream of bytes (2>&1): a join's lines alternate between them,
// and arrive as written, in a turn as at once.
TEST(Log, TwoStreamsOnOneOutputKeepTheirOrder) {
    for (const Mode& m : MODES) {
        SCOPED_TRACE(m.name);
        Ends e(m.socket);
        Writer w(m.inloop);
        auto shared = std::make_shared<LogOut>(e.fd[1], LOG_BUFFER_CAP);
        LogBuf outbuf(shared), errbuf(shared);
        w.use(outbuf);
        std::ostream out(&outbuf), err(&errbuf);
        err.setf(std::ios::unitbuf);  // as std::cerr: flushed at each <<
        w.turn([&] {
            for (int i = 0; i < 3; i++) {
                out << "Bev left in sest.connst: " << std::endl;
                err << "player added\n";
                out << " [Http request] GET /join?canijoinpls=" << i << " HTTP/1.1\r\n\r\n";
                out << "Disconnecting a socket..." << std::endl;
            }
            out << "half " << std::flush;
            err << "error line\n";
            out << "rest" << std::endl;
        });
        std::string want;
        for (int i = 0; i < 3; i++) {
            want += "Bev left in sest.connst: \nplayer added\n [Http request] GET /join?canijoinpls=" +
                    std::to_string(i) + " HTTP/1.1\r\n\r\nDisconnecting a socket...\n";
        }
        want += "half error line\nrest\n";
        EXPECT_EQ(readall(e.fd[0]), want);
    }
}

TEST(Log, WhichDescriptorsAreOneStream) {
    int p[2], q[2], s[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(pipe(q), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    char path[] = "/tmp/logtestXXXXXX";
    const int f = mkstemp(path);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "abc", 3), 3);
    const int fdup = dup(f);                       // 2>&1 on a file: one offset
    const int fagain = open(path, O_WRONLY);       // > file 2> file: two offsets
    const int a1 = open(path, O_WRONLY | O_APPEND), a2 = open(path, O_WRONLY | O_APPEND);  // >> file 2>> file
    const int pdup = dup(p[1]);
    const struct {
        const char* name;
        int a, b;
        bool one;
    } cases[] = {
        {"a pipe and its copy", p[1], pdup, true},
        {"one pipe's end through two descriptions", p[1], p[1], true},
        {"two pipes", p[1], q[1], false},
        {"a socket pair's two ends", s[0], s[1], false},
        {"a file and its copy", f, fdup, true},
        {"one file opened twice", f, fagain, false},
        {"one file appended to twice", a1, a2, true},
        {"a file and a pipe", f, p[1], false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(samestream(c.a, c.b), c.one);
    }
    // Looking leaves the offsets where they were.
    EXPECT_EQ(lseek(f, 0, SEEK_CUR), 3);
    EXPECT_EQ(lseek(fagain, 0, SEEK_CUR), 0);
    for (int fd : {p[0], p[1], q[0], q[1], s[0], s[1], f, fdup, fagain, a1, a2, pdup}) close(fd);
    unlink(path);
}

// The last lines of a process: written in the loop's last turn, or after it, before the process ends
// whichever way it ends. A child process with its standard output and standard error on one pipe.
TEST(Log, TheLastLinesOfAProcessAllComeOut) {
    enum class End { ReturnFromMain, ExitInATurn, TerminateInATurn, AfterTheLoop };
    const struct {
        const char* name;
        End how;
        bool split;  // standard error on a pipe of its own
    } cases[] = {
        {"the loop stops, then closelog", End::ReturnFromMain, false},
        {"exit() inside a callback", End::ExitInATurn, false},
        {"exit() inside a callback, two pipes", End::ExitInATurn, true},
        {"terminate inside a callback", End::TerminateInATurn, false},
        {"exit() after the loop, before closelog", End::AfterTheLoop, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int p[2], q[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(pipe(q), 0);
        std::cout.flush();
        std::cerr.flush();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(p[1], STDOUT_FILENO);
            dup2(c.split ? q[1] : p[1], STDERR_FILENO);
            for (int fd : {p[0], p[1], q[0], q[1]}) close(fd);
            openlog(false);
            std::cout << "before the loop" << std::endl;
            event_base* eb = event_base_new();
            attachlog(eb);
            static End how;
            how = c.how;
            const timeval zero{0, 0};
            event_base_once(eb, -1, EV_TIMEOUT, [](int, short, void* arg) {
                std::cout << "in the last turn" << std::endl;
                std::cerr << "an error in it\n";
                std::cout << "its last line, unflushed\n";
                if (how == End::ExitInATurn) std::exit(1);
                if (how == End::TerminateInATurn) std::terminate();
                event_base_loopexit(static_cast<event_base*>(arg), nullptr);
            }, eb, &zero);
            gatherlog(true);
            event_base_dispatch(eb);
            gatherlog(false);
            std::cerr << "after the loop\n";
            if (how == End::AfterTheLoop) std::exit(2);
            attachlog(nullptr);
            event_base_free(eb);
            std::cerr << "stopped" << std::endl;
            closelog();
            _exit(0);
        }
        close(p[1]);
        close(q[1]);
        std::string got, goterr;
        char buf[4096];
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
        for (ssize_t n; (n = read(q[0], buf, sizeof buf)) > 0;) goterr.append(buf, size_t(n));
        close(p[0]);
        close(q[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const std::string turn = "in the last turn\nan error in it\nits last line, unflushed\n";
        switch (c.how) {
            case End::ReturnFromMain:
                EXPECT_EQ(got, "before the loop\n" + turn + "after the loop\nstopped\n");
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                break;
            case End::ExitInATurn:
                if (c.split) {
                    EXPECT_EQ(got, "before the loop\nin the last turn\nits last line, unflushed\n");
                    EXPECT_EQ(goterr, "an error in it\n");
                } else {
                    EXPECT_EQ(got, "before the loop\n" + turn);
                }
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
                break;
            case End::TerminateInATurn:
                // The runtime's own words (if any) follow the lines.
                EXPECT_TRUE(got.starts_with("before the loop\n" + turn)) << got;
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
                break;
            case End::AfterTheLoop:
                EXPECT_EQ(got, "before the loop\n" + turn + "after the loop\n");
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
                break;
        }
    }
}
