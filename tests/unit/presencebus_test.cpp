// What the process publishes after its ticks, over a real link to a Redis stand-in: a level's records while
// it has players there, one empty message when the last of them leaves (so the others forget them at once,
// not after the expiry), and nothing more for it after that; a beat every tick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakeredis.h"
#include "harness.h"
#include "link.h"
#include "presence.h"
#include "presencebus.h"
#include "records.h"

TEST(PresenceBus, ALevelsLastPlayerLeavingSendsOneEmptyMessage) {
    Harness h;
    FakeRedis redis{h.sest.eb};
    Options opts;
    opts.worldhost = "127.0.0.1";
    opts.worldport = uint16_t(redis.port);
    opts.worldname = "w";
    PresenceBus p;
    initpresence(p, h.sest, "w", 1, 77);
    Link* link = openlink(h.sest, opts, "", "", p.remote.beatchannel, 1, {});
    p.link = link;
    linkstart(*link);
    for (int i = 0; i < 1000 && !linkup(*link); i++) h.pump(1);
    ASSERT_TRUE(linkup(*link));
    std::vector<uint32_t> widths;
    for (const Room* room : h.sest.campaign) widths.push_back(room->rwidth);

    // The records each tick published on level 1's channel.
    const auto tick = [&] {
        const size_t from = redis.commands.size();
        presenceaftertick(h.sest, p);
        h.pump();
        std::vector<size_t> published;
        for (size_t i = from; i < redis.commands.size(); i++) {
            const FakeRedis::Command& c = redis.commands[i];
            if (c.size() != 3 || c[0] != "PUBLISH" || c[1] != "w:level:1") continue;
            Presence msg;
            EXPECT_TRUE(decodepresence(c[2], widths, &msg));
            published.push_back(msg.records.size());
        }
        return published;
    };

    Room& first = *h.sest.campaign[0];
    const Harness::Peer a = h.connect(), b = h.connect();
    Player& pa = joined(h.sest, 65541);
    Player& pb = joined(h.sest, 131077);
    upgraded(a.conn(h.sest), pa);
    upgraded(b.conn(h.sest), pb);
    place(h.sest, pa, first, {1500, 1500});
    place(h.sest, pb, first, {2500, 1500});
    EXPECT_EQ(tick(), std::vector<size_t>{2});
    first.players.erase(pb.pid);
    EXPECT_EQ(tick(), std::vector<size_t>{1});
    first.players.erase(pa.pid);
    EXPECT_EQ(tick(), std::vector<size_t>{0}) << "the others would keep the last player until the expiry";
    EXPECT_EQ(tick(), std::vector<size_t>{}) << "an empty level is told once";
    EXPECT_EQ(tick(), std::vector<size_t>{});
    place(h.sest, pa, first, {1500, 1500});
    EXPECT_EQ(tick(), std::vector<size_t>{1});

    closelink(link);
    closepresence(h.sest, p);
}
