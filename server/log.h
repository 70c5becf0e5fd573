// The log: standard output and standard error, written without ever making the game's loop wait for a reader
// that does not read (a paused terminal, a stuck journal, a pipe nobody empties). Lines that the output cannot
// take at once wait in a bounded buffer and leave when it can; when the buffer is full, whole lines are dropped
// and counted, and one line says how many once the output has taken the rest. While the reader keeps up, the
// bytes are exactly the ones the server writes, in the same order and at the same moments.
//
// The call sites keep writing to std::cout and std::cerr: openlog() puts a LogBuf under each. Lines that tell of
// one connection or one frame go through chat(), which --quiet silences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

struct event;
struct event_base;

// What one stream may keep waiting: about ten seconds of the log of a thousand busy players.
constexpr size_t LOG_BUFFER_CAP = 4 << 20;
// At the end of the process, how long the last lines may wait for a reader before they are given up.
constexpr int LOG_CLOSE_WAIT_MS = 1000;

// One stream of the log on a descriptor. The descriptor's own blocking mode is left alone (a terminal's or a
// pipe's is shared with the shell and the other processes writing to it): writes go to a description of its
// own opened non-blocking, or with MSG_DONTWAIT to a socket, and a regular file is written as it is.
class LogBuf : public std::streambuf {
public:
    LogBuf(int fd, size_t cap);
    ~LogBuf() override;
    LogBuf(const LogBuf&) = delete;
    LogBuf& operator=(const LogBuf&) = delete;

    // From now on the loop writes what waits whenever the descriptor takes more; null detaches (before the
    // base is freed).
    void attach(event_base* eb);
    // Writes what waits, waiting at most ms for the descriptor; true when nothing is left.
    bool drain(int ms);

    uint64_t dropped() const { return droppedlines; }
    size_t waiting() const { return queue.size() - head; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    void take(const char* s, size_t n);     // bytes written by the server, in order
    void commit(const char* s, size_t n, bool ended);
    void pump();                            // writes what waits until the descriptor would block
    ssize_t put(const char* s, size_t n);
    static void onwritable(int fd, short what, void* arg);

    int fd;          // where the bytes go
    int own = -1;    // the non-blocking description opened for it, if any (fd is then this one)
    bool socket = false;
    bool broken = false;  // the reader is gone for good: everything from now on is dropped
    size_t cap;
    std::string queue;    // bytes waiting, from head on
    size_t head = 0;
    std::string partial;  // the line being written, up to its newline or the next flush
    bool midline = false;   // the start of the current line is queued already: its rest must follow it
    bool dropping = false;  // the start of the current line was dropped: so is its rest
    uint64_t droppedlines = 0;
    uint64_t untold = 0;    // dropped since the last line that said so
    event* ev = nullptr;
    bool armed = false;
    char area[4096];
};

// From main, before anything is written: standard output and standard error go through a LogBuf each.
void openlog(bool quiet);
// From start-up, once the event base exists, and with null before it is freed.
void attachlog(event_base* eb);
// From main at the end: the last lines are written within LOG_CLOSE_WAIT_MS, and the streams are as they were.
void closelog();

// Lines dropped so far on either stream (0 without openlog).
uint64_t logdropped();

// Whether per-connection and per-frame lines are wanted (false with --quiet), and the stream they go to:
// std::cout, or one that throws them away.
bool chatty();
std::ostream& chat();

// The line that says lines were dropped, newline included.
std::string droppedline(uint64_t n);
