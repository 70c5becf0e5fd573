// What the sentinels and the master answer, read by the pure functions of sentinel.h: replies built from the
// bytes Redis sends, so every case is one a peer can really produce.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <string>

#include "rediscall.h"
#include "sentinel.h"

namespace {

// The reply is separate from the reader that built it, so the reader can be freed on return while
// the caller owns the reply through ReplyPtr. An error reply such as -NOAUTH still parses with
// REDIS_OK; it differs only in its type.
ReplyPtr parse(const std::string& resp) {
    std::unique_ptr<redisReader, void (*)(redisReader*)> reader(redisReaderCreate(), redisReaderFree);
    redisReaderFeed(reader.get(), resp.data(), resp.size());
    void* reply = nullptr;
    EXPECT_EQ(redisReaderGetReply(reader.get(), &reply), REDIS_OK) << resp;
    // hiredis also returns REDIS_OK when the bytes stop short of a whole reply, and leaves the
    // pointer null. A wrong length in a table row therefore shows up here and is not mistaken for
    // a missing answer.
    EXPECT_NE(reply, nullptr) << resp;
    return ReplyPtr(static_cast<redisReply*>(reply), freeReplyObject);
}

}  // namespace

TEST(Sentinel, MasterAddrTable) {
    struct Case {
        std::string resp;
        std::string host;  // empty: refused with why
        uint16_t port = 0;
        std::string why = "";
    };
    // Taking the literal by reference keeps its array size, so a NUL inside it survives; building
    // the string from a plain pointer would stop there. The 1 taken off is the literal's own
    // terminator.
    const auto bytes = [](const auto& lit) { return std::string(lit, sizeof lit - 1); };
    const std::string notaddr = "it answered an address that is not a numeric one with a port";
    // Two refusals are kept apart: a reply that is not an array of exactly two strings (an integer
    // port counts as this) and one of the right shape whose host or port is unusable. Port 65535
    // passes while 0 and 65536 do not, the latter being 0 if cut to 16 bits.
    const Case cases[] = {
        {"*2\r\n$9\r\n127.0.0.1\r\n$4\r\n6379\r\n", "127.0.0.1", 6379},
        {"*2\r\n$8\r\n10.0.0.2\r\n$5\r\n65535\r\n", "10.0.0.2", 65535},
        {"*2\r\n$3\r\n::1\r\n$5\r\n26379\r\n", "::1", 26379},
        {"$-1\r\n", "", 0, "it does not know the master"},
        {"*-1\r\n", "", 0, "it does not know the master"},  // the nil array is a nil too
        {"-NOAUTH Authentication required.\r\n", "", 0, "it answered: NOAUTH Authentication required."},
        {"+OK\r\n", "", 0, "it answered something else than an address"},
        {"*1\r\n$9\r\n127.0.0.1\r\n", "", 0, "it answered something else than an address"},
        {"*3\r\n$9\r\n127.0.0.1\r\n$4\r\n6379\r\n$1\r\nx\r\n", "", 0, "it answered something else than an address"},
        {"*2\r\n$9\r\n127.0.0.1\r\n:6379\r\n", "", 0, "it answered something else than an address"},
        // A name would have the loop wait for a resolver at every reconnect.
        {"*2\r\n$15\r\nredis.internal.\r\n$4\r\n6379\r\n", "", 0, notaddr},
        {"*2\r\n$0\r\n\r\n$4\r\n6379\r\n", "", 0, notaddr},
        {"*2\r\n$9\r\n127.0.0.1\r\n$1\r\n0\r\n", "", 0, notaddr},
        {"*2\r\n$9\r\n127.0.0.1\r\n$5\r\n65536\r\n", "", 0, notaddr},
        {"*2\r\n$9\r\n127.0.0.1\r\n$5\r\n-6379\r\n", "", 0, notaddr},
        {"*2\r\n$9\r\n127.0.0.1\r\n$0\r\n\r\n", "", 0, notaddr},
        {bytes("*2\r\n$10\r\n127.0.0.1\0\r\n$4\r\n6379\r\n"), "", 0, notaddr},  // a NUL inside: not the address before it
        {"*2\r\n$60\r\n" + std::string(60, '1') + "\r\n$4\r\n6379\r\n", "", 0, notaddr},
    };
    for (const Case& c : cases) {
        const ReplyPtr r = parse(c.resp);
        // Filled beforehand so that a refusal can be seen to leave the caller's address untouched.
        MasterAddr addr{"unchanged", 1};
        std::string why;
        const bool ok = readmasteraddr(r.get(), &addr, &why);
        EXPECT_EQ(ok, !c.host.empty()) << c.resp;
        if (ok) {
            EXPECT_EQ(addr, (MasterAddr{c.host, c.port})) << c.resp;
        } else {
            EXPECT_EQ(why, c.why) << c.resp;
            EXPECT_EQ(addr, (MasterAddr{"unchanged", 1})) << c.resp;
        }
    }
    std::string why;
    MasterAddr addr;
    EXPECT_FALSE(readmasteraddr(nullptr, &addr, &why));
    EXPECT_EQ(why, "no answer");
}

