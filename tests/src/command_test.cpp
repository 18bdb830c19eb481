#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "command.h"
#include "controller_state.h"

namespace {

TEST(SpeedByte, EncodesSignAndMagnitudeWithAsymmetricMasks)
{
    struct Case {
        int value;
        uint8_t byte;
    };
    const Case cases[] = {
        {30, 0x9E}, {1, 0x81}, {0, 0x80}, {-1, 0x01}, {-30, 0x1E}, // the range in use
        {63, 0xBF}, {64, 0xC0}, {127, 0xFF},                      // non-negative values keep seven bits
        {-63, 0x3F}, {-64, 0x00}, {-65, 0x01}, {-128, 0x00},      // negative ones only six
    };
    for (const Case& c : cases) EXPECT_EQ(speed(static_cast<int8_t>(c.value)), c.byte) << "speed(" << c.value << ")";
}

TEST(CommandPacket, FillWritesTheFourBlocksAndNothingElse)
{
    resetControllerState();
    for (auto& byte : TX_buffer) byte = static_cast<int8_t>(0xAA); // shows any byte the fill should not touch
    red = 12;
    green = 34;
    blue = 56;
    i = 57;
    rspeed = static_cast<int8_t>(speed(-15));
    lspeed = static_cast<int8_t>(speed(21));

    fillCommandPacket();

    const std::vector<uint8_t> blocks = {
        // red blue green fixed rspeed lspeed address
        12, 56, 34, 0x04, 0x0F, 0x95, 0x0C, 0x80,
        57, 0, 0, 0x04, 0x0F, 0x95, 0x0C, 0x81,
        0, 57, 0, 0x04, 0x0F, 0x95, 0x0C, 0x82,
        0, 0, 57, 0x04, 0x0F, 0x95, 0x0C, 0x83,
    };
    const auto* frame = reinterpret_cast<const uint8_t*>(TX_buffer);
    EXPECT_EQ(std::vector<uint8_t>(frame + 1, frame + 33), blocks);
    EXPECT_EQ(frame[0], 0xAA) << "the header is set once by the loop, not by every fill";
    for (int n = 33; n < packetLength; ++n) EXPECT_EQ(frame[n], 0xAA) << "tail byte " << n;
}

TEST(CommandPacket, ColourBytesAreTheLowByteOfTheColourState)
{
    resetControllerState();
    red = 0x1FF;
    green = 0x102;
    blue = 0x203;
    i = 199; // the ramp is the counter modulo 100
    fillCommandPacket();
    const auto* frame = reinterpret_cast<const uint8_t*>(TX_buffer);
    EXPECT_EQ(frame[1], 0xFF);
    EXPECT_EQ(frame[2], 0x03);
    EXPECT_EQ(frame[3], 0x02);
    EXPECT_EQ(frame[9], 99);
}

} // namespace
