// The server side of the opening handshake: the accept value, the reply bytes with the ping behind them,
// and the requests whose key cannot be used.
#include <string>

#include "builders.h"
#include "harness.h"
#include "wswrite.h"

TEST(Handshake, AcceptsOrRefusesTheKey) {
    const std::string keyline = "Sec-WebSocket-Key: " + RFC_KEY;
    const auto req = [](const std::string& line, const std::string& ending) { return oddupgrade("7", line, ending); };
    struct Case {
        const char* name;
        std::string req;
        bool accepted;
    } cases[] = {
        // The name, ": ", the key and the blank line's CR LF CR LF: exactly as many bytes as the key test asks
        // for from the name on. One byte fewer is refused.
        {"full request", req(keyline, "\r\n\r\n"), true},
        {"extra headers after the key", req(keyline, "\r\nSec-WebSocket-Protocol: chat\r\n\r\n"), true},
        {"key line last, one CR LF", req(keyline, "\r\n"), false},
        {"one byte short of the blank line", req(keyline, "\r\n\r"), false},
        {"lower-case header name", req("sec-websocket-key: " + RFC_KEY, "\r\n\r\n"), false},
        {"no key at all", req("", "\r\n"), false},
        {"NUL before the name", req(std::string("X-Pad: \0\r\n", 10) + keyline, "\r\n\r\n"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(false);
        auto peer = h.connect();
        testing::internal::CaptureStdout();
        const bool ok = wsconnect(peer.bev, c.req.c_str(), c.req.size());
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(h.received(peer), SWITCHING + std::string("\x89\x00", 2));
            EXPECT_EQ(log, "Client key = '" + RFC_KEY + "' \n\n");
        } else {
            EXPECT_EQ(h.received(peer), "");
            EXPECT_EQ(log, "");
        }
        close(peer.fd);
    }
}

// The key is taken as it stands, just after the name, a colon and one space: a second space shifts it by one, and
// the client (not the server) finds the accept value wrong.
TEST(Handshake, KeyIsUsedUnaltered) {
    Harness h(false);
    auto peer = h.connect();
    const std::string req = oddupgrade("7", "Sec-WebSocket-Key:  " + RFC_KEY, "\r\n\r\n");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(wsconnect(peer.bev, req.c_str(), req.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Client key = ' " + RFC_KEY.substr(0, 23) + "' \n\n");
    EXPECT_EQ(h.received(peer).substr(0, 30), SWITCHING.substr(0, 30));
    close(peer.fd);
}
