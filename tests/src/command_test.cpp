// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "command.h"
#include "controller_state.h"
#include "options.h"

namespace {

// Checks how a signed speed becomes its wire byte, then the packet that fillCommandPacket() builds
// from the global state. The packet tests share one order: reset the state, set colours, counter,
// speeds or settings, fill, then read TX_buffer back as unsigned bytes. The reset has to come
// first because the tests share those globals, and values left by one test would show in the next
// one's packet.
TEST(SpeedByte, EncodesSignAndMagnitudeWithAsymmetricMasks)
{
    struct Case {
        int value;
        uint8_t byte;
    };
    // A value of 0 or more becomes 0x80 | value, a negative one its magnitude & 0x3F: -30 gives
    // 0x1E, while -65 wraps to 65 & 0x3F = 0x01.
    const Case cases[] = {
        {30, 0x9E},  {1, 0x81},   {0, 0x80},   {-1, 0x01},   {-30, 0x1E}, // the range in use
        {63, 0xBF},  {64, 0xC0},  {127, 0xFF},                            // non-negative values keep seven bits
        {-63, 0x3F}, {-64, 0x00}, {-65, 0x01}, {-128, 0x00},              // negative ones only six
    };
    for (const Case& c : cases) EXPECT_EQ(speed(static_cast<int8_t>(c.value)), c.byte) << "speed(" << c.value << ")";
}

TEST(SpeedByte, ReadsBackAsTheSpeedItEncodes)
{
    // --record and --watch show the speeds sent; the wire holds -63 to 127, so -64 reads as 0 and -65 as -1.
    for (int value = -63; value <= 127; ++value)
        EXPECT_EQ(wheelSpeed(speed(static_cast<int8_t>(value))), value) << "wheelSpeed(speed(" << value << "))";
    EXPECT_EQ(wheelSpeed(0x00), 0);
    EXPECT_EQ(wheelSpeed(0x01), -1);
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

    // Block k above 0 carries the counter in colour slot k - 1, so 57 moves from red to blue to
    // green. Speed -15 encodes as 0x0F and 21 as 0x80 | 21 = 0x95.
    const std::vector<uint8_t> blocks = {
        // red blue green fixed rspeed lspeed address
        12, 56, 34, 0x04, 0x0F, 0x95, 0x0C, 0x80, 57, 0, 0,  0x04, 0x0F, 0x95, 0x0C, 0x81,
        0,  57, 0,  0x04, 0x0F, 0x95, 0x0C, 0x82, 0,  0, 57, 0x04, 0x0F, 0x95, 0x0C, 0x83,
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
    // Byte 9 opens block 1, whose first colour slot holds the ramp: 199 % 100 = 99.
    EXPECT_EQ(frame[9], 99);
}

TEST(CommandPacket, SpeedAndAddressBytesPerBlockFollowTheSettings)
{
    struct Case {
        const char* what;
        bool each;
        int32_t count;
        uint8_t right[robotCount], left[robotCount]; // speed bytes of blocks 0 to 3
        uint16_t address[robotCount];
    };
    // Robot k's row: right speed(10 + k), left speed(-10 - k).
    const Case cases[] = {
        {"default", false, 4, {0x8A, 0x8A, 0x8A, 0x8A}, {0x0A, 0x0A, 0x0A, 0x0A}, {0x1234, 0x0C81, 0xBEEF, 0x0001}},
        {"each", true, 4, {0x8A, 0x8B, 0x8C, 0x8D}, {0x0A, 0x0B, 0x0C, 0x0D}, {0x1234, 0x0C81, 0xBEEF, 0x0001}},
        {"two addresses", false, 2, {0x8A, 0x8A, 0x80, 0x80}, {0x0A, 0x0A, 0x80, 0x80}, {0x1234, 0x0C81, 0, 0}},
        {"each, three", true, 3, {0x8A, 0x8B, 0x8C, 0x80}, {0x0A, 0x0B, 0x0C, 0x80}, {0x1234, 0x0C81, 0xBEEF, 0}},
        {"one address", true, 1, {0x8A, 0x80, 0x80, 0x80}, {0x0A, 0x80, 0x80, 0x80}, {0x1234, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetControllerState();
        // All four addresses are set even when the count is smaller, so the zeros expected past
        // the count must come from addressCount, not from unset addresses.
        const uint16_t given[robotCount] = {0x1234, 0x0C81, 0xBEEF, 0x0001};
        for (int k = 0; k < robotCount; ++k) {
            settings.robotAddress[k] = given[k];
            // Different speeds per robot tell a copy of robot 0's row from each robot's own: block
            // 2 expects speed(10) = 0x8A with steerEach off and speed(12) = 0x8C with it on.
            robots.rspeed[k] = static_cast<int8_t>(speed(static_cast<int8_t>(10 + k)));
            robots.lspeed[k] = static_cast<int8_t>(speed(static_cast<int8_t>(-10 - k)));
        }
        settings.steerEach = c.each;
        settings.addressCount = c.count;
        i = 57;
        fillCommandPacket();
        const auto* frame = reinterpret_cast<const uint8_t*>(TX_buffer);
        for (int k = 0; k < robotCount; ++k) {
            SCOPED_TRACE(::testing::Message() << "block " << k);
            const uint8_t* b = frame + firstBlockOffset + k * blockLength;
            EXPECT_EQ(b[blockRightSpeed], c.right[k]);
            EXPECT_EQ(b[blockLeftSpeed], c.left[k]);
            // The high byte comes first: 0x0C and 0x81 join to 0x0C81.
            EXPECT_EQ(b[blockAddressHigh] << 8 | b[blockAddressLow], c.address[k]);
            EXPECT_EQ(b[blockFixed], 0x04);
            // Block 0 has no ramp slot, so the check starts at block 1; blocks past addressCount
            // must still carry the ramp.
            if (k > 0) {
                EXPECT_EQ(b[k - 1], 57) << "the colour ramp stays";
            }
        }
    }
}

} // namespace
