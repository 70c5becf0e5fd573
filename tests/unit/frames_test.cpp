// Client frames as the frame loop sees them, read by read: length forms, masks, empty and oversized frames,
// frames cut by the transport, the close frame; and the headers of the frames the server writes.
#include <cstdio>
#include <string>
#include <vector>

#include "builders.h"
#include "harness.h"
#include "rules.h"
#include "wscodec.h"
#include "wswrite.h"

namespace {

constexpr uint32_t PID = 4242;

// The loop's first log line for one read.
std::string readline(const std::string& bytes) {
    std::string line = "read " + std::to_string(bytes.size()) + " bytes: ";
    char hex[4];
    for (unsigned char c : bytes) {
        std::snprintf(hex, sizeof hex, "%x ", unsigned(c));
        line += hex;
    }
    return line + "\n";
}

// A harness with one player, joined and upgraded on peer, its handshake bytes already read.
struct Bound {
    Harness h;
    Harness::Peer peer;
    Bound() {
        joined(h.sest, PID);
        peer = h.connect();
        h.feed(peer, upgradereq(PID));
        h.received(peer);
    }
    ~Bound() { close(peer.fd); }
    Player& player() { return h.sest.players[PID]; }
    bool open() const { return h.sest.connst.count(connkey(peer.bev)) != 0; }
};

// Captures standard output and gives it back even when an ASSERT leaves the case early.
struct Stdout {
    bool taken = false;
    Stdout() { testing::internal::CaptureStdout(); }
    ~Stdout() {
        if (!taken) testing::internal::GetCapturedStdout();
    }
    std::string take() {
        taken = true;
        return testing::internal::GetCapturedStdout();
    }
};

enum class Outcome { Open, Closing, Dropped };

struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string log;            // after the "read" line of each read
    Outcome outcome = Outcome::Open;
    Vec vel{};                  // the player's velocity afterwards
    bool started = false;       // an "s" came through
    bool marked = false;        // an "m" came through
    std::string partial{};      // bytes waiting for the rest of their frame
    std::string reply{};        // what the client receives
};

const std::string EMPTY = "  pong received\nEmpty message offset ";

std::vector<Case> cases() {
    std::string big(300, 'l');  // only the first of the 300 bytes is a command
    big[0] = 'r';
    const std::string keypress = text("s");
    // Binary frame headers alone: a payload at the cap is waited for, one over it is not.
    const std::string atcap = header(0x2, FRAME_PAYLOAD_CAP, false, Len::SixtyFour);
    const std::string over = header(0x2, FRAME_PAYLOAD_CAP + 1, false, Len::SixtyFour);
    const std::string cut64 = oddframe(WS_TEXT, "s", true, Len::SixtyFour).substr(0, 9);  // header cut short
    return {
        {"browser key press", {keypress}, "decoding: 0\n", Outcome::Open, {}, true},
        {"unmasked", {oddframe(WS_TEXT, "u", false)}, "decoding: 0\n", Outcome::Open, {0, SPEED}},
        {"16-bit length, 300 bytes", {text(big)}, "decoding: 0\n", Outcome::Open, {SPEED, 0}},
        {"16-bit length code for a short payload", {oddframe(WS_TEXT, "d", false, Len::Sixteen)}, "decoding: 0\n",
         Outcome::Open, {0, -SPEED}},
        {"64-bit length code", {oddframe(WS_TEXT, "m", true, Len::SixtyFour)}, "decoding: 0\n", Outcome::Open, {},
         false, true},
        {"64-bit length code, unmasked", {oddframe(WS_TEXT, "m", false, Len::SixtyFour)}, "decoding: 0\n",
         Outcome::Open, {}, false, true},
        {"pong", {frame(WS_PONG, "")}, "decoding: 0\n" + EMPTY + "6\n"},
        {"unmasked empty frame", {oddframe(WS_TEXT, "", false)}, "decoding: 0\n" + EMPTY + "2\n"},
        {"two frames in one read, in order", {text("d") + text("u")}, "decoding: 0\ndecoding: 7\n", Outcome::Open,
         {0, SPEED}},
        {"offsets in hexadecimal", {text("lxxxxxxx") + text("r") + frame(WS_PONG, "")},
         "decoding: 0\ndecoding: e\ndecoding: 15\n" + EMPTY + "6\n", Outcome::Open, {SPEED, 0}},
        {"a single leftover byte waits", {keypress + "\x81"}, "decoding: 0\n", Outcome::Open, {}, true, false,
         "\x81"},
        {"truncated 64-bit header waits", {cut64}, "decoding: 0\n", Outcome::Open, {}, false, false, cut64},
        {"payload cut short waits", {keypress.substr(0, 6)}, "decoding: 0\n", Outcome::Open, {}, false, false,
         keypress.substr(0, 6)},
        {"declared length at the cap waits", {atcap}, "decoding: 0\n", Outcome::Open, {}, false, false, atcap},
        {"declared length over the cap", {keypress + over + keypress},
         "decoding: 0\ndecoding: 7\nDropping weird message\n", Outcome::Dropped, {}, true},
        {"close with a status code", {frame(WS_CLOSE, "\x03\xe8") + text("u")}, "decoding: 0\n", Outcome::Closing, {},
         false, false, "", "\x88\x02\x03\xe8"},
        {"close without a code", {frame(WS_CLOSE, "")}, "decoding: 0\n" + EMPTY + "6\n", Outcome::Closing, {}, false,
         false, "", std::string("\x88\x00", 2)},
        {"unmasked close after a command", {text("s") + oddframe(WS_CLOSE, "\x03\xe9", false)},
         "decoding: 0\ndecoding: 7\n", Outcome::Closing, {}, true, false, "", "\x88\x02\x03\xe9"},
    };
}

}  // namespace

