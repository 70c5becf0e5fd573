// The server side of the opening handshake: the accept value, the reply bytes with the ping behind them,
// and the requests whose key cannot be used.
#include <string>

#include "harness.h"
#include "wswrite.h"

namespace {

const std::string RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string REPLY =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

std::string request(const std::string& keyline, const std::string& ending) {
    return "GET /?pid=7 HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\nOrigin: http://example.com\r\n" +
           keyline + ending;
}

}  // namespace

TEST(Handshake, AcceptsOrRefusesTheKey) {
    const std::string keyline = "Sec-WebSocket-Key: " + RFC_KEY;
    struct Case {
        const char* name;
        std::string req;
        bool accepted;
    } cases[] = {
        // 43 bytes of name and key, then the 4 bytes that end a request: exactly the 47 asked for.
        {"full request", request(keyline, "\r\n\r\n"), true},
        {"extra headers after the key", request(keyline, "\r\nSec-WebSocket-Protocol: chat\r\n\r\n"), true},
        {"key line last, one CR LF (45 bytes)", request(keyline, "\r\n"), false},
        {"46 bytes from the name on", request(keyline, "\r\n\r"), false},
        {"lower-case header name", request("sec-websocket-key: " + RFC_KEY, "\r\n\r\n"), false},
        {"no key at all", request("", "\r\n"), false},
        {"NUL before the name", request(std::string("X-Pad: \0\r\n", 10) + keyline, "\r\n\r\n"), false},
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
            EXPECT_EQ(h.received(peer), REPLY + std::string("\x89\x00", 2));
            EXPECT_EQ(log, "Client key = '" + RFC_KEY + "' \n\n");
        } else {
            EXPECT_EQ(h.received(peer), "");
            EXPECT_EQ(log, "");
        }
        close(peer.fd);
    }
}

// The key is taken as it stands, 19 bytes after the start of the name: a second space shifts it by one, and
// the client (not the server) finds the accept value wrong.
TEST(Handshake, KeyIsUsedUnaltered) {
    Harness h(false);
    auto peer = h.connect();
    const std::string req = request("Sec-WebSocket-Key:  " + RFC_KEY, "\r\n\r\n");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(wsconnect(peer.bev, req.c_str(), req.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Client key = ' " + RFC_KEY.substr(0, 23) + "' \n\n");
    EXPECT_EQ(h.received(peer).substr(0, 30), REPLY.substr(0, 30));
    close(peer.fd);
}
