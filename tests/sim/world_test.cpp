// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "picture.h"
#include "test_support.h"
#include "wire.h"
#include "world.h"

namespace sim {
namespace {

using Blocks = std::array<station::RobotCommand, station::blockCount>;

// Four blocks at the default addresses, every one with the same two wheel-speed bytes.
Blocks blocksAll(uint8_t right, uint8_t left)
{
    Blocks blocks;
    for (int k = 0; k < station::blockCount; ++k) {
        blocks[k].rightByte = right;
        blocks[k].leftByte = left;
        blocks[k].address = station::defaultRobotAddress + k;
    }
    return blocks;
}

station::Packet64 commandAll(uint8_t right, uint8_t left)
{
    return station::commandPacket(blocksAll(right, left));
}

// Robot k's group of a reply.
station::ReplyGroup groupOf(const station::Packet64& reply, int k)
{
    return station::decodeGroup(reply.data() + station::groupSize * k);
}

Arena openFloor(std::vector<Pose> starts)
{
    Arena a;
    a.name = "test";
    a.width = a.height = 2;
    a.starts = std::move(starts);
    return a;
}

TEST(Model, WheelSpeedByteDecoding)
{
    const std::pair<uint8_t, int> cases[] = {
        {0x9E, 30}, {0x81, 1},   {0x80, 0},   {0xFF, 127},                         // bit 7 set: + low seven bits
        {0x01, -1}, {0x1E, -30}, {0x3F, -63}, {0x00, 0},   {0x7F, -63}, {0x40, 0}, // clear: - low six bits
    };
    for (const auto& [byte, speed] : cases) EXPECT_EQ(station::wheelSpeed(byte), speed) << std::hex << int(byte);
}

TEST(Model, ProximityFallsFromContactToNothingAtTheRange)
{
    EXPECT_DOUBLE_EQ(proximityResponse(0), proxAtContact);
    EXPECT_NEAR(proximityResponse(0.03), 250, 1e-9);
    EXPECT_EQ(proximityResponse(proxRange), 0);
    EXPECT_EQ(proximityResponse(0.2), 0);
    double previous = proximityResponse(0);
    for (double d = 0.001; d < proxRange; d += 0.001) {
        EXPECT_LT(proximityResponse(d), previous) << d;
        previous = proximityResponse(d);
    }
}

TEST(Model, SensorsSeeTheWallInTheirDirection)
{
    // Robot at x = 0.5 facing +x, a wall 3 cm ahead of its front edge.
    Arena a = openFloor({{{0.5, 0.5}, 0}});
    const double wallX = 0.5 + robotRadius + 0.03;
    a.walls.push_back({{wallX, 0}, {wallX, 1}});
    World world(a, 1, 7, 0);
    EXPECT_NEAR(world.sensorDistance(0, 0), 0.03, 1e-9) << "straight ahead";
    // Front-right and front-left see the wall along their 45-degree rays.
    const double diagonal = (wallX - 0.5) / std::cos(std::numbers::pi / 4) - robotRadius;
    EXPECT_NEAR(world.sensorDistance(0, 1), diagonal, 1e-9);
    EXPECT_NEAR(world.sensorDistance(0, 7), diagonal, 1e-9);
    for (int k : {2, 3, 4, 5, 6}) EXPECT_EQ(world.sensorDistance(0, k), noHit) << "sensor " << k;

    // In the reply, type 3 comes first: proxValue[0] at bytes 1-2.
    world.applyCommand(commandAll(0x80, 0x80).data(), 64);
    world.step();
    const auto reply = world.makeReply();
    const station::ReplyGroup group = groupOf(reply, 0);
    EXPECT_EQ(group.type, station::proximityGroup);
    const int ahead = group.readings[0];
    EXPECT_NEAR(ahead, proximityResponse(0.03), 0.15 * proximityResponse(0.03));
    const int back = group.readings[3]; // sensor 3, back-right
    EXPECT_LT(back, 20) << "only sensor noise behind";
}

TEST(Model, ThinThingsBesideTheLineAreSeenBeforeContact)
{
    // A robot cruising along y = 0.5 towards things whose nearest part is 1.5 cm beside its line, on either
    // side: each is in the body's way (2.5 cm to a side) and must show in a front reading (sensors 7, 0, 1) of
    // 50 or more, over ten times the noise floor, at least 9 steps (over 1 cm at cruise) before the body touches
    // it. (With three rays per sensor the wall seen end-on peaked at 8, the wall across the line at 41 on the
    // right.)
    constexpr double lineY = 0.5, ahead = 0.75, off = 0.015;
    struct Case {
        const char* what;
        std::vector<Segment> walls;
        std::vector<Circle> pillars;
    };
    for (double side : {1.0, -1.0}) {
        const double y = lineY + side * off;
        const double cos30 = std::cos(std::numbers::pi / 6), sin30 = 0.5;
        const Case cases[] = {
            {"a wall's free end, the wall along the line", {{{ahead, y}, {ahead + 0.3, y}}}, {}},
            {"a wall's free end, the wall across the line", {{{ahead, y}, {ahead, y + side * 0.3}}}, {}},
            {"a 60-degree corner pointing at the line",
             {{{ahead, y}, {ahead + 0.2 * sin30, y + side * 0.2 * cos30}},
              {{ahead, y}, {ahead - 0.2 * sin30, y + side * 0.2 * cos30}}},
             {}},
            {"a post 2 cm across", {}, {{{ahead, y + side * 0.01}, 0.01}}},
            {"a post 2 cm across, its centre 1.5 cm off the line", {}, {{{ahead, y}, 0.01}}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (side > 0 ? ", left of the line" : ", right of the line"));
            Arena a = openFloor({{{0.5, lineY}, 0}});
            a.walls = c.walls;
            a.pillars = c.pillars;
            World world(a, 1, 4, 0);
            int seenAt = -1, contactAt = -1;
            for (int n = 0; n < 400 && contactAt < 0; ++n) {
                world.applyCommand(commandAll(0x9E, 0x9E).data(), 64);
                world.step();
                const auto reply = world.makeReply();
                if (world.robots()[0].obstacleContacts > 0) contactAt = n;
                const station::ReplyGroup group = groupOf(reply, 0);
                if (group.type != station::proximityGroup || seenAt >= 0) continue;
                auto at = [&](int sensor) { return group.readings[sensor == 7 ? 6 : sensor]; };
                if (std::max({at(7), at(0), at(1)}) >= 50) seenAt = n;
            }
            ASSERT_GE(contactAt, 0) << "the thing must be in the robot's way";
            EXPECT_GE(seenAt, 0) << "never seen";
            EXPECT_GE(contactAt - seenAt, 9) << "seen at step " << seenAt << ", touched at " << contactAt;
        }
    }
}

TEST(Model, ReplyCarriesOneGroupPerRobotAndCyclesItsType)
{
    World world(openFloor({{{0.3, 0.3}, 0}, {{0.6, 0.3}, 0}, {{0.9, 0.3}, 0}}), 3, 1, 0);
    for (int exchange = 0; exchange < 8; ++exchange) {
        world.applyCommand(commandAll(0x80, 0x80).data(), 64);
        world.step();
        const auto reply = world.makeReply();
        for (int k = 0; k < 3; ++k) EXPECT_EQ(groupOf(reply, k).type, 3 + exchange % 4) << "robot " << k;
        EXPECT_EQ(groupOf(reply, 3).type, station::noData) << "no fourth robot";
        if (exchange % 4 == 3) { // type 6: accZ about 1 g, the battery in mV
            EXPECT_NEAR(station::signedReading(groupOf(reply, 0).readings[5]), 1000, 100);
            EXPECT_NEAR(groupOf(reply, 0).readings[6], batteryStart, 5);
        }
    }
    World lossy(openFloor({{{0.3, 0.3}, 0}}), 1, 1, 1.0);
    lossy.step();
    EXPECT_EQ(groupOf(lossy.makeReply(), 0).type, station::noData) << "a lost reply reads as type 0";
}

TEST(Model, RobotsObeyTheBlockWithTheirAddress)
{
    World world(openFloor({{{0.5, 0.5}, 0}, {{0.5, 1.0}, 0}}), 2, 1, 0);
    Blocks blocks = blocksAll(0x80, 0x80);
    blocks[2].rightByte = blocks[2].leftByte = 0x9E; // block 2 says +30, but nobody listens to 0x0C82
    blocks[3].address = 0x0C81;                      // block 3 addressed to robot 1
    blocks[3].rightByte = blocks[3].leftByte = 0x9E;
    blocks[1].address = 0x0C85; // block 1 to nobody
    const auto packet = station::commandPacket(blocks);
    for (int n = 0; n < 100; ++n) {
        world.applyCommand(packet.data(), 64);
        world.step();
    }
    EXPECT_LT(world.robots()[0].distance, 0.005);
    EXPECT_NEAR(world.robots()[1].distance, 30 * speedUnit * 1.0, 0.02) << "one second at cruise speed";
}

TEST(Model, RobotsAnswerToTheAddressesGiven)
{
    // Robot 0 at 0x1234, robot 1 at 0x0C80, robot 2 at 0x0C81, which no block carries: it stands still.
    World world(openFloor({{{0.5, 0.5}, 0}, {{0.5, 1.0}, 0}, {{0.5, 1.5}, 0}}), 3, 1, 0, {0x1234, 0x0C80, 0x0C81});
    Blocks blocks = blocksAll(0x80, 0x80);
    auto block = [&](int b, uint16_t address, uint8_t speed) {
        blocks[b].rightByte = blocks[b].leftByte = speed;
        blocks[b].address = address;
    };
    block(0, 0x0C80, 0x9E); // +30
    block(1, 0x0C85, 0x9E);
    block(2, 0x1234, 0x14); // -20
    block(3, 0x0C82, 0x9E);
    const auto packet = station::commandPacket(blocks);
    for (int n = 0; n < 100; ++n) {
        world.applyCommand(packet.data(), 64);
        world.step();
    }
    const auto& robots = world.robots();
    EXPECT_EQ(world.address(0), 0x1234);
    EXPECT_LT(robots[0].pose.position.x, 0.5 - 0.05) << "reversed on block 2";
    EXPECT_GT(robots[1].pose.position.x, 0.5 + 0.08) << "drove on block 0";
    EXPECT_LT(robots[2].distance, 0.001) << "no block for 0x0C81";
    EXPECT_THROW(World(openFloor({{{0.5, 0.5}, 0}}), 1, 1, 0, {0x0C80, 0x0C81}), std::invalid_argument);
}

TEST(Model, AddressListsAreReadAsProxsteerTakesThem)
{
    EXPECT_EQ(parseRobotAddresses("0C80"), std::vector<uint16_t> {0x0C80});
    EXPECT_EQ(parseRobotAddresses("1,ffff,0c82,A"), (std::vector<uint16_t> {0x0001, 0xFFFF, 0x0C82, 0x000A}));
    EXPECT_EQ(parseRobotAddresses("0x0c90,0X1"), (std::vector<uint16_t> {0x0C90, 0x0001}));
    EXPECT_EQ(parseRobotAddresses("00000C80,0x00001"), (std::vector<uint16_t> {0x0C80, 0x0001})); // leading zeros
    // proxsteer's own words for each fault.
    const std::pair<const char*, const char*> wrong[] = {
        {"", "'' is not a hex address"},
        {"0C80,", "'' is not a hex address"},
        {",0C80", "'' is not a hex address"},
        {"0C8G", "'0C8G' is not a hex address"},
        {"12345", "'12345' is not a hex address"},
        {"0x", "'0x' is not a hex address"},
        {"0x12345", "'0x12345' is not a hex address"},
        {"0C80 ", "'0C80 ' is not a hex address"},
        {"-1", "'-1' is not a hex address"},
        {"0C80,0x0c80", "'0x0c80' is given twice"},
        {"1,2,3,4,5", "more than 4 addresses in '1,2,3,4,5'"},
        {"\x1b[2J", "'\\x1b[2J' is not a hex address"},
        {"0C80,0000", "'0000' is the address of a block without a robot: a robot there would never move (give 0001 "
                      "to FFFF)"},
        {"0x0", "'0x0' is the address of a block without a robot: a robot there would never move (give 0001 to FFFF)"},
    };
    for (const auto& [text, message] : wrong) {
        SCOPED_TRACE(text);
        try {
            parseRobotAddresses(text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(Model, TheSteeringSeenComesFromThePacketsAlone)
{
    struct Case {
        const char* what;
        int robots;
        std::array<uint8_t, 4> speeds; // per block, both wheels
        uint64_t compared, differed;
        const char* says;
    };
    const Case cases[] = {
        {"the same speeds to four robots", 4, {0x9E, 0x9E, 0x9E, 0x9E}, 10, 0, "every robot got the same speeds"},
        {"one robot slower", 4, {0x9E, 0x9E, 0x95, 0x9E}, 10, 10, "robots got different speeds in 100.0 %"},
        {"a block for no robot differs", 2, {0x9E, 0x9E, 0x14, 0x14}, 10, 0, "every robot got the same speeds"},
        {"one robot: nothing to compare", 1, {0x9E, 0x14, 0x14, 0x14}, 0, 0, "nothing to compare"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Pose> starts;
        for (int k = 0; k < c.robots; ++k) starts.push_back({{0.3 + 0.3 * k, 0.5}, 0});
        World world(openFloor(starts), c.robots, 1, 0);
        Blocks blocks = blocksAll(0x80, 0x80);
        for (int b = 0; b < station::blockCount; ++b) blocks[b].rightByte = blocks[b].leftByte = c.speeds[b];
        const auto packet = station::commandPacket(blocks);
        for (int n = 0; n < 10; ++n) world.applyCommand(packet.data(), 64);
        EXPECT_EQ(world.steering().compared, c.compared);
        EXPECT_EQ(world.steering().differed, c.differed);
        EXPECT_NE(world.steering().describe().find(c.says), std::string::npos) << world.steering().describe();
    }
}

// Two base stations of two robots: a station's packet steers its own robots alone (the other station's robots at
// the same addresses keep their speeds), and its reply carries its own robots, from the first group, each station
// cycling the group types on its own.
TEST(Model, TwoStationsEachSteerAndHearTheirOwnRobots)
{
    // Robot 2 (station 1's first) stands in front of robot 0, so that robot 0's front sensor sees it.
    World world(openFloor({{{0.5, 0.5}, 0}, {{0.5, 1.5}, 0}, {{0.56, 0.5}, 0}, {{1.5, 1.5}, 0}}), 4, 1, 0, {}, 2);
    ASSERT_EQ(world.stations(), 2);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(world.robots()[k].station, k / 2) << "robot " << k;
        EXPECT_EQ(world.address(k), station::defaultRobotAddress + k % 2) << "robot " << k;
    }
    world.applyCommand(commandAll(0x94, 0x94).data(), 64, 1);
    for (int k = 0; k < 4; ++k) {
        const Robot& r = world.robots()[k];
        EXPECT_EQ(r.commandLeft, k < 2 ? 0 : 20) << "robot " << k;
        EXPECT_EQ(r.gotStopCommand, k < 2) << "robot " << k;
    }
    EXPECT_EQ(world.steering().compared, 1u) << "station 1's packet reached two robots";
    world.step();
    const auto first = world.makeReply(0), second = world.makeReply(1);
    EXPECT_EQ(groupOf(first, 0).type, station::proximityGroup);
    EXPECT_EQ(groupOf(second, 0).type, station::proximityGroup) << "each station cycles its own group types";
    for (const auto& reply : {first, second}) {
        EXPECT_EQ(groupOf(reply, 1).type, station::proximityGroup);
        EXPECT_EQ(groupOf(reply, 2).type, station::noData) << "two robots to a station";
    }
    EXPECT_GT(groupOf(first, 0).readings[0], 500) << "station 0's robot 0 sees station 1's robot ahead";
    EXPECT_LT(groupOf(second, 0).readings[0], 20) << "station 1's first robot has open floor ahead";
    EXPECT_EQ(groupOf(world.makeReply(0), 0).type, station::groundGroup);
    EXPECT_THROW(World(openFloor({{{0.5, 0.5}, 0}}), 3, 1, 0, {}, 2), std::invalid_argument) << "3 robots, 2 stations";
}

TEST(Model, PlacesStoodAtLongerThanASecondAreKept)
{
    World world(openFloor({{{0.5, 0.5}, 0}}), 1, 1, 0);
    // Stand 2.5 s, drive 1 s, stand 0.5 s (too short), drive 1 s, stand 1.5 s until the end.
    const std::pair<double, uint8_t> phases[] = {{2.5, 0x80}, {1, 0x9E}, {0.5, 0x80}, {1, 0x9E}, {1.5, 0x80}};
    std::vector<Vec2> startsOfStanding;
    for (const auto& [seconds, speed] : phases) {
        if (speed == 0x80) startsOfStanding.push_back(world.robots()[0].pose.position);
        for (int n = 0; n < static_cast<int>(seconds / stepSeconds + 0.5); ++n) {
            world.applyCommand(commandAll(speed, speed).data(), 64);
            world.step();
        }
    }
    const auto& standstills = world.robots()[0].standstills;
    ASSERT_EQ(standstills.size(), 2u) << "the half second gave way to the next place";
    // A wheel takes a few steps to stop: the standstill begins a little later and a little farther on.
    EXPECT_NEAR(standstills[0].seconds, 2.5, 0.05);
    EXPECT_NEAR(standstills[0].at.x, startsOfStanding[0].x, 0.002);
    EXPECT_GT(standstills[1].seconds, 1.5 - 0.15) << "about 0.12 s to brake from cruise at 1 m/s^2";
    EXPECT_LE(standstills[1].seconds, 1.5 + 1e-9);
    EXPECT_NEAR(standstills[1].at.x, startsOfStanding[2].x, 0.01);

    // Creeping (two steps in every 150 at 3 units, standing in between) in one place is one standstill.
    World creeper(openFloor({{{0.5, 0.5}, 0}}), 1, 1, 0);
    for (int n = 0; n < 1500; ++n) {
        const uint8_t speed = n % 150 < 2 ? 0x83 : 0x80;
        creeper.applyCommand(commandAll(speed, speed).data(), 64);
        creeper.step();
    }
    ASSERT_EQ(creeper.robots()[0].standstills.size(), 1u);
    EXPECT_GT(creeper.robots()[0].standstills[0].seconds, 12);
}

// Drives every robot for `seconds` on the two bytes.
void drive(World& world, double seconds, uint8_t right, uint8_t left)
{
    for (int n = 0; n < static_cast<int>(seconds / stepSeconds + 0.5); ++n) {
        world.applyCommand(commandAll(right, left).data(), 64);
        world.step();
    }
}

TEST(Model, TurningOnTheSpotIsNotProgressing)
{
    World world(openFloor({{{0.5, 0.5}, 0}}), 1, 1, 0);
    // Spin 3 s at 15 units per wheel (about 2.7 rad/s), drive 1 s, spin 0.5 s, stand 0.8 s.
    drive(world, 3, 0x8F, 0x0F);
    drive(world, 1, 0x9E, 0x9E);
    drive(world, 0.5, 0x0F, 0x8F);
    drive(world, 0.8, 0x80, 0x80);
    const Robot& r = world.robots()[0];
    EXPECT_LT(r.stalledSeconds, 1.0) << "standing counts only slow turns: the spin is not in it";
    // The wheels take about 0.12 s to reach or leave cruise, which counts as progress.
    EXPECT_NEAR(r.notProgressingSeconds, 3 + 0.5 + 0.8, 0.2);
    EXPECT_NEAR(r.longestNotProgressing, 3, 0.05);
    ASSERT_EQ(r.notProgressing.size(), 2u) << "the long spin, and the latest stretch (spin and stand, 1.3 s)";
    EXPECT_NEAR(r.notProgressing[0].seconds, 3, 0.05);
    EXPECT_NEAR(r.notProgressing[0].at.x, 0.5, 0.001);
    EXPECT_NEAR(r.notProgressing[1].seconds, 1.3, 0.2) << "less the braking from cruise";
}

TEST(Model, CoverageCountsTheReachableCellsTheCentreEntered)
{
    // A closed box 1 m square, split by a wall at x = 0.6 into a reachable 0.6 m and a closed-off 0.4 m.
    Arena a = openFloor({{{0.15, 0.55}, 0}});
    a.width = a.height = 1;
    a.walls = {{{0, 0}, {1, 0}}, {{1, 0}, {1, 1}}, {{1, 1}, {0, 1}}, {{0, 1}, {0, 0}}, {{0.6, 0}, {0.6, 1}}};
    World world(a, 1, 1, 0);
    EXPECT_EQ(world.reachableCells(), 60u) << "6 columns of 10 cells: the body fits somewhere in each";
    EXPECT_NEAR(world.coverage(0), 1 / 60.0, 1e-12) << "the start's cell";
    drive(world, 3, 0x9E, 0x9E); // 12 cm/s along y = 0.55, stopped by the wall at x = 0.6
    EXPECT_NEAR(world.coverage(0), 5 / 60.0, 1e-12) << "x from 0.15 to 0.575: columns 1 to 5";

    // A corridor 7.5 cm wide between two 10 cm cell rows is reachable although no cell's centre is.
    Arena narrow = openFloor({{{0.5, 0.5}, 0}});
    narrow.width = narrow.height = 1;
    narrow.walls = {{{0, 0.4625}, {1, 0.4625}}, {{0, 0.5375}, {1, 0.5375}}};
    World corridor(narrow, 1, 1, 0);
    EXPECT_EQ(corridor.reachableCells(), 20u) << "the centre's band, 0.4875 to 0.5125, crosses two rows of cells";
}

TEST(Model, RegionsTellWhenEachRobotLeftAndEntered)
{
    Arena a = openFloor({{{0.3, 0.5}, 0}, {{0.3, 1.5}, 0}});
    a.regions.push_back({"slot", Region::Kind::trap, {{0.2, 0.4}, {0.5, 0.4}, {0.5, 0.6}, {0.2, 0.6}}});
    World world(a, 2, 1, 0);
    drive(world, 4, 0x9E, 0x9E); // both along x at 12 cm/s
    const auto& v0 = world.robots()[0].regions.at(0);
    EXPECT_TRUE(v0.startedInside);
    EXPECT_DOUBLE_EQ(v0.enteredAt, 0);
    EXPECT_NEAR(v0.leftAt, 0.2 / 0.12 + 0.06, 0.05) << "s: 20 cm at cruise, after about 0.12 s of acceleration";
    const auto& v1 = world.robots()[1].regions.at(0);
    EXPECT_FALSE(v1.startedInside);
    EXPECT_LT(v1.enteredAt, 0) << "never";
    EXPECT_LT(v1.leftAt, 0);
}

TEST(Model, WheelsKeepALastingBiasDrawnFromTheSeed)
{
    const World a(openFloor({{{1, 1}, 0}, {{1, 1.5}, 0}}), 2, 7, 0),
        same(openFloor({{{1, 1}, 0}, {{1, 1.5}, 0}}), 2, 7, 0);
    std::vector<double> gains;
    for (const Robot& r : a.robots()) gains.insert(gains.end(), {r.leftGain, r.rightGain});
    for (double g : gains) EXPECT_LE(std::abs(g - 1), wheelBias);
    EXPECT_EQ(same.robots()[1].rightGain, a.robots()[1].rightGain) << "the same seed draws the same gains";
    EXPECT_NE(gains[0], gains[1]);
    EXPECT_NE(gains[0], gains[2]) << "each robot its own";

    // Driven straight for 5 s, a robot curves to the side of its weaker wheel, as its gains say.
    World world(openFloor({{{0.2, 1}, 0}}), 1, 7, 0);
    drive(world, 5, 0x9E, 0x9E);
    const Robot& r = world.robots()[0];
    const double expectedTurn = (r.rightGain - r.leftGain) * 30 * speedUnit / wheelBase * 5; // rad, less the start
    EXPECT_NEAR(r.pose.heading, expectedTurn, 0.3 * std::abs(expectedTurn) + 0.02);
}

TEST(Model, ARobotPressedAgainstAWallSlidesSlowerThanItDrives)
{
    // About 45 degrees into a long wall at y = 1 (the heading drifts with the wheels' bias): of the speed v, v cos h
    // goes along the wall and v sin h into it; friction takes contactFriction v sin h off the slide.
    Arena a = openFloor({{{0.2, 0.9}, std::numbers::pi / 4}});
    a.walls.push_back({{-10, 1}, {10, 1}});
    World world(a, 1, 1, 0);
    drive(world, 1.2, 0x9E, 0x9E); // reaches the wall after about 0.9 s
    const Robot& r = world.robots()[0];
    ASSERT_TRUE(r.touchingObstacle);
    const double x0 = r.pose.position.x, h0 = r.pose.heading;
    drive(world, 0.5, 0x9E, 0x9E);
    ASSERT_TRUE(r.touchingObstacle);
    const double along = (r.pose.position.x - x0) / 0.5, h = (h0 + r.pose.heading) / 2;
    const double v = 30 * speedUnit * (r.leftGain + r.rightGain) / 2;
    EXPECT_NEAR(along, v * std::cos(h) - contactFriction * v * std::sin(h), 0.004) << "m/s along the wall";
    EXPECT_LT(along, 0.8 * v * std::cos(h)) << "slower than its motion along the wall without friction";
}

TEST(Model, AContactCountsFromTheFirstTouchNotFromAnOverlap)
{
    // A robot standing with its body `gap` from a wall, a post or another robot: closer than 0.1 mm is a contact
    // (the bars of "no contact" count these), farther is none. None of them moves: every wheel is at 0.
    enum class Thing { wall, post, robot };
    struct Case {
        Thing thing;
        double gap; // m
        bool touches;
    };
    const Case cases[] = {
        {Thing::wall, 0, true},  {Thing::wall, 0.00005, true},  {Thing::wall, 0.0002, false},
        {Thing::post, 0, true},  {Thing::post, 0.00005, true},  {Thing::post, 0.0002, false},
        {Thing::robot, 0, true}, {Thing::robot, 0.00005, true}, {Thing::robot, 0.0002, false},
    };
    constexpr double postRadius = 0.01;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "thing " << static_cast<int>(c.thing) << ", gap " << c.gap * 1000 << " mm");
        const Vec2 centre {1, 1};
        Arena a = openFloor({{centre, 0}});
        if (c.thing == Thing::wall) a.walls.push_back({{0, 1 + robotRadius + c.gap}, {2, 1 + robotRadius + c.gap}});
        if (c.thing == Thing::post) a.pillars.push_back({{1, 1 + robotRadius + postRadius + c.gap}, postRadius});
        if (c.thing == Thing::robot) a.starts.push_back({{1, 1 + 2 * robotRadius + c.gap}, 0});
        World world(a, static_cast<int>(a.starts.size()), 1, 0);
        drive(world, 0.1, station::stopByte, station::stopByte);
        const Robot& r = world.robots()[0];
        EXPECT_EQ(r.pose.position.x, centre.x) << "it stood still";
        const bool touched = c.thing == Thing::robot ? r.touchingRobot : r.touchingObstacle;
        EXPECT_EQ(touched, c.touches);
        EXPECT_EQ(c.thing == Thing::robot ? r.robotContacts : r.obstacleContacts, c.touches ? 1 : 0);
    }
}

// A slot 5.4 cm wide along y = 1 from x = 0 to 0.5, closed at x = 0.5: a robot in it can neither turn aside nor
// slide past what it meets.
Arena slot(std::vector<Pose> starts)
{
    Arena a = openFloor(std::move(starts));
    a.walls = {{{0, 0.973}, {0.5, 0.973}}, {{0, 1.027}, {0.5, 1.027}}, {{0.5, 0.9}, {0.5, 1.1}}};
    return a;
}

TEST(Model, ARobotDrivingIntoWhatItTouchesWithoutGettingAnywhereIsPinned)
{
    // Head-on into the slot's end from x = 0.3: contact after about 1.5 s at cruise (17.5 cm to go).
    World world(slot({{{0.3, 1}, 0}}), 1, 1, 0);
    drive(world, 5, 0x9E, 0x9E);
    const Robot& r = world.robots()[0];
    ASSERT_TRUE(r.touchingObstacle);
    EXPECT_NEAR(r.pinnedSeconds, 5 - 0.175 / 0.12 - 0.06, 0.2) << "from the contact on";
    EXPECT_DOUBLE_EQ(r.longestPinned, r.pinnedSeconds) << "one stretch";
    EXPECT_NEAR(r.longestPinnedFrom, 5 - r.pinnedSeconds, 1e-6) << "when it began";
    const double pinned = r.pinnedSeconds;
    // Touching, but not pushing: standing (wheels at 0) is not pinned.
    drive(world, 1, 0x80, 0x80);
    EXPECT_NEAR(r.pinnedSeconds, pinned, 0.15) << "only while the wheels slow down";
    EXPECT_NEAR(r.longestPinned, pinned, 0.15);
    const double stood = r.pinnedSeconds, longest = r.longestPinned;
    // Backing away is progress; driving into the end again is a second, shorter stretch.
    drive(world, 1, 0x14, 0x14);
    EXPECT_NEAR(r.pinnedSeconds, stood, 1e-9);
    drive(world, 3, 0x9E, 0x9E);
    EXPECT_GT(r.pinnedSeconds, stood + 1.5);
    EXPECT_DOUBLE_EQ(r.longestPinned, longest) << "the first stretch is still the longest";
    EXPECT_NEAR(r.longestPinnedFrom, 5 - pinned, 1e-6);

    // A robot driving into another that stands at the slot's end is pinned; the one it pushes, its wheels at 0, is
    // not.
    World meet(slot({{{0.474, 1}, 0}, {{0.35, 1}, 0}}), 2, 1, 0);
    Blocks blocks = blocksAll(0x9E, 0x9E);
    blocks[0].rightByte = blocks[0].leftByte = station::stopByte;
    for (int n = 0; n < 300; ++n) {
        meet.applyCommand(station::commandPacket(blocks).data(), 64);
        meet.step();
    }
    EXPECT_TRUE(meet.robots()[0].touchingRobot);
    EXPECT_EQ(meet.robots()[0].pinnedSeconds, 0);
    EXPECT_NEAR(meet.robots()[1].pinnedSeconds, 3 - 0.074 / 0.12 - 0.06, 0.2) << "from the contact on";

    // Sliding along a wall while touching it is progress, not pinned; nor is turning on the spot against it, once
    // the wheels have left cruise.
    Arena wall = openFloor({{{0.2, 0.9}, std::numbers::pi / 4}});
    wall.walls.push_back({{-10, 1}, {10, 1}});
    World along(wall, 1, 1, 0);
    drive(along, 1.7, 0x9E, 0x9E); // touches after about 0.9 s
    ASSERT_TRUE(along.robots()[0].touchingObstacle);
    EXPECT_EQ(along.robots()[0].pinnedSeconds, 0);
    EXPECT_LT(along.robots()[0].longestPinnedFrom, 0) << "never pinned";
    drive(along, 0.3, 0x8F, 0x0F);
    const double turning = along.robots()[0].pinnedSeconds;
    drive(along, 1, 0x8F, 0x0F);
    EXPECT_EQ(along.robots()[0].pinnedSeconds, turning);
}

// Every ray meets something at the same distance and angle of incidence.
class Uniform final : public Surroundings {
public:
    Uniform(double distance, double cosine) : distance_(distance), cosine_(cosine) {}
    void rayDistances(Vec2, const Vec2*, int count, double* out, double* cosines) const override
    {
        for (int n = 0; n < count; ++n) out[n] = distance_, cosines[n] = cosine_;
    }
    bool isDark(Vec2) const override { return false; }

private:
    double distance_, cosine_;
};

TEST(Model, ASurfaceMetAtAnAngleReadsLessThanOneMetHeadOn)
{
    // The mean of many readings at 2 cm, head-on and at 75.5 degrees (cos 0.25): cos(i)^0.5, half as much.
    auto mean = [](double cosine) {
        Noise noise(1);
        double sum = 0;
        for (int n = 0; n < 2000; ++n) sum += proximityReading({{0.5, 0.5}, 0}, 0, Uniform(0.02, cosine), noise);
        return sum / 2000;
    };
    const double headOn = mean(1), grazing = mean(0.25);
    EXPECT_NEAR(headOn, proximityResponse(0.02), 0.01 * proximityResponse(0.02));
    EXPECT_NEAR(grazing / headOn, std::pow(0.25, proxIncidencePower), 0.02);
    EXPECT_LT(mean(0.01), 0.15 * headOn) << "a wall seen along its face";
}

TEST(Model, NoTunnellingAtFullSpeed)
{
    // Full speed is 127 units, 0.5 m/s: far more than a wall's zero thickness per step.
    Arena a = openFloor({{{0.2, 0.5}, 0}, {{1.8, 0.52}, std::numbers::pi}});
    a.walls.push_back({{1.0, -10}, {1.0, 12}}); // a thin wall between the two robots, too long to slide round
    a.pillars.push_back({{0.2, 1.5}, 0.004});   // a thin pillar
    a.starts.push_back({{0.2, 1.2}, std::numbers::pi / 2});
    World world(a, 3, 3, 0);
    for (int n = 0; n < 800; ++n) {
        world.applyCommand(commandAll(0xFF, 0xFF).data(), 64);
        world.step();
        ASSERT_LT(world.robots()[0].pose.position.x, 1.0 - robotRadius + 1e-9) << "step " << n;
        ASSERT_GT(world.robots()[1].pose.position.x, 1.0 + robotRadius - 1e-9) << "step " << n;
        // A body that crossed the pillar would overlap it on some step: each step moves 5 mm, the overlap is 58 mm.
        ASSERT_GE(length(world.robots()[2].pose.position - Vec2 {0.2, 1.5}), robotRadius + 0.004 - 1e-9)
            << "step " << n;
    }
    for (const Robot& r : world.robots()) EXPECT_GE(r.obstacleContacts, 1);

    // Two robots head-on at full speed never overlap.
    World pair(openFloor({{{0.5, 1.0}, 0}, {{1.5, 1.0}, std::numbers::pi}}), 2, 3, 0);
    for (int n = 0; n < 400; ++n) {
        pair.applyCommand(commandAll(0xFF, 0xFF).data(), 64);
        pair.step();
        const double gap = length(pair.robots()[0].pose.position - pair.robots()[1].pose.position);
        ASSERT_GE(gap, 2 * robotRadius - 1e-6) << "step " << n;
    }
    EXPECT_GE(pair.robots()[0].robotContacts, 1);
    for (const Robot& r : pair.robots()) {
        ASSERT_EQ(r.robotContactPoints.size(), static_cast<size_t>(r.robotContacts));
        EXPECT_NEAR(r.robotContactPoints[0].x, 1.0, robotRadius + 0.01) << "they meet half way";
    }
}

TEST(Model, TheSameSeedGivesTheSameRun)
{
    const Arena arena = builtinArena("pillars");
    auto runOnce = [&](uint64_t seed) {
        World world(arena, 4, seed, 0.1);
        std::vector<uint8_t> replies;
        for (int n = 0; n < 3000; ++n) {
            // A varied command sequence: turning, reversing, cruising.
            const uint8_t speeds[] = {0x9E, 0x8A, 0x0F, 0x9E, 0xA0, 0x80};
            world.applyCommand(commandAll(speeds[(n / 50) % 6], speeds[(n / 70) % 6]).data(), 64);
            world.step();
            const auto reply = world.makeReply();
            replies.insert(replies.end(), reply.begin(), reply.end());
        }
        std::vector<double> poses;
        for (const Robot& r : world.robots())
            poses.insert(poses.end(), {r.pose.position.x, r.pose.position.y, r.pose.heading});
        return std::make_pair(replies, poses);
    };
    const auto first = runOnce(42), again = runOnce(42), other = runOnce(43);
    EXPECT_EQ(first.first, again.first);
    EXPECT_EQ(first.second, again.second);
    EXPECT_NE(first.first, other.first);
}

// Golden runs: the exact outcome of a few thousand seeded steps in each built-in arena. A refactoring of the
// model must keep these; a change of the model that is meant to move results updates them in a commit of its own.
// The figures were computed on x86-64 with glibc's libm (sin, cos, log, hypot are not correctly rounded elsewhere).

// A closed loop in the manner of proxsteer, but per robot: each robot's own type 3 group steers it by the crossed
// rule, with blind and reversing bursts so that contacts of every kind and reversing are exercised too.
struct GoldenRun {
    std::vector<double> poses;   // x, y, heading per robot
    std::vector<double> figures; // distance, stalled s, least clearance, contacts per robot
    uint64_t replyHash = 0;      // FNV-1a over every reply byte
};

GoldenRun closedLoopRun(const Arena& arena, uint64_t seed, bool indexed, int steps = 4000)
{
    World world(arena, maxRobots, seed, 0.05);
    world.useIndex(indexed);
    std::array<int, maxRobots> left {}, right {};
    left.fill(30);
    right.fill(30);
    GoldenRun run;
    run.replyHash = 0xcbf29ce484222325ULL;
    for (int n = 0; n < steps; ++n) {
        Blocks blocks = blocksAll(0x80, 0x80);
        for (int k = 0; k < maxRobots; ++k) {
            // Each robot drives blind for 2 s in every 10 (into walls, obstacles and robots) and reverses for 0.5 s.
            const int phase = (n + 250 * k) % 1000;
            const bool blind = phase < 200, reversing = phase >= 950;
            blocks[k].rightByte = station::wheelByte(blind ? 50 : reversing ? -20 : right[k]);
            blocks[k].leftByte = station::wheelByte(blind ? 45 : reversing ? -25 : left[k]);
        }
        const auto p = station::commandPacket(blocks);
        world.applyCommand(p.data(), 64);
        world.step();
        const auto reply = world.makeReply();
        for (uint8_t byte : reply) run.replyHash = (run.replyHash ^ byte) * 0x100000001b3ULL;
        for (int k = 0; k < maxRobots; ++k) {
            const station::ReplyGroup g = groupOf(reply, k);
            if (g.type != station::proximityGroup) continue;
            const int ahead = g.readings[0], frontRight = g.readings[1], frontLeft = g.readings[6];
            const int rightSum = std::min((ahead / 2 + frontRight) / 10, 60);
            const int leftSum = std::min((ahead / 2 + frontLeft) / 10, 60);
            right[k] = 30 - leftSum;
            left[k] = 30 - rightSum;
        }
    }
    for (const Robot& r : world.robots()) {
        run.poses.insert(run.poses.end(), {r.pose.position.x, r.pose.position.y, r.pose.heading});
        run.figures.insert(run.figures.end(), {r.distance, r.stalledSeconds, r.leastClearance,
                                               double(r.obstacleContacts), double(r.robotContacts)});
    }
    return run;
}

GoldenRun goldenRun(const std::string& arenaName, bool indexed)
{
    return closedLoopRun(builtinArena(arenaName), 11, indexed);
}

// Prints a run as a row of the table below, for the commit that is meant to change the results.
std::string goldenRow(const std::string& arena, const GoldenRun& run)
{
    std::string row = "{\"" + arena + "\", ";
    char text[64];
    std::snprintf(text, sizeof text, "0x%016llxULL, {", static_cast<unsigned long long>(run.replyHash));
    row += text;
    for (const auto* values : {&run.poses, &run.figures}) {
        for (size_t n = 0; n < values->size(); ++n) {
            std::snprintf(text, sizeof text, "%s%a", n ? ", " : "", (*values)[n]);
            row += text;
        }
        row += values == &run.poses ? "}, {" : "}},";
    }
    return row;
}

TEST(Golden, SeededRunsInTheBuiltInArenasKeepTheirResults)
{
    struct Golden {
        const char* arena;
        uint64_t replyHash;
        std::vector<double> poses, figures;
    };
    // Hex floats: exact to the last bit.
    const Golden goldens[] = {
        {"pillars",
         0x6d1981e664f76740ULL,
         {0x1.a74524f1d74d3p-1, 0x1.fcd296505de4fp-2, 0x1.3ba67ecc76c42p+1, 0x1.11cd5c863d506p+0, 0x1.4bb60f78bb306p-1,
          0x1.95f4b9409985bp+0, 0x1.2bddf83fb9292p+0, 0x1.063dce1920fbp+0, -0x1.5bf5b97024108p+1, 0x1.da5bec96e7d84p-1,
          0x1.910b20fca4042p-1, -0x1.8e33074365e42p+0},
         {0x1.2c0ff99456382p+2, 0x1.eb851eb851eb9p-5, 0x1.2c6c808p-32, 0x1p+0, 0x1p+0,
          0x1.2f4f4142d58dp+2,  0x1.47ae147ae147bp-5, 0x0p+0,          0x1p+1, 0x1p+0,
          0x1.34f91dbaccdb9p+2, 0x1.47ae147ae147bp-5, 0x0p+0,          0x1p+0, 0x0p+0,
          0x1.3281e0895af7dp+2, 0x1.47ae147ae147bp-5, 0x0p+0,          0x1p+0, 0x0p+0}},
        {"corridor",
         0xd0460f9291869db6ULL,
         {0x1.8776b880edeacp-2, 0x1.70a80137e38eap-1, -0x1.4af848d860beep-3, 0x1.76b79865916d1p+0, 0x1.6ddedb4ff8623p-2,
          0x1.2439094a27846p+1, 0x1.b69a49886485cp-2, 0x1.1a1cc32d5efa5p-2, -0x1.def28f7251d02p+0, 0x1.1b2387aa19ddep+0,
          0x1.d0b13b61d3c37p-3, 0x1.91153ac6155e2p+1},
         {0x1.22b4ac073397cp+2, 0x1.47ae147ae147bp-5, 0x1.8p-56, 0x1p+0,   0x1p+0,
          0x1.243a16ffb1322p+2, 0x1.47ae147ae147bp-7, 0x0p+0,    0x1p+0,   0x0p+0,
          0x1.0a396508ad788p+2, 0x1.ae147ae147ae5p-2, 0x0p+0,    0x1.8p+1, 0x1p+0,
          0x1.2a97d2aeb5c36p+2, 0x1.47ae147ae147bp-5, 0x0p+0,    0x1p+1,   0x0p+0}},
        {"square",
         0xe507de694c81efddULL,
         {0x1.102fc0f48b7eep-1, 0x1.d0ac636a84b29p-1, 0x1.6b6a6b1927648p+1, 0x1.17223aad868ebp-1, 0x1.e9500ee095bddp-1,
          0x1.b5186d0a858ep-1, 0x1.dbf7efab27e51p-1, 0x1.c1baf76a8f535p-1, -0x1.c20158a20239p-2, 0x1.cae04254d6fccp-1,
          0x1.cb1311844f8a7p-2, 0x1.c716a61692188p+0},
         {0x1.28eb40d036523p+2, 0x1.47ae147ae147bp-6, 0x1.8p-56, 0x1p+1, 0x1p+0,
          0x1.1d0f7ac9d2d98p+2, 0x1.47ae147ae147bp-7, 0x0p+0,    0x1p+1, 0x1p+1,
          0x1.1e789aa80b708p+2, 0x1.999999999999ap-5, 0x0p+0,    0x1p+1, 0x1p+0,
          0x1.11ba48154e6p+2,   0x1.eb851eb851eb9p-5, 0x0p+0,    0x1p+1, 0x0p+0}},
    };
    ASSERT_EQ(std::size(goldens), builtinArenaNames().size());
    for (const Golden& golden : goldens) {
        for (bool indexed : {true, false}) {
            SCOPED_TRACE(std::string(golden.arena) + (indexed ? ", with the grid" : ", scanning everything"));
            const GoldenRun run = goldenRun(golden.arena, indexed);
            EXPECT_EQ(run.replyHash, golden.replyHash);
            EXPECT_EQ(run.poses, golden.poses);
            EXPECT_EQ(run.figures, golden.figures) << "now: " << goldenRow(golden.arena, run);
        }
    }
}

// The legend's lines on the steering: none where no packet could give speeds to two robots (one robot to a station),
// else the finding and what it means.
TEST(Picture, TheSteeringLinesShowOnlyWhereThereIsSomethingToCompare)
{
    struct Case {
        const char* what;
        int robots, stations;
        int packets; // of the same speeds to every robot
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"one robot", 1, 1, 10, {}},
        {"one robot to each of two stations", 2, 2, 10, {}},
        {"two robots, no packet yet", 2, 1, 0, {"no command packet gave speeds to two robots", "nothing to compare."}},
        {"two robots, the same speeds",
         2,
         1,
         10,
         {"every robot got the same speeds in every command packet", "they steer as one."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world(openFloor({{{0.5, 0.5}, 0}, {{1.5, 1.5}, 0}}), c.robots, 1, 0, {}, c.stations);
        for (int n = 0; n < c.packets; ++n) world.applyCommand(commandAll(0x94, 0x94).data(), 64);
        EXPECT_EQ(steeringLines(world), c.lines);
    }
}

// Pictures of four robots in every built-in arena, after a minute of the closed loop above: everything drawn must
// lie inside the image (a legend taller than the arena was cut off at the bottom), and a picture that cannot be
// written leaves nothing behind.
TEST(Picture, NothingIsCutAndAFailedWriteLeavesNoFile)
{
    const testsupport::TemporaryFolder folder("picture-test");
    for (const std::string& name : builtinArenaNames()) {
        SCOPED_TRACE(name);
        World world(builtinArena(name), maxRobots, 2, 0);
        for (int n = 0; n < 6000; ++n) {
            const int phase = (n + 333 * (n / 1000)) % 1000;
            const uint8_t left = phase < 500 ? 0x9E : 0x94, right = phase < 700 ? 0x9E : 0x8A;
            world.applyCommand(commandAll(right, left).data(), 64);
            world.step();
            world.makeReply();
        }
        SimulationOptions options;
        options.arena = world.arena();
        options.robots = maxRobots;
        options.lossRate = 0.1; // one more legend line
        const SimulationResult result {std::move(world), {}};
        const std::string path = folder.at(name + ".png");
        ASSERT_NO_THROW(writePicture(result, options, path));

        const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> owner(
            cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy);
        cairo_surface_t* png = owner.get();
        ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
        const int width = cairo_image_surface_get_width(png), height = cairo_image_surface_get_height(png);
        const int stride = cairo_image_surface_get_stride(png);
        const unsigned char* data = cairo_image_surface_get_data(png);
        auto paper = [&](int x, int y) {
            uint32_t pixel;
            std::memcpy(&pixel, data + y * stride + x * 4, 4);
            return (pixel & 0xFFFFFF) == 0xFFFFFF;
        };
        // A band along the bottom and the right edge, half the margin wide, is blank paper.
        int inked = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if ((y >= height - 12 || x >= width - 12) && !paper(x, y)) ++inked;
        EXPECT_EQ(inked, 0) << width << " x " << height;
        EXPECT_GT(height, 330) << "the legend of four robots is taller than the default arena's 330 px minimum";
        unlink(path.c_str());

        const std::string nowhere = folder.at("missing/" + name + ".png");
        try {
            writePicture(result, options, nowhere);
            ADD_FAILURE() << "a picture in a missing folder was written";
        } catch (const PictureError& e) {
            EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "a file was left in " << folder.str();
}

// A robot's colour is none of the marks' (robot 4 was drawn in the contacts' red).
TEST(Picture, NoRobotIsDrawnInAMarksColour)
{
    EXPECT_GE(robotColourMargin(), 0.25);
}

// Eight robots that stop again and again at places near each other, and at a wall: every robot's number at its
// start and at its end, one length to a place, and no label over another.
TEST(Picture, LabelsNumberEveryRobotAndNeverOverlap)
{
    std::vector<Pose> starts;
    for (int k = 0; k < maxWorldRobots; ++k) starts.push_back({{0.3 + 0.2 * (k % 4), 0.8 + 0.4 * (k / 4)}, 1.2 * k});
    Arena arena = openFloor(starts);
    const Vec2 corners[4] = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
    for (int k = 0; k < 4; ++k) arena.walls.push_back({corners[k], corners[(k + 1) % 4]});
    World world(arena, maxWorldRobots, 3, 0, {}, 2);
    for (int burst = 0; burst < 12; ++burst) {
        for (int n = 0; n < 150; ++n) { // 1.5 s standing
            for (int station = 0; station < 2; ++station)
                world.applyCommand(commandAll(0x80, 0x80).data(), 64, station);
            world.step();
        }
        for (int n = 0; n < 3; ++n) { // then a nudge
            for (int station = 0; station < 2; ++station)
                world.applyCommand(commandAll(0x90, 0x90).data(), 64, station);
            world.step();
        }
    }
    const std::vector<PictureLabel> labels = pictureLabels(world);
    std::map<std::string, int> count;
    for (const PictureLabel& l : labels) ++count[l.text];
    for (int k = 0; k < maxWorldRobots; ++k) EXPECT_EQ(count[std::to_string(k)], 2) << "robot " << k;
    int lengths = 0;
    for (const PictureLabel& l : labels) lengths += l.text.ends_with(" s");
    EXPECT_EQ(lengths, maxWorldRobots) << "one length to each robot's place, its stretches there added";
    EXPECT_EQ(count["18 s"], maxWorldRobots) << "twelve stretches of 1.5 s";
    for (size_t a = 0; a < labels.size(); ++a)
        for (size_t b = a + 1; b < labels.size(); ++b) {
            const PictureLabel &p = labels[a], &q = labels[b];
            EXPECT_FALSE(p.x0 < q.x1 && q.x0 < p.x1 && p.y0 < q.y1 && q.y0 < p.y1)
                << "'" << p.text << "' and '" << q.text << "' overlap";
        }
}

// The legend lists what the picture has: no floor mark, obstacle or contact where there is none; the regions of an
// arena with regions.
TEST(Picture, TheLegendListsOnlyWhatIsThere)
{
    const auto has = [](const std::vector<std::string>& lines, const std::string& start) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
    };
    World bare(openFloor({{{0.5, 0.5}, 0}}), 1, 1, 0);
    std::vector<std::string> lines = legendSymbolLines(bare);
    EXPECT_EQ(lines, (std::vector<std::string> {"start, with the robot's number",
                                                "end, with the robot's number (white tick: heading)"}));
    World pillars(builtinArena("pillars"), 1, 1, 0);
    lines = legendSymbolLines(pillars);
    for (const char* line : {"wall", "obstacle", "dark floor mark"}) EXPECT_TRUE(has(lines, line)) << line;
    EXPECT_FALSE(has(lines, "contact")) << "no contact yet";
    EXPECT_FALSE(has(lines, "region"));
    World square(builtinArena("square"), 1, 1, 0);
    EXPECT_FALSE(has(legendSymbolLines(square), "dark floor mark"));
    const Arena rooms = parseArena(R"({"size": [2, 1], "boundary": true, "starts": [[0.2, 0.2]],
        "regions": [{"name": "west", "kind": "room", "rect": {"centre": [0.5, 0.5], "size": [1, 1], "angle": 0}}]})");
    World withRegion(rooms, 1, 1, 0);
    EXPECT_TRUE(has(legendSymbolLines(withRegion), "region"));
    bool westNamed = false;
    for (const PictureLabel& l : pictureLabels(withRegion)) westNamed = westNamed || l.text == "west";
    EXPECT_TRUE(westNamed) << "the region's name is on the picture";
}

TEST(Index, ACrowdedArenaRunsTheSameWithTheGridAsWithoutIt)
{
    // Many things close together: robots touch several at once and get pushed across cell borders.
    Arena arena = openFloor({{{0.3, 0.3}, 0}, {{1.7, 0.3}, 2}, {{1.7, 1.7}, 4}, {{0.3, 1.7}, 1}});
    std::mt19937_64 random(9);
    std::uniform_real_distribution<double> at(0.05, 1.95), size(0.005, 0.04), turn(0, 6.3);
    const Vec2 corners[4] = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
    for (int k = 0; k < 4; ++k) arena.walls.push_back({corners[k], corners[(k + 1) % 4]});
    while (arena.pillars.size() < 300) {
        const Circle c {{at(random), at(random)}, size(random)};
        bool clear = true;
        for (const Pose& s : arena.starts) clear = clear && length(c.centre - s.position) > 0.1 + c.radius;
        if (clear) arena.pillars.push_back(c);
    }
    for (int n = 0; n < 40; ++n) {
        const Vec2 a {at(random), at(random)};
        const Vec2 b = a + (3 * size(random)) * direction(turn(random));
        if (length(a - arena.starts[n % 4].position) > 0.2) arena.walls.push_back({a, b});
    }
    const GoldenRun indexed = closedLoopRun(arena, 5, true, 6000), scanned = closedLoopRun(arena, 5, false, 6000);
    EXPECT_EQ(indexed.replyHash, scanned.replyHash);
    EXPECT_EQ(indexed.poses, scanned.poses);
    EXPECT_EQ(indexed.figures, scanned.figures);
    double contacts = 0;
    for (size_t k = 3; k < indexed.figures.size(); k += 5) contacts += indexed.figures[k];
    EXPECT_GT(contacts, 10) << "the run must push robots out of things";
}

TEST(Index, HugeOverlappingThingsGetLargerCellsNotGigabytes)
{
    // 1,000 pillars of 400 m radius and 1,000 diagonal walls across a 1 km frame: at 10 cm cells (50 cm, the most
    // cells) every one would be listed in about 2.6 million cells, 5 billion entries in all.
    std::vector<Circle> pillars;
    std::vector<Segment> walls;
    for (int k = 0; k < 1000; ++k) {
        pillars.push_back({{450 + 0.1 * k, 500}, 400});
        walls.push_back({{0, k * 0.999}, {1000, 1000 - k * 0.999}});
    }
    const ObstacleGrid grid(walls, pillars);
    const double cells = std::pow(1000 / grid.cellSize(), 2);
    EXPECT_GT(grid.cellSize(), 10.0) << "m";
    EXPECT_LE(2000 * cells / 2, maxGridEntries * 1.01) << "each thing in about half the cells at most";
    std::vector<uint32_t> out;
    grid.near({500, 500}, {500.01, 500.01}, out);
    EXPECT_GE(out.size(), 1000u) << "every pillar reaches the middle";
    // Small things keep small cells.
    const ObstacleGrid fine({}, {{{0, 0}, 0.01}, {{1000, 1000}, 0.01}});
    EXPECT_LE(fine.cellSize(), 0.51);
}

TEST(Index, AQueryReturnsEverythingNearOnceInScanOrder)
{
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> at(-0.5, 3.5), size(0, 0.3);
    std::vector<Segment> walls;
    std::vector<Circle> pillars;
    for (int n = 0; n < 200; ++n) walls.push_back({{at(random), at(random)}, {at(random), at(random)}});
    for (int n = 0; n < 300; ++n) pillars.push_back({{at(random), at(random)}, size(random)});
    const ObstacleGrid grid(walls, pillars);
    std::vector<uint32_t> found;
    for (int query = 0; query < 500; ++query) {
        SCOPED_TRACE(query);
        const Vec2 lo {at(random) * 1.5 - 1, at(random) * 1.5 - 1};
        const Vec2 hi = lo + Vec2 {size(random), size(random)};
        grid.near(lo, hi, found);
        ASSERT_TRUE(std::is_sorted(found.begin(), found.end()));
        ASSERT_EQ(std::adjacent_find(found.begin(), found.end()), found.end()) << "each thing once";
        auto overlaps = [&](Vec2 a, Vec2 b) { return a.x <= hi.x && b.x >= lo.x && a.y <= hi.y && b.y >= lo.y; };
        auto listed = [&](uint32_t n) { return std::binary_search(found.begin(), found.end(), n); };
        for (uint32_t n = 0; n < walls.size(); ++n) {
            const Segment& w = walls[n];
            const Vec2 a {std::min(w.a.x, w.b.x), std::min(w.a.y, w.b.y)},
                b {std::max(w.a.x, w.b.x), std::max(w.a.y, w.b.y)};
            EXPECT_TRUE(!overlaps(a, b) || listed(n)) << "wall " << n;
        }
        for (uint32_t n = 0; n < pillars.size(); ++n) {
            const Circle& p = pillars[n];
            const Vec2 r {p.radius, p.radius};
            EXPECT_TRUE(!overlaps(p.centre - r, p.centre + r) || listed(grid.wallCount() + n)) << "pillar " << n;
        }
    }
    grid.near({10, 10}, {11, 11}, found);
    EXPECT_TRUE(found.empty()) << "a box beyond everything";
}

} // namespace
} // namespace sim
