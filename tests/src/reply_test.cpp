// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>

#include "controller_state.h"
#include "reply.h"

namespace {

// A copy of the whole sensor state, so a test can show which fields a reply changed.
struct Sensors {
    uint32_t prox[8], proxAmbient[8], ground[4], groundAmbient[4];
    int32_t accX, accY, accZ;
    uint32_t battery;
    unsigned selector, tvRemote, flags;
};

// Robot 0's state read through the single-robot names, as the default path reads it.
Sensors current()
{
    Sensors s {};
    std::copy(std::begin(proxValue), std::end(proxValue), s.prox);
    std::copy(std::begin(proxValueAmbient), std::end(proxValueAmbient), s.proxAmbient);
    std::copy(std::begin(groundValue), std::end(groundValue), s.ground);
    std::copy(std::begin(groundValueAmbient), std::end(groundValueAmbient), s.groundAmbient);
    s.accX = accX;
    s.accY = accY;
    s.accZ = accZ;
    s.battery = batteryLevel;
    s.selector = selector;
    s.tvRemote = tvRemote;
    s.flags = flags;
    return s;
}

// The same snapshot for whichever robot is asked for, taken from its own row in robots.step. Tests
// with several groups in a reply need it, as current() sees robot 0 alone.
Sensors currentOf(int robot)
{
    Sensors s {};
    const proxsteer_readings& d = robots.step[robot].readings;
    std::copy(std::begin(d.proximity), std::end(d.proximity), s.prox);
    std::copy(std::begin(d.proximity_ambient), std::end(d.proximity_ambient), s.proxAmbient);
    std::copy(std::begin(d.ground), std::end(d.ground), s.ground);
    std::copy(std::begin(d.ground_ambient), std::end(d.ground_ambient), s.groundAmbient);
    s.accX = d.acc_x;
    s.accY = d.acc_y;
    s.accZ = d.acc_z;
    s.battery = d.battery;
    s.selector = d.selector;
    s.tvRemote = d.tv_remote;
    s.flags = d.flags;
    return s;
}

// Names every field in which two states differ, with both values; empty when they agree.
std::string differences(const Sensors& want, const Sensors& got)
{
    std::ostringstream out;
    // Both sides widen to long long, which holds the unsigned and the signed fields exactly. A
    // reading decoded with the wrong sign, 34406 instead of -31130, therefore shows as a
    // difference instead of comparing equal after a conversion.
    auto check = [&](const std::string& name, long long w, long long g) {
        if (w != g) out << name << ": want " << w << ", got " << g << "\n";
    };
    for (int n = 0; n < 8; ++n) check("proxValue[" + std::to_string(n) + "]", want.prox[n], got.prox[n]);
    for (int n = 0; n < 8; ++n)
        check("proxValueAmbient[" + std::to_string(n) + "]", want.proxAmbient[n], got.proxAmbient[n]);
    for (int n = 0; n < 4; ++n) check("groundValue[" + std::to_string(n) + "]", want.ground[n], got.ground[n]);
    for (int n = 0; n < 4; ++n)
        check("groundValueAmbient[" + std::to_string(n) + "]", want.groundAmbient[n], got.groundAmbient[n]);
    check("accX", want.accX, got.accX);
    check("accY", want.accY, got.accY);
    check("accZ", want.accZ, got.accZ);
    check("batteryLevel", want.battery, got.battery);
    check("selector", want.selector, got.selector);
    check("tvRemote", want.tvRemote, got.tvRemote);
    check("flags", want.flags, got.flags);
    return out.str();
}

// Every field of every robot at a value no reply below carries, so that a write to the wrong field shows.
Sensors seeded()
{
    resetControllerState();
    for (proxsteer_step& step : robots.step) {
        proxsteer_readings& d = step.readings;
        for (auto& v : d.proximity) v = 9;
        for (auto& v : d.proximity_ambient) v = 9;
        for (auto& v : d.ground) v = 9;
        for (auto& v : d.ground_ambient) v = 9;
        d.acc_x = d.acc_y = d.acc_z = -9;
        d.battery = 9;
        d.selector = d.tv_remote = d.flags = 9;
    }
    // The snapshot is robot 0's, but the rows were just seeded alike, so tests also use it as the
    // state before a reply for robots 1 to 3.
    return current();
}

// Bytes 1 to 15 of every reply below: seven 16-bit readings, then one byte. The sixth and seventh
// readings have their high bit set, so signed and unsigned decoding differ.
const uint8_t group[15] = {0x11, 0x01, 0x22, 0x02, 0x33, 0x03, 0x44, 0x04, 0x55, 0x05, 0x66, 0x86, 0x77, 0xF7, 0x99};
// The low byte comes first: 0x11, 0x01 is 0x01 * 256 + 0x11 = 0x0111. The five values differ, so
// two readings swapped in decoding are noticed.
constexpr uint32_t w1 = 0x0111, w2 = 0x0222, w3 = 0x0333, w4 = 0x0444, w5 = 0x0555;
constexpr uint32_t w6 = 0x8666, w7 = 0xF777;                  // as unsigned readings: 34406, 63351
// Here the high byte counts as signed: 0x86 is 134 - 256 = -122 and 0xF7 is 247 - 256 = -9, while
// the low byte is added unsigned.
constexpr int32_t s6 = 0x66 - 122 * 256, s7 = 0x77 - 9 * 256; // as accelerometer readings: -31130, -2185
constexpr uint8_t b15 = 0x99;

// Writes one robot's group into the receive buffer as a reply would bring it: the type at the
// start of the robot's 16 bytes, then the 15 shared bytes. Robot 2's group starts at byte 32.
// Other groups are left as they are, so a test that decodes several robots has to fill each one.
void receive(uint8_t type, int robot = 0)
{
    RX_buffer[replyGroupLength * robot] = type;
    std::memcpy(RX_buffer + replyGroupLength * robot + 1, group, sizeof group);
}

// A seeded robot's state, without touching the program's.
Sensors seedValues()
{
    // These values have to stay equal to those seeded() writes, or robots whose group is not
    // decoded would be reported as changed.
    Sensors s {};
    for (auto& v : s.prox) v = 9;
    for (auto& v : s.proxAmbient) v = 9;
    for (auto& v : s.ground) v = 9;
    for (auto& v : s.groundAmbient) v = 9;
    s.accX = s.accY = s.accZ = -9;
    s.battery = 9;
    s.selector = s.tvRemote = s.flags = 9;
    return s;
}

// What a group of `type` does to a seeded robot's state (types without a group: nothing).
Sensors expectedAfter(uint8_t type)
{
    Sensors s = seedValues();
    switch (type) {
    case 3:
        s.prox[0] = w1, s.prox[1] = w2, s.prox[2] = w3, s.prox[3] = w4;
        // The fifth reading goes to sensor 5, not 4: a group has room for seven readings, and
        // sensor 4 comes first in the type 4 group. The ambient values are split the same way
        // between types 5 and 6.
        s.prox[5] = w5, s.prox[6] = w6, s.prox[7] = w7, s.flags = b15;
        break;
    case 4:
        s.prox[4] = w1, s.ground[0] = w2, s.ground[1] = w3, s.ground[2] = w4, s.ground[3] = w5;
        s.accX = s6, s.accY = s7, s.tvRemote = b15;
        break;
    case 5:
        s.proxAmbient[0] = w1, s.proxAmbient[1] = w2, s.proxAmbient[2] = w3, s.proxAmbient[3] = w4;
        s.proxAmbient[5] = w5, s.proxAmbient[6] = w6, s.proxAmbient[7] = w7, s.selector = b15;
        break;
    case 6:
        s.proxAmbient[4] = w1, s.groundAmbient[0] = w2, s.groundAmbient[1] = w3, s.groundAmbient[2] = w4;
        // The sixth reading is signed here and the seventh is not: accZ becomes -31130, battery
        // 63351.
        s.groundAmbient[3] = w5, s.accZ = s6, s.battery = w7;
        break;
    default: break;
    }
    return s;
}

TEST(ReplyDecoding, EachGroupChangesItsFieldsAndOnlyThose)
{
    struct Case {
        uint8_t type;
        // The lambdas below capture nothing, so they convert to this plain function pointer. Each
        // one edits the seeded snapshot into the state wanted.
        void (*expect)(Sensors&);
    };
    const Case cases[] = {
        {3,
         [](Sensors& s) {
             s.prox[0] = w1, s.prox[1] = w2, s.prox[2] = w3, s.prox[3] = w4;
             s.prox[5] = w5, s.prox[6] = w6, s.prox[7] = w7, s.flags = b15;
         }},
        {4,
         [](Sensors& s) {
             s.prox[4] = w1, s.ground[0] = w2, s.ground[1] = w3, s.ground[2] = w4, s.ground[3] = w5;
             s.accX = s6, s.accY = s7, s.tvRemote = b15;
         }},
        {5,
         [](Sensors& s) {
             s.proxAmbient[0] = w1, s.proxAmbient[1] = w2, s.proxAmbient[2] = w3, s.proxAmbient[3] = w4;
             s.proxAmbient[5] = w5, s.proxAmbient[6] = w6, s.proxAmbient[7] = w7, s.selector = b15;
         }},
        {6,
         [](Sensors& s) {
             s.proxAmbient[4] = w1, s.groundAmbient[0] = w2, s.groundAmbient[1] = w3, s.groundAmbient[2] = w4;
             s.groundAmbient[3] = w5, s.accZ = s6, s.battery = w7; // byte 15 is not read
         }},
    };
    for (const Case& c : cases) {
        // seeded() both sets the program's state and returns the snapshot to build on, so it has
        // to run before the reply is decoded.
        Sensors want = seeded();
        c.expect(want);
        receive(c.type);
        EXPECT_EQ(decodeReply(packetLength), 0) << "type " << int(c.type);
        // The whole snapshot is compared, so a write to a field outside the group fails as well as
        // a missing one.
        EXPECT_EQ(differences(want, current()), "") << "type " << int(c.type);
    }
}

TEST(ReplyDecoding, TypesWithoutAGroupChangeNothing)
{
    struct Case {
        uint8_t type;
        int32_t result; // 1: no sensor data, the cycle ends
    };
    // Types from 7 up return 0 like a sensor group, yet store nothing. 0x7F and 0x80 lie on both
    // sides of the sign bit: a type byte read as signed would make 0x80 into -128 and could pass
    // for a type below 3.
    const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {7, 0}, {0x7F, 0}, {0x80, 0}, {0xFF, 0}};
    for (const Case& c : cases) {
        const Sensors before = seeded();
        receive(c.type);
        EXPECT_EQ(decodeReply(packetLength), c.result) << "type " << int(c.type);
        EXPECT_EQ(differences(before, current()), "") << "type " << int(c.type);
    }
}