TEST(Sentinel, RoleTable) {
    // Only an array whose first element is exactly the string master counts: the bare string, a
    // longer word, an integer in first place and an empty array all give false.
    const std::pair<std::string, bool> cases[] = {
        {"*3\r\n$6\r\nmaster\r\n:3129659\r\n*0\r\n", true},
        {"*5\r\n$5\r\nslave\r\n$9\r\n127.0.0.1\r\n:9999\r\n$9\r\nconnected\r\n:3167038\r\n", false},
        {"*2\r\n$8\r\nsentinel\r\n*0\r\n", false},
        {"-READONLY You can't write against a read only replica.\r\n", false},
        {"*0\r\n", false},
        {"*1\r\n:1\r\n", false},
        {"$6\r\nmaster\r\n", false},
        {"*1\r\n$7\r\nmasters\r\n", false},
    };
    // The temporary reply lives until the full expression ends, so the raw pointer stays good
    // during the call.
    for (const auto& [resp, master] : cases) EXPECT_EQ(readrolemaster(parse(resp).get()), master) << resp;
    EXPECT_FALSE(readrolemaster(nullptr));
}

TEST(Sentinel, SwitchMasterTable) {
    struct Case {
        std::string payload;
        std::string host;  // empty: not ours, or not well formed
        uint16_t port = 0;
    };
    // The fields are the master's name, its old host and port, then the new host and port, parted
    // by single spaces; a doubled or trailing space is refused. The last row passes its length, 31
    // + 1 + 6 = 38, to carry the NUL and what follows it.
    const Case cases[] = {
        {"world 127.0.0.1 30000 127.0.0.1 30001", "127.0.0.1", 30001},
        {"world 10.0.0.1 6379 ::1 6380", "::1", 6380},
        {"other 127.0.0.1 30000 127.0.0.1 30001", ""},
        {"worl 127.0.0.1 30000 127.0.0.1 30001", ""},
        {"world 127.0.0.1 30000 127.0.0.1", ""},
        {"world 127.0.0.1 30000 127.0.0.1 30001 x", ""},
        {"world 127.0.0.1 30000 127.0.0.1 30001 ", ""},
        {"world  127.0.0.1 30000 127.0.0.1 30001", ""},
        {"world 127.0.0.1 30000 name.internal 30001", ""},
        {"world 127.0.0.1 30000 127.0.0.1 0", ""},
        {"world 127.0.0.1 30000 127.0.0.1 99999", ""},
        {"", ""},
        {std::string("world 127.0.0.1 30000 127.0.0.1\0 30001", 38), ""},
    };
    for (const Case& c : cases) {
        MasterAddr to{"unchanged", 1};
        // The name must match whole, so both other and the prefix worl are refused.
        const bool ok = readswitchmaster(c.payload, "world", &to);
        EXPECT_EQ(ok, !c.host.empty()) << c.payload;
        EXPECT_EQ(to, (ok ? MasterAddr{c.host, c.port} : MasterAddr{"unchanged", 1})) << c.payload;
    }
}

TEST(Sentinel, ShowAddr) {
    EXPECT_EQ(showaddr({"10.0.0.2", 6379}), "10.0.0.2:6379");
    // Without the brackets the port's colon could not be told from those of the IPv6 address.
    EXPECT_EQ(showaddr({"::1", 6379}), "[::1]:6379");
}
