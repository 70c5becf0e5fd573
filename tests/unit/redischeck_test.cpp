// What the world makes of Redis's own answers: the eviction policy read from INFO and judged, and error
// replies logged once per kind and minute.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "redischeck.h"

TEST(RedisCheck, EvictionPolicyFromInfo) {
    const std::string info =
        "# Memory\r\nused_memory:1017912\r\nmaxmemory:0\r\nmaxmemory_human:0B\r\nmaxmemory_policy:allkeys-lru\r\n"
        "allocator_frag_ratio:1.35\r\n";
    EXPECT_EQ(infofield(info, "maxmemory_policy"), "allkeys-lru");
    EXPECT_EQ(infofield(info, "maxmemory"), "0");  // not the longer field that starts with it
    EXPECT_EQ(infofield(info, "allocator_frag_ratio"), "1.35");
    EXPECT_EQ(infofield(info, "policy"), "");
    EXPECT_EQ(infofield("maxmemory_policy:noeviction", "maxmemory_policy"), "noeviction");  // the last line bare
    EXPECT_EQ(infofield("", "maxmemory_policy"), "");

    const struct {
        const char* policy;
        bool evicts;
    } cases[] = {{"noeviction", false},  {"volatile-lru", false}, {"volatile-lfu", false},
                 {"volatile-ttl", false}, {"volatile-random", false}, {"allkeys-lru", true},
                 {"allkeys-lfu", true},   {"allkeys-random", true},   {"", false}};
    for (const auto& c : cases) EXPECT_EQ(evictsplayers(c.policy), c.evicts) << c.policy;
}

TEST(RedisCheck, ErrorsLoggedOncePerKindAndMinute) {
    const TimePoint t0{std::chrono::seconds(1700000000)};
    const auto at = [t0](int s) { return t0 + std::chrono::seconds(s); };
    ErrorLog log;
    EXPECT_TRUE(logerror(log, "INCRBY", "ERR value is not an integer or out of range", at(0)));
    EXPECT_FALSE(logerror(log, "INCRBY", "ERR value is not an integer or out of range", at(1)));
    EXPECT_FALSE(logerror(log, "INCRBY", "ERR another text of the same kind", at(59)));
    EXPECT_TRUE(logerror(log, "INCRBY", "WRONGTYPE Operation against a key holding the wrong kind", at(2)));
    EXPECT_TRUE(logerror(log, "SET", "ERR value is not an integer or out of range", at(3)));
    EXPECT_TRUE(logerror(log, "INCRBY", "ERR value is not an integer or out of range", at(60)));
    EXPECT_FALSE(logerror(log, "INCRBY", "ERR value is not an integer or out of range", at(61)));

    // Kinds past the memory's size push the oldest out, so a stream of new kinds costs a bounded amount.
    for (size_t i = 0; i < 2 * COMMAND_ERROR_KINDS; i++) {
        EXPECT_TRUE(logerror(log, "GET", "E" + std::to_string(i) + " text", at(100 + int(i))));
    }
    EXPECT_EQ(log.logged.size(), COMMAND_ERROR_KINDS);
    EXPECT_FALSE(logerror(log, "GET", "E" + std::to_string(2 * COMMAND_ERROR_KINDS - 1), at(240)));
}

TEST(RedisCheck, ARefusalForLackOfReplicas) {
    const struct Case {
        const char* error;
        bool waits;
    } cases[] = {
        {"NOREPLICAS Not enough good replicas to write.", true},
        {"NOREPLICAS", true},
        {"NOREPLICASX", false},
        {"READONLY You can't write against a read only replica.", false},
        {"ERR NOREPLICAS", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(waitsforreplicas(c.error), c.waits) << c.error;
}
