#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "command.h"
#include "controller_state.h"
#include "loop.h"
#include "reply.h"

namespace {

TEST(SteeringRule, WorkedValues)
{
    struct Case {
        uint32_t ahead, frontRight, frontLeft; // proxValue[0], [1], [7]
        int32_t rightSum, leftSum;             // after scaling and clamping
        uint8_t rspeed, lspeed;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0x9E, 0x9E},
        {0, 300, 0, 30, 0, 0x9E, 0x80},
        {0, 0, 450, 0, 45, 0x0F, 0x9E},
        {1000, 0, 0, 50, 50, 0x14, 0x14},
        {7, 96, 0, 9, 0, 0x9E, 0x95}, // 7 counts as 3 on each side
        {0, 5000, 0, 60, 0, 0x9E, 0x1E},
        {0, 600, 0, 60, 0, 0x9E, 0x1E},  // the lowest speed is reached before the clamp
        {0, 609, 0, 60, 0, 0x9E, 0x1E},
        {0, 0, 610, 0, 60, 0x1E, 0x9E},  // the clamp cuts 61 to 60
        {65535, 65535, 65535, 60, 60, 0x1E, 0x1E},
    };
    for (const Case& c : cases) {
        resetControllerState();
        proxValue[0] = c.ahead;
        proxValue[1] = c.frontRight;
        proxValue[7] = c.frontLeft;
        proxValue[2] = proxValue[6] = 4000; // the side sensors take no part
        steer();
        const auto row = ::testing::Message() << "readings " << c.ahead << ", " << c.frontRight << ", " << c.frontLeft;
        EXPECT_EQ(rightProxSum, c.rightSum) << row;
        EXPECT_EQ(leftProxSum, c.leftSum) << row;
        EXPECT_EQ(static_cast<uint8_t>(rspeed), c.rspeed) << row;
        EXPECT_EQ(static_cast<uint8_t>(lspeed), c.lspeed) << row;
    }
}

TEST(ColourDraw, DrawsRedThenGreenThenBlue)
{
    resetControllerState();
    const unsigned seed = 2026;
    std::srand(seed);
    const uint32_t first = std::rand() % 100, second = std::rand() % 100, third = std::rand() % 100;
    ASSERT_TRUE(first != second && second != third && first != third) << "pick a seed with three distinct values";

    std::srand(seed);
    drawColour();
    EXPECT_EQ(red, first);
    EXPECT_EQ(green, second);
    EXPECT_EQ(blue, third);
}

} // namespace
