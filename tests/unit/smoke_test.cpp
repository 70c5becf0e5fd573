/*
 * Checks the campaign a default harness starts with.
 */
#include "harness.h"
#include "rules.h"

TEST(Smoke, CampaignHasSevenRoomsOfGrowingSize) {
    Harness h;
    // Fatal, because index 6 is read below.
    ASSERT_EQ(h.sest.campaign.size(), 7u);
    EXPECT_EQ(h.sest.campaign[0]->rwidth, 10u);
    EXPECT_EQ(h.sest.campaign[6]->rwidth, 40u);
}
