// SPDX-License-Identifier: MIT
// The tool side's wire format against byte sequences written out by hand.
#include <gtest/gtest.h>

#include "script.h"
#include "wire.h"

namespace station {
namespace {

// A forward speed goes out as 0x80 plus the speed, a backward one as its bare magnitude: 30 is
// 0x80 + 0x1E = 0x9E, -20 is 0x14. Standing still is therefore 0x80, not 0.
TEST(Wire, WheelSpeedBytesBothWays)
{
    const std::pair<int, uint8_t> cases[] = {{0, 0x80}, {30, 0x9E}, {127, 0xFF}, {-1, 0x01}, {-20, 0x14}, {-63, 0x3F}};
    for (const auto& [speed, byte] : cases) {
        SCOPED_TRACE(speed);
        EXPECT_EQ(wheelByte(speed), byte);
        EXPECT_EQ(wheelSpeed(byte), speed);
    }
    // The table pins the encoding; this pins that no speed in the range is lost on the way there
    // and back. ASSERT ends the test at the first difference instead of printing up to 191 of
    // them.
    for (int speed = -63; speed <= 127; ++speed) ASSERT_EQ(wheelSpeed(wheelByte(speed)), speed);
}

TEST(Wire, CommandPacketLayout)
{
    std::array<RobotCommand, blockCount> blocks;
    for (int k = 0; k < blockCount; ++k) {
        RobotCommand& c = blocks[static_cast<size_t>(k)];
        c.red = 10 + k, c.blue = 20 + k, c.green = 30 + k;
        c.rightByte = wheelByte(30), c.leftByte = wheelByte(-20);
        c.address = defaultRobotAddress + k;
    }
    const Packet64 packet = commandPacket(blocks);
    // One leading byte and four blocks of 8 give 33 bytes. A block is red, blue, green, 04, right
    // wheel, left wheel, then the address with its high byte first.
    EXPECT_EQ(hex(packet.data(), commandTail), "27 "
                                               "0a 14 1e 04 9e 14 0c 80 "
                                               "0b 15 1f 04 9e 14 0c 81 "
                                               "0c 16 20 04 9e 14 0c 82 "
                                               "0d 17 21 04 9e 14 0c 83");
    for (int n = commandTail; n < packetSize; ++n) EXPECT_EQ(packet[static_cast<size_t>(n)], 0) << "tail byte " << n;
    const RobotCommand back = robotCommand(packet.data(), 2);
    EXPECT_EQ(back.address, 0x0C82);
    EXPECT_EQ(back.right, 30);
    EXPECT_EQ(back.left, -20);
    EXPECT_EQ(back.green, 32);
    EXPECT_EQ(packet[cycleCounterByte], 11) << "block 1's red";
    EXPECT_FALSE(stopsEveryRobot(packet.data()));
    for (RobotCommand& c : blocks) c.rightByte = c.leftByte = stopByte;
    EXPECT_TRUE(stopsEveryRobot(commandPacket(blocks).data()));
    // A single wheel at speed 1 is enough to make the packet no stop.
    blocks[3].leftByte = wheelByte(1);
    EXPECT_FALSE(stopsEveryRobot(commandPacket(blocks).data())) << "the last block counts too";
}

TEST(Wire, ReplyGroupsAreLittleEndianAndOnePerRobot)
{
    // A group takes 16 bytes: the type, seven two-byte readings and the last byte. The proximities
    // land in readings 0, 1 and 6.
    ReplyGroup group = frontProximity(0x0102, 0x0304, 0x0506);
    group.readings[4] = reading(-2, true);
    group.last = 0x77;
    std::array<ReplyGroup, 2> groups {ReplyGroup {}, group};
    const Packet64 packet = replyPacket(groups);
    EXPECT_EQ(hex(packet.data(), 32), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                      "03 02 01 04 03 00 00 00 00 fe ff 00 00 06 05 77");
    const ReplyGroup back = decodeGroup(packet.data() + groupSize);
    EXPECT_EQ(back.type, proximityGroup);
    EXPECT_EQ(back.readings, group.readings);
    EXPECT_EQ(signedReading(back.readings[4]), -2);
    EXPECT_EQ(back.last, 0x77);
}

TEST(Wire, ReadingsAreClampedToTheirRange)
{
    // Values stop at the limit and do not wrap: 70000 wrapped to 16 bits would give 4464.
    EXPECT_EQ(reading(70000), 65535);
    EXPECT_EQ(reading(-5), 0);
    EXPECT_EQ(signedReading(reading(40000, true)), 32767);
    EXPECT_EQ(signedReading(reading(-40000, true)), -32768);
}

} // namespace
} // namespace station
