// The bot's side of the protocol: requests, reply checks, masked frames and the reading of view messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "proto.h"
#include "wscodec.h"

// Each row is one state of the bytes received so far. A reply cut short must come back as MORE, so
// that a slow read is not mistaken for a refusal.
TEST(BotProto, JoinReplies) {
    struct Case {
        const char* name;
        std::string in;
        Reply want;
        uint32_t pid;
    };
    // Ends right before the length's value, so each row that uses it states its own length.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-length: ";
    // "Hello, 65537" is 7 + 5 = 12 bytes, the declared length. The cut body has 10 of the 12 and
    // waits, while "Hello, 6553x" has all 12 and is refused for its text. In the last row, taking
    // either 3 for the length would cut the body to "Hel".
    const Case cases[] = {
        {"whole", head + "12\r\nConnection: Closed\r\n\r\nHello, 65537", Reply::OK, 65537},
        {"body cut", head + "12\r\nConnection: Closed\r\n\r\nHello, 655", Reply::MORE, 0},
        {"head cut", head + "12\r\nConnection: Clo", Reply::MORE, 0},
        {"other body", head + "5\r\n\r\nHello", Reply::REFUSED, 0},
        {"trailing junk", head + "12\r\n\r\nHello, 6553x", Reply::REFUSED, 0},
        {"pid 0", head + "8\r\n\r\nHello, 0", Reply::REFUSED, 0},
        {"not 200", "HTTP/1.1 404 Not Found\r\n\r\n", Reply::REFUSED, 0},
        // Passed on by the nginx front: its own field names, and a connection it would keep open.
        {"front", "HTTP/1.1 200 OK\r\nServer: nginx\r\nDate: Mon, 14 Dec 2026 11:14:59 GMT\r\n"
                  "Content-Type: text/html\r\nContent-Length: 16\r\nConnection: keep-alive\r\n"
                  "Cache-Control: no-store\r\n\r\nHello, 748683271",
         Reply::OK, 748683271},
        {"front, body cut", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\nConnection: keep-alive\r\n\r\nHello, 7486",
         Reply::MORE, 0},
        {"front, no server behind it", "HTTP/1.1 502 Bad Gateway\r\nServer: nginx\r\nContent-Length: 150\r\n\r\n<html>",
         Reply::REFUSED, 0},
        // A world that cannot store the player now: the same join later.
        {"busy", "HTTP/1.1 503 Service Unavailable\r\nContent-length: 4\r\nRetry-After: 1\r\n\r\nbusy", Reply::BUSY, 0},
        {"busy, head cut", "HTTP/1.1 503 Service Unavailable\r\nRetry-Af", Reply::MORE, 0},
        // Neither names the length: the body runs to the end of what came.
        {"longer field names", "HTTP/1.1 200 OK\r\nX-Content-Length: 3\r\nContent-Lengthy: 3\r\n\r\nHello, 65537",
         Reply::OK, 65537},
    };
    for (const Case& c : cases) {
        uint32_t pid = 0;
        std::string why;
        EXPECT_EQ(parsejoin(c.in, &pid, &why), c.want) << c.name;
        // The pid counts for an accepted join alone: the 0 in the other rows is a filler and is
        // not compared.
        if (c.want == Reply::OK) {
            EXPECT_EQ(pid, c.pid) << c.name;
        }
        if (c.want == Reply::REFUSED) {
            EXPECT_FALSE(why.empty()) << c.name;
        }
    }
    EXPECT_EQ(joinrequest("h", 4), "GET /?canijoinpls=4 HTTP/1.1\r\nHost: h\r\n\r\n");
}

