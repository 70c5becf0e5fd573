// The log's buffer under a reader that keeps up, one that stops, and one that comes back: the bytes, whole
// lines dropped and counted, and the line that says so.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace

TEST(Log, BytesAsWrittenWhileTheReaderKeepsUp) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        Ends e(socket);
        LogBuf buf(e.fd[1], LOG_BUFFER_CAP);
        std::ostream out(&buf);
        std::string want;
        // Lines flushed one by one, a line without its newline that a later one ends, bytes that are not text.
        out << "Suddenly disconnected: error 0x11" << std::endl;
        out << " [Http request] GET /?canijoinpls=1 HTTP/1.1\r\n\r\n";
        out << "Disconnecting a socket...\n";
        out << std::string("a\0b\xff\n", 5) << std::flush;
        want = "Suddenly disconnected: error 0x11\n [Http request] GET /?canijoinpls=1 HTTP/1.1\r\n\r\n"
               "Disconnecting a socket...\n" + std::string("a\0b\xff\n", 5);
        EXPECT_EQ(readall(e.fd[0]), want);
        // A flushed start of a line goes out at once, as a flush always sent it.
        out << "player " << std::flush;
        EXPECT_EQ(readall(e.fd[0]), "player ");
        out << "added" << std::endl;
        EXPECT_EQ(readall(e.fd[0]), "added\n");
        EXPECT_EQ(buf.dropped(), 0u);
    }
}

TEST(Log, AFullBufferDropsWholeLinesAndSaysSoOnceDrained) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        Ends e(socket);
        LogBuf buf(e.fd[1], 1000);
        std::ostream out(&buf);
        // Nobody reads: the descriptor fills, then the buffer, and every write still returns at once.
        std::vector<std::string> lines;
        for (int i = 0; buf.dropped() < 50; i++) {
            lines.push_back("line " + std::to_string(i) + " " + std::string(40, 'x') + "\n");
            out << lines.back() << std::flush;
            ASSERT_LE(buf.waiting(), 1000u);
        }
        // A line begun while the buffer is full is dropped with its rest, though its start was flushed alone.
        out << "begun " << std::string(1000, 'b') << std::flush << "ended" << std::endl;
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
        out << "after" << std::endl;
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
