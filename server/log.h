// The log: standard output and standard error, written without ever making the game's loop wait for a reader
// that does not read (a paused terminal, a stuck journal, a pipe nobody empties). Lines that the output cannot
// take at once wait in a bounded buffer and leave when it can; when the buffer is full, whole lines are dropped
// and counted, and one line says how many once the output has taken the rest. While the reader keeps up, the
// bytes are exactly the ones the server writes, in the same order.
//
// While the loop runs, the lines a turn of it writes gather and leave together once the turn's callbacks are
// done: one write a turn instead of one a line (a join alone logs eight lines). Outside the loop (start-up, the
// end) and whenever a turn has gathered LOG_BATCH_MAX, they leave at once.
//
// The call sites keep writing to std::cout and std::cerr: openlog() puts a LogBuf under each. Lines that tell of
// one connection or one frame go through chat(), which --quiet silences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

struct event;
struct event_base;

// What one output may keep waiting: about ten seconds of the log of a thousand busy players.
constexpr size_t LOG_BUFFER_CAP = 4 << 20;
// What a turn may gather before it is written without waiting for the turn's end: as much as a pipe takes at
// once, and far below the cap, so that a busy turn never fills the buffer by itself.
constexpr size_t LOG_BATCH_MAX = 64 << 10;
// At the end of the process, how long the last lines may wait for a reader before they are given up.
constexpr int LOG_CLOSE_WAIT_MS = 1000;

// Where the log's bytes go: a descriptor and what waits for it. Standard output and standard error share one
// when they are one stream of bytes (2>&1, one terminal, one journal socket), so that the order between their
// lines stays as written. The descriptor's own blocking mode is left alone (a terminal's or a pipe's is shared
// with the shell and the other processes writing to it): writes go to a description of its own opened
// non-blocking, or with MSG_DONTWAIT to a socket, and a regular file is written as it is.
class LogOut {
public:
    LogOut(int fd, size_t cap);
    ~LogOut();
    LogOut(const LogOut&) = delete;
    LogOut& operator=(const LogOut&) = delete;

    // From now on the loop writes what waits whenever the descriptor takes more, and what a turn gathered
    // when its callbacks are done; null detaches (before the base is freed), writing what was gathered.
    void attach(event_base* eb);
    // While on (and attached), bytes gather until the end of the loop's turn; off writes what gathered.
    void gather(bool on);
    // Writes what waits, waiting at most ms for the descriptor; true when nothing is left.
    bool drain(int ms);

    // Whether n more bytes fit; false when the reader is gone. Offers what gathered to the descriptor first
    // when that would make the room.
    bool room(size_t n);
    // Bytes in order; ended says they end a line (the line that tells of drops waits for a line's end).
    void add(const char* s, size_t n, bool ended);
    // A whole line dropped, to be told.
    void lost();

    uint64_t dropped() const { return droppedlines; }
    size_t waiting() const { return queue.size() - head; }

private:
    void pump();  // writes what waits until the descriptor would block
    ssize_t put(const char* s, size_t n);
    static void onwritable(int fd, short what, void* arg);
    static void onturnend(int fd, short what, void* arg);

    int fd;          // where the bytes go
    int own = -1;    // the non-blocking description opened for it, if any (fd is then this one)
    bool socket = false;
    bool broken = false;  // the reader is gone for good: everything from now on is dropped
    size_t cap;
    std::string queue;    // bytes waiting, from head on
    size_t head = 0;
    bool atlineend = true;  // the bytes queued so far end with a whole line
    uint64_t droppedlines = 0;
    uint64_t untold = 0;    // dropped since the last line that said so
    event* ev = nullptr;    // the descriptor takes more
    bool armed = false;
    event* turnend = nullptr;  // made active when a turn's first bytes gather: it runs after the turn's others
    bool gathering = false;
    bool due = false;          // turnend is active
};

// One stream of the log (standard output or standard error) on its output, its own or one it shares.
class LogBuf : public std::streambuf {
public:
    LogBuf(int fd, size_t cap);
    explicit LogBuf(std::shared_ptr<LogOut> out);
    LogBuf(const LogBuf&) = delete;
    LogBuf& operator=(const LogBuf&) = delete;

    const std::shared_ptr<LogOut>& output() const { return out; }
    void attach(event_base* eb) { out->attach(eb); }
    void gather(bool on) { out->gather(on); }
    // Sends the current line's start too, then drains the output.
    bool drain(int ms);
    uint64_t dropped() const { return out->dropped(); }
    size_t waiting() const { return out->waiting(); }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    void take(const char* s, size_t n);     // bytes written by the server, in order
    void commit(const char* s, size_t n, bool ended);

    std::shared_ptr<LogOut> out;
    std::string partial;  // the line being written, up to its newline or the next flush
    bool midline = false;   // the start of the current line is queued already: its rest must follow it
    bool dropping = false;  // the start of the current line was dropped: so is its rest
    char area[4096];
};

// Whether two descriptors write into one stream of bytes: one pipe, socket or terminal, or one file through
// one offset (or both appending).
bool samestream(int a, int b);

// From main, before anything is written: standard output and standard error go through a LogBuf each. Lines
// still waiting when the process exits or terminates without closelog() are written on the way out.
void openlog(bool quiet);
// From start-up, once the event base exists, and with null before it is freed.
void attachlog(event_base* eb);
// From start-up around the loop: on while it runs, off once it has returned.
void gatherlog(bool on);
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