TEST(ReplyDecoding, ReadingsAreLittleEndianWithASignedAccelerometerHighByte)
{
    resetControllerState();
    // Bytes 3 and 4, 00 FF, are ground 0: 255 * 256 = 65280. The same pair in bytes 11 and 12 is
    // accX: -1 * 256 = -256. FF 7F gives 32767 either way, as its high bit is clear.
    const uint8_t type4[16] = {4, 0, 0, 0x00, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0x00, 0xFF, 0xFF, 0x7F, 0};
    std::memcpy(RX_buffer, type4, sizeof type4);
    decodeReply(packetLength);
    EXPECT_EQ(groundValue[0], 65280u);
    EXPECT_EQ(groundValue[1], 32767u);
    EXPECT_EQ(accX, -256);
    EXPECT_EQ(accY, 32767);

    // Three bytes are enough to check the first reading, 0x2C + 1 * 256 = 300. The buffer still
    // holds the type 4 bytes after them, and the length passed is that of a full packet.
    const uint8_t type3[3] = {3, 0x2C, 0x01};
    std::memcpy(RX_buffer, type3, sizeof type3);
    decodeReply(packetLength);
    EXPECT_EQ(proxValue[0], 300u);
}

TEST(ReplyDecoding, AReplyShorterThanItsGroupIsNotDecoded)
{
    // A type 3 reply of 3 bytes would otherwise steer on readings left from an earlier reply.
    for (int32_t length : {0, 1, 3, 15}) {
        const Sensors before = seeded();
        // The buffer gets the complete group even for length 0, so the length argument alone must
        // keep it from being decoded.
        receive(3);
        EXPECT_EQ(decodeReply(length), 1) << length << " bytes";
        EXPECT_EQ(differences(before, current()), "") << length << " bytes";
    }
    seeded();
    receive(3);
    EXPECT_EQ(decodeReply(replyGroupLength), 0);
    EXPECT_EQ(proxValue[0], w1) << "16 bytes hold the whole group";
}

