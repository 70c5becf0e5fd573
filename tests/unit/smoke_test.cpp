/*
 * Checks a default Harness's campaign: seven rooms, first 10 wide, last 40.
 */
#include "harness.h"
#include "world.h"

TEST(Smoke, CampaignHasSevenRoomsOfGrowingSize) {
    Harness h;
    ASSERT_EQ(h.sest.campaign.size(), 7u);
    EXPECT_EQ(h.sest.campaign[0]->rwidth, 10u);
    EXPECT_EQ(h.sest.campaign[6]->rwidth, 40u);
}