// Two steps of one path: parseupgrade tells a busy server from a refusing one, and retryafter
// reads from the same kind of head how long to wait.
TEST(BotProto, BusyRepliesAndTheirWait) {
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    size_t headlen = 0;
    std::string why;
    // There is no accept value in this reply, yet it is BUSY and not REFUSED: the 503 decides
    // first.
    EXPECT_EQ(parseupgrade("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n\r\n", key, &headlen, &why),
              Reply::BUSY);
    // The reason is the status line in quotes, without its line end or the fields after it.
    EXPECT_EQ(why, "\"HTTP/1.1 503 Service Unavailable\"");
    // The field name matches in either letter case, and the space after the colon may be missing.
    // A 0 is kept as a real answer, but a value that is not a plain number as a whole falls back
    // to 1 second: "2x" does not count as 2.
    const struct Case {
        std::string head;
        double seconds;
    } cases[] = {
        {"HTTP/1.1 503 x\r\nRetry-After: 1\r\n\r\n", 1},
        {"HTTP/1.1 503 x\r\nretry-after:3\r\n\r\n", 3},
        {"HTTP/1.1 503 x\r\nRetry-After: 0\r\n\r\n", 0},
        {"HTTP/1.1 503 x\r\nRetry-After: 3600\r\n\r\n", RETRY_AFTER_MAX_S},  // bounded
        {"HTTP/1.1 503 x\r\n\r\n", 1},                                        // none named
        {"HTTP/1.1 503 x\r\nRetry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n\r\n", 1},  // a date: not read
        {"HTTP/1.1 503 x\r\nRetry-After: -5\r\n\r\n", 1},
        {"HTTP/1.1 503 x\r\nRetry-After: 2x\r\n\r\n", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(retryafter(c.head), c.seconds) << c.head;
}

// headlen and why are shared by all the calls below, so each check of them has to stay right after
// the call that it belongs to.
TEST(BotProto, UpgradeChecksTheAcceptValue) {
    // The example nonce and accept value of RFC 6455, section 1.3.
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    EXPECT_EQ(acceptvalue(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // A key is 16 bytes in Base64: five groups of three and one byte over make six groups of four
    // characters, 24 in all.
    EXPECT_EQ(wskey(1, 2).size(), 24u);
    const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    size_t headlen = 0;
    std::string why;
    // The extra byte is the start of the server's ping, arriving in the same read. headlen must
    // stop before it, or the frame reader would lose the first byte of its stream.
    EXPECT_EQ(parseupgrade(ok + "\x89", key, &headlen, &why), Reply::OK);
    EXPECT_EQ(headlen, ok.size());
    // Without the last newline the blank line that ends the head is incomplete, so the answer is
    // to wait, although the accept value is already there.
    EXPECT_EQ(parseupgrade(ok.substr(0, ok.size() - 1), key, &headlen, &why), Reply::MORE);
    // A well-formed reply, but computed from another key than the one passed in.
    EXPECT_EQ(parseupgrade(ok, "AAAAAAAAAAAAAAAAAAAAAA==", &headlen, &why), Reply::REFUSED);
    EXPECT_EQ(parseupgrade("HTTP/1.1 400 Bad\r\n\r\n", key, &headlen, &why), Reply::REFUSED);
    EXPECT_EQ(why, "\"HTTP/1.1 400 Bad\"");
    // As nginx passes it on, and with the field name in other letter cases.
    const std::string front = "HTTP/1.1 101 Switching Protocols\r\nServer: nginx\r\n"
                              "Date: Mon, 14 Dec 2026 11:16:18 GMT\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    EXPECT_EQ(parseupgrade(front + "\x89", key, &headlen, &why), Reply::OK);
    EXPECT_EQ(headlen, front.size());
    // Status 101 and the right accept value are enough: this head has no Upgrade or Connection
    // field, and its reason phrase differs.
    EXPECT_EQ(parseupgrade("HTTP/1.1 101 OK\r\nsec-websocket-accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", key,
                           &headlen, &why),
              Reply::OK);
    // The field name has to match from its first letter; finding it inside a longer name is not
    // enough.
    EXPECT_EQ(parseupgrade("HTTP/1.1 101 OK\r\nX-Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n", key,
                           &headlen, &why),
              Reply::REFUSED);
    // The value is compared to its end, so a correct start with one more character is refused.
    EXPECT_EQ(parseupgrade("HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=x\r\n\r\n", key,
                           &headlen, &why),
              Reply::REFUSED);
    // Unlike a 503, a 429 counts as a refusal and not as BUSY.
    EXPECT_EQ(parseupgrade("HTTP/1.1 429 Too Many Requests\r\nServer: nginx\r\n\r\n", key, &headlen, &why),
              Reply::REFUSED);
    EXPECT_EQ(why, "\"HTTP/1.1 429 Too Many Requests\"");

    // What the server's handshake looks for: the two header texts, the pid and the key after ": ".
    const std::string req = upgraderequest("h", 50200, 4294967295u, key);
    // The largest 32-bit pid would show up as -1 if it were printed as signed. The space at the
    // end proves that no digit follows.
    EXPECT_NE(req.find("?pid=4294967295 "), std::string::npos);
    EXPECT_NE(req.find("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"), std::string::npos);
    EXPECT_NE(req.find("Sec-WebSocket-Key: " + key + "\r\n"), std::string::npos);
}

// Byte for byte what the front takes: its paths, a Host header naming it, and the number on the upgrade too.
TEST(BotProto, FrontRequests) {
    EXPECT_EQ(frontjoinrequest("127.0.0.1:8080", 0),
              "GET /join?canijoinpls=0 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(frontupgraderequest("[::1]:50340", 4294967295u, 12, "dGhlIHNhbXBsZSBub25jZQ=="),
              "GET /ws?pid=4294967295&n=12 HTTP/1.1\r\nHost: [::1]:50340\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n");
    // Port 80 is HTTP's default and is left out. An IPv6 address gets its brackets with or without
    // a port, since its own colons could be read as the start of one.
    EXPECT_EQ(hostheader("maze.example.org", 80), "maze.example.org");
    EXPECT_EQ(hostheader("127.0.0.1", 8080), "127.0.0.1:8080");
    EXPECT_EQ(hostheader("::1", 8080), "[::1]:8080");
    EXPECT_EQ(hostheader("::1", 80), "[::1]");
}

TEST(BotProto, HostAndPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    // 4294967377 is 2^32 + 81: a parser that wrapped at 32 bits would take it for port 81, just as
    // 65536 would wrap to 0 in 16 bits. An IPv6 address needs brackets, and brackets accept
    // nothing but such an address.
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"localhost:1", true, "localhost", 1},
        {"maze.example.org:65535", true, "maze.example.org", 65535},
        {"[::1]:50340", true, "::1", 50340},
        {"[2001:db8::7]:80", true, "2001:db8::7", 80},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {":8080", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:080", false, "", 0},
        {"127.0.0.1:80a", false, "", 0},
        {"127.0.0.1:-80", false, "", 0},
        {"127.0.0.1:4294967377", false, "", 0},
        {"::1:8080", false, "", 0},
        {"[::1]8080", false, "", 0},
        {"[]:8080", false, "", 0},
        {"[localhost]:8080", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        // Values that no row expects, so that a write to either output on a failed parse shows.
        std::string host = "unchanged";
        uint16_t port = 7;
        ASSERT_EQ(parsehostport(c.text, &host, &port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        } else {
            EXPECT_EQ(host, "unchanged") << c.text;
            EXPECT_EQ(port, 7) << c.text;
        }
    }
}

TEST(BotProto, ClientFramesAreMaskedAndUnmaskTheServersWay) {
    // 125 is the longest payload whose length fits the second header byte; 126 is the first to
    // need the 16-bit form.
    for (size_t n : {size_t(1), size_t(125), size_t(126), size_t(300)}) {
        std::string payload(n, 'u');
        payload[0] = 's';
        std::string frame = clientframe(WS_TEXT, payload, 0xA1B2C3D4u);
        // 0x80 marks the final fragment and 1 is the text opcode.
        EXPECT_EQ(uint8_t(frame[0]), 0x81);
        EXPECT_TRUE(uint8_t(frame[1]) & 0x80) << n;
        EXPECT_NE(frame.substr(frame.size() - n), payload) << n;
        // Unmasking happens in place, so frame itself holds the plain payload from f.head on
        // afterwards. The cap is set to the maximum so that size does not matter here. For 300
        // bytes the head is 2 + 2 length bytes + 4 key bytes = 8, and the whole frame 308.
        const Frame f = parseframe(reinterpret_cast<uint8_t*>(frame.data()), frame.size(), UINT64_MAX);
        ASSERT_EQ(f.status, FrameStatus::Whole) << n;
        EXPECT_EQ(f.opcode, WS_TEXT);
        ASSERT_EQ(f.head + f.len, frame.size()) << n;
        EXPECT_EQ(frame.substr(f.head), payload) << n;
    }
    // Even an empty frame carries the mask bit and its four key bytes. The expected string needs
    // its length, 6, spelled out because the zeros would end it early.
    const std::string pong = clientframe(WS_PONG, "", 0);
    EXPECT_EQ(pong, std::string("\x8A\x80\0\0\0\0", 6));
}

// serverframe returns the size of the head, 0 while the head is incomplete, and SIZE_MAX for a
// frame it rejects.
TEST(BotProto, ServerFrameHeads) {
    uint8_t op = 0;
    uint64_t len = 0;
    const uint8_t ping[] = {0x89, 0x00};
    EXPECT_EQ(serverframe(ping, 2, &op, &len), 2u);
    EXPECT_EQ(op, WS_PING);
    EXPECT_EQ(len, 0u);
    // 0x7E is 126, which announces a two-byte length, high byte first: 0x01 * 256 + 0x2C = 300.
    // None of the payload is present, and the head is still read.
    const uint8_t text16[] = {0x81, 0x7E, 0x01, 0x2C};
    EXPECT_EQ(serverframe(text16, 3, &op, &len), 0u);  // length bytes not all in yet
    EXPECT_EQ(serverframe(text16, 4, &op, &len), 4u);
    EXPECT_EQ(len, 300u);
    // Complete with its key (1 to 4) and one payload byte, so it is rejected for the mask bit and
    // not for missing bytes: a server must not mask.
    const uint8_t masked[] = {0x81, 0x81, 1, 2, 3, 4, 5};
    EXPECT_EQ(serverframe(masked, 7, &op, &len), SIZE_MAX);
}

// Only a restart's close (1012) brings a bot back at once; any other close, or none, waits as a lost
// connection does.
TEST(BotProto, CloseCodes) {
    struct Case {
        std::string payload;
        uint16_t code;
        bool restart;
    };
    // The code is sent high byte first: 0x03 * 256 + 0xF4 = 1012. Fewer than two bytes give 0,
    // which stands for no code.
    const Case cases[] = {
        {std::string("\x03\xF4", 2), 1012, true},
        {std::string("\x03\xF4going away for a restart", 26), 1012, true},  // with a reason after the code
        {std::string("\x03\xE8", 2), 1000, false},
        {std::string("\x03\xE9", 2), 1001, false},
        {std::string("\xF4\x03", 2), 62467, false},  // the bytes the other way round
        {"", 0, false},                                // no code at all
        {std::string("\x03", 1), 0, false},            // cut short
    };
    for (const Case& c : cases) {
        EXPECT_EQ(closecode(c.payload), c.code) << c.payload.size();
        EXPECT_EQ(closecode(c.payload) == WS_CLOSE_RESTART, c.restart) << c.code;
    }
}

TEST(BotProto, ViewMessages) {
    // '#' is character 35 and reads as 3, so a cell is its character less 32.
    const std::string window(49, '#');  // cell value 3 everywhere
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // The window is taken by count, 49 characters, which is why commas may be cells. One short, it
    // swallows the 3 of "3250" and leaves x at 250. The player's own x passes at 3000 and 3999 and
    // fails at 4000, while a neighbour may be outside that range. Each record has seven fields and
    // its closing semicolon.
    const Case cases[] = {
        {"own only", window + "3250,3600,2500,0,17,112,0;", true},
        {"with neighbours", window + "3000,3999,0,-2500,0,0,1;1100,6400,0,-2500,1,44,2;", true},
        {"comma and semicolon cells", std::string(49, ',') + "3250,3600,0,0,1,2,0;", true},
        {"short window", window.substr(1) + "3250,3600,0,0,1,2,0;", false},
        {"outside the centre cell", window + "4000,3600,0,0,1,2,0;", false},
        {"six fields", window + "3250,3600,0,0,1,2;", false},
        {"no terminator", window + "3250,3600,0,0,1,2,0", false},
        {"cell out of range", std::string(48, '#') + "@" + "3250,3600,0,0,1,2,0;", false},
        {"bad flag", window + "3250,3600,0,0,1,2,2;", false},
        {"the w message", "w", false},
    };
    for (const Case& c : cases) {
        View v;
        EXPECT_EQ(parseview(c.text, v), c.ok) << c.name;
    }
    View v;
    // Opposite signs and different numbers in the fields make a swapped pair show.
    ASSERT_TRUE(parseview(window + "3250,3600,2500,-2500,17,112,1;", v));
    EXPECT_EQ(v.cells[0], 3);
    EXPECT_EQ(v.own.x, 3250);
    EXPECT_EQ(v.own.y, 3600);
    EXPECT_EQ(v.own.vx, 2500);
    EXPECT_EQ(v.own.vy, -2500);
    // The id is split over two fields, high part first: 17 * 256 + 112 = 4464.
    EXPECT_EQ(v.own.idhi * 256 + v.own.idlo, 17u * 256 + 112);
    EXPECT_EQ(v.own.flags, 1);
}