TEST(ReplyDecoding, RobotZerosGroupIsTheOnlyOneReadWithoutEach)
{
    const Sensors before = seeded();
    for (int robot = 0; robot < robotCount; ++robot) receive(3, robot);
    // Set after the loop, so robot 0 has no data while robots 1 to 3 still carry complete type 3
    // groups within the packet's length.
    RX_buffer[0] = 0;
    EXPECT_EQ(decodeReply(packetLength), 1) << "robot 0's type decides, whatever the other groups carry";
    for (int robot = 0; robot < robotCount; ++robot) {
        SCOPED_TRACE(::testing::Message() << "robot " << robot);
        EXPECT_EQ(differences(before, currentOf(robot)), "");
    }
}

TEST(ReplyDecoding, EachRobotsGroupFillsItsOwnRow)
{
    // Per case the four group types and the reply's length; a group that does not fit whole is not decoded.
    struct Case {
        uint8_t types[robotCount];
        int32_t length;
        uint8_t replyType[robotCount]; // robots.replyType afterwards: 0 for a group not decoded
        int32_t result;
    };
    const Case cases[] = {
        {{3, 4, 5, 6}, packetLength, {3, 4, 5, 6}, 0},
        {{6, 5, 4, 3}, packetLength, {6, 5, 4, 3}, 0},
        {{0, 3, 2, 7}, packetLength, {0, 3, 2, 7}, 0}, // robot 0 without data does not hold the others back
        {{1, 0, 2, 0}, packetLength, {1, 0, 2, 0}, 1},
        {{3, 4, 5, 6}, 40, {3, 4, 0, 0}, 0}, // robot 2's group is cut after 8 of its 16 bytes
        {{3, 4, 5, 6}, 47, {3, 4, 0, 0}, 0},
        {{3, 4, 5, 6}, 48, {3, 4, 5, 0}, 0},
        {{3, 4, 5, 6}, 15, {0, 0, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "types " << int(c.types[0]) << " " << int(c.types[1]) << " "
                                          << int(c.types[2]) << " " << int(c.types[3]) << ", " << c.length << " bytes");
        seeded();
        // Groups past the length under test are filled too. If decoding ran beyond the length, it
        // would find valid data there and the robot's row would change.
        for (int robot = 0; robot < robotCount; ++robot) receive(c.types[robot], robot);
        // The result is 0 as soon as one robot's group counts as data, and 1 when none does. Only
        // groups that fit whole count: 47 bytes hold 47 / 16 = 2 groups, 48 hold 3.
        EXPECT_EQ(decodeGroups(c.length, robotCount), c.result);
        for (int robot = 0; robot < robotCount; ++robot) {
            SCOPED_TRACE(::testing::Message() << "robot " << robot);
            EXPECT_EQ(robots.replyType[robot], c.replyType[robot]);
            // A recorded type of 0, 1 or 2 means the row must still hold the seed. Type 7 takes
            // the other branch, but expectedAfter() returns the seed for it too.
            const Sensors want = c.replyType[robot] > noSensorData ? expectedAfter(c.types[robot]) : seedValues();
            EXPECT_EQ(differences(want, currentOf(robot)), "");
        }
    }
}

TEST(ReplyDecoding, GroupsOfRobotsWithoutAnAddressAreNotRead)
{
    const Sensors before = seeded();
    for (int robot = 0; robot < robotCount; ++robot) receive(3, robot);
    // The reply is long enough for four groups, so the count of 2 is what stops decoding after
    // robot 1. Robots 2 and 3 keep their seeded rows.
    EXPECT_EQ(decodeGroups(packetLength, 2), 0);
    EXPECT_EQ(differences(expectedAfter(3), currentOf(1)), "");
    EXPECT_EQ(differences(before, currentOf(2)), "");
    EXPECT_EQ(differences(before, currentOf(3)), "");
}

} // namespace
