// --world-replicas: the writes of one loop turn share one WAIT, whose answer settles each of them.
#include <event2/event.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <vector>

#include "rediscall.h"
#include "replicawait.h"

namespace {

std::unique_ptr<redisReply, void (*)(void*)> parse(const std::string& resp) {
    std::unique_ptr<redisReader, void (*)(redisReader*)> reader(redisReaderCreate(), redisReaderFree);
    redisReaderFeed(reader.get(), resp.data(), resp.size());
    void* reply = nullptr;
    EXPECT_EQ(redisReaderGetReply(reader.get(), &reply), REDIS_OK);
    return {static_cast<redisReply*>(reply), freeReplyObject};
}

}  // namespace

TEST(ReplicaWait, AckedTable) {
    const struct {
        const char* resp;
        int n;
        bool acked;
    } cases[] = {
        {":1\r\n", 1, true}, {":2\r\n", 1, true}, {":0\r\n", 1, false}, {":1\r\n", 2, false},
        {":-1\r\n", 0, false}, {"-ERR WAIT cannot be used with replica instances\r\n", 1, false},
        {"+OK\r\n", 1, false}, {"$1\r\n1\r\n", 1, false}, {"$-1\r\n", 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replicasacked(replyof(parse(c.resp).get()), c.n), c.acked) << c.resp << " n=" << c.n;
    }
    EXPECT_FALSE(replicasacked(Reply{}, 1)) << "no answer";
}

// Three writes in a turn: one WAIT after them; its answer settles every write that Redis stored; a write of
// the next turn goes into the next group; a turn that ends with no link settles its writes as not replicated.
TEST(ReplicaWait, OneWaitPerTurn) {
    event_base* eb = event_base_new();
    ReplicaWait rw;
    std::vector<std::shared_ptr<ReplicaGroup>> sent;
    bool link = true;
    openreplicawait(rw, eb, 1, [&](std::shared_ptr<ReplicaGroup> g) {
        if (link) sent.push_back(std::move(g));
        return link;
    });
    std::vector<int> outcome(5, -1);
    const auto note = [&](int i) { return [&outcome, i](bool ok) { outcome[i] = ok; }; };

    auto g0 = groupofturn(rw), g1 = groupofturn(rw), g2 = groupofturn(rw);
    EXPECT_EQ(g0, g1);
    EXPECT_EQ(g1, g2);
    whenreplicated(*g0, note(0));
    whenreplicated(*g1, note(1));
    EXPECT_TRUE(sent.empty()) << "the WAIT waits for the turn's end";
    event_base_loop(eb, EVLOOP_NONBLOCK);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], g0);
    // The third write's SET answered after the turn's end, still before the WAIT (one connection, in order).
    whenreplicated(*g2, note(2));
    // Writes of the next turns while the WAIT is on its way: one group, whose WAIT follows the answer.
    auto next = groupofturn(rw);
    EXPECT_NE(next, g0);
    event_base_loop(eb, EVLOOP_NONBLOCK);
    EXPECT_EQ(groupofturn(rw), next);
    EXPECT_EQ(sent.size(), 1u);
    waitanswered(rw, *sent[0], true);
    EXPECT_EQ(outcome, (std::vector<int>{1, 1, 1, -1, -1}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], next);
    whenreplicated(*g0, note(3));  // too late for its group's WAIT: it cannot count
    EXPECT_EQ(outcome[3], 0);

    // The link goes: the WAIT's answer is a no, and the writes since cannot be waited for.
    whenreplicated(*next, note(4));
    auto last = groupofturn(rw);
    link = false;
    waitanswered(rw, *sent[1], false);
    EXPECT_EQ(outcome[4], 0);
    int late = -1;
    whenreplicated(*last, [&late](bool ok) { late = ok; });
    EXPECT_EQ(late, 0);
    EXPECT_EQ(sent.size(), 2u);

    closereplicawait(rw);
    event_base_free(eb);
}