TEST(Frames, FrameTable) {
    auto check = [](const Case& c) {
        SCOPED_TRACE(c.name);
        Bound b;
        Stdout out;
        std::string expected;
        for (const std::string& read : c.reads) {
            b.h.feed(b.peer, read);
            expected += readline(read);
        }
        expected += c.log;
        const Player& p = b.player();
        EXPECT_EQ(p.vel, c.vel);
        EXPECT_EQ(p.waiting, !c.started);
        EXPECT_EQ(p.marking, c.marked);
        switch (c.outcome) {
        case Outcome::Open:
            ASSERT_TRUE(b.open());
            EXPECT_EQ(b.peer.conn(b.h.sest).partial, c.partial);
            EXPECT_EQ(b.h.received(b.peer), c.reply);
            break;
        case Outcome::Dropped:
            EXPECT_FALSE(b.open());
            EXPECT_EQ(p.connst, nullptr);
            expected += b.h.bevleft();
            break;
        case Outcome::Closing: {
            // Answered, the player let go at once, and the socket closed once the answer is out.
            ASSERT_TRUE(b.open());
            EXPECT_EQ(b.peer.conn(b.h.sest).connf, Connf::DISCONNECTING);
            EXPECT_EQ(p.connst, nullptr);
            EXPECT_EQ(p.prid, 0u);
            EXPECT_EQ(b.h.sest.campaign[0]->players.count(PID), 0u);
            b.h.feed(b.peer, text("r"));  // after the close: dropped without a line
            EXPECT_EQ(b.h.received(b.peer), c.reply);
            EXPECT_FALSE(b.open());
            EXPECT_EQ(p.vel, c.vel);
            expected += "Disconnecting a socket...\n" + b.h.bevleft();
            break;
        }
        }
        EXPECT_EQ(out.take(), expected);
    };
    for (const Case& c : cases()) check(c);
}

// The stream of two key presses, cut into two reads at every byte: each command arrives once, in order, and
// only the bytes of the unfinished frame wait between the reads.
TEST(Frames, SplitAtEveryByte) {
    const std::string first = text("d"), second = text("u");
    const std::string stream = first + second;
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Bound b;
        testing::internal::CaptureStdout();
        b.h.feed(b.peer, stream.substr(0, cut));
        const size_t whole = cut >= stream.size() ? stream.size() : cut >= first.size() ? first.size() : 0;
        EXPECT_EQ(b.peer.conn(b.h.sest).partial, stream.substr(whole, cut - whole));
        EXPECT_EQ(b.player().vel.y, whole == 0 ? 0 : whole == first.size() ? -SPEED : SPEED);
        b.h.feed(b.peer, stream.substr(cut));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(b.player().vel, (Vec{0, SPEED}));
        EXPECT_EQ(b.peer.conn(b.h.sest).partial, "");
        EXPECT_TRUE(b.open());
    }
}

// After its close frame the player can come back at once on a new connection, at its level.
TEST(Frames, PidReusableRightAfterClose) {
    Bound b;
    b.player().xp = 3;
    place(b.h.sest, b.player(), *b.h.sest.campaign[3], {0, 0});
    b.h.feed(b.peer, frame(WS_CLOSE, "\x03\xe8"));
    auto again = b.h.connect();
    b.h.feed(again, upgradereq(PID));
    const std::string got = b.h.received(again);
    EXPECT_EQ(got.substr(0, 32), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(again.conn(b.h.sest).connf, Connf::WSREQUESTED | Connf::WSACCEPTED);
    EXPECT_EQ(b.player().connst, &again.conn(b.h.sest));
    EXPECT_EQ(b.player().prid, b.h.sest.campaign[3]->rid);
    b.h.feed(again, text("s"));
    EXPECT_FALSE(b.player().waiting);
    close(again.fd);
}

TEST(Frames, TextFrameHeaders) {
    struct Case {
        size_t n;
        std::string head;
    } cases[] = {
        {1, "\x81\x01"},
        {125, "\x81\x7d"},
        {126, std::string("\x81\x7e\x00\x7e", 4)},
        {300, "\x81\x7e\x01\x2c"},
        {65535, "\x81\x7e\xff\xff"},
        {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        Harness h(false);
        auto peer = h.connect();
        std::string payload(c.n, 'v');
        payload.back() = 'w';
        wstext(peer.bev, payload);
        const std::string got = h.received(peer);
        EXPECT_EQ(got.size(), c.head.size() + c.n);  // compared in parts: a failure must not print 64 KiB
        EXPECT_EQ(got.substr(0, c.head.size()), c.head);
        EXPECT_TRUE(got.substr(c.head.size()) == payload);
        close(peer.fd);
    }
    Harness h(false);
    auto peer = h.connect();
    wsping(peer.bev);
    EXPECT_EQ(h.received(peer), std::string("\x89\x00", 2));
    close(peer.fd);
}
