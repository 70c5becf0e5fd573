// A player's lease in the world: its key and holder as operators read them with redis-cli, and the reading of
// the claim script's answer (the script itself runs in Redis: the world's system tests take and renew leases).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lease.h"

TEST(Lease, KeysAndHolders) {
    EXPECT_EQ(onlinekey("maze", 65537), "maze:online:65537");
    EXPECT_EQ(onlinekey("blue-2", 4294967295u), "blue-2:online:4294967295");
    EXPECT_EQ(leaseholder(0x00ab00cd00ef0012ull), "00ab00cd00ef0012");
    EXPECT_EQ(leaseholder(~0ull), "ffffffffffffffff");
}

TEST(Lease, ClaimAnswers) {
    struct Case {
        std::string text;
        size_t nkeys;
        bool ok;
        std::vector<size_t> taken;
    };
    const Case cases[] = {
        {"", 1, true, {}},                 // the one key is this process's now
        {"1", 1, true, {0}},               // another process holds it
        {"", 1000, true, {}},              // a renewal that kept every lease
        {"2 7 1000", 1000, true, {1, 6, 999}},
        {"1001", 1000, false, {}},         // beyond the keys sent
        {"0", 3, false, {}},
        {"01", 3, false, {}},
        {"3 2", 3, false, {}},             // not as the script walks the keys
        {"2 2", 3, false, {}},
        {"1  2", 3, false, {}},
        {"1 ", 3, false, {}},
        {" 1", 3, false, {}},
        {"1,2", 3, false, {}},
        {"-1", 3, false, {}},
        {"99999999999", 3, false, {}},     // more digits than any position
        {"OK", 1, false, {}},
    };
    for (const Case& c : cases) {
        std::vector<size_t> taken{42};
        EXPECT_EQ(decodeclaim(c.text, c.nkeys, &taken), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(taken, c.taken) << "'" << c.text << "'";
        }
    }
}
