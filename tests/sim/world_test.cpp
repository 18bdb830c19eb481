#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

#include "wire.h"
#include "world.h"

namespace sim {
namespace {

// A command packet giving every robot the same two wheel-speed bytes.
std::array<uint8_t, 64> commandAll(uint8_t right, uint8_t left)
{
    std::array<uint8_t, 64> p{};
    p[0] = 0x27;
    for (int block = 0; block < 4; ++block) {
        uint8_t* b = p.data() + 1 + 8 * block;
        b[3] = 0x04;
        b[4] = right;
        b[5] = left;
        b[6] = 0x0C;
        b[7] = static_cast<uint8_t>(0x80 + block);
    }
    return p;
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
        {0x9E, 30}, {0x81, 1}, {0x80, 0}, {0xFF, 127}, // bit 7 set: + low seven bits
        {0x01, -1}, {0x1E, -30}, {0x3F, -63}, {0x00, 0}, {0x7F, -63}, {0x40, 0}, // clear: - low six bits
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
    world.command(commandAll(0x80, 0x80).data(), 64);
    world.step();
    const auto reply = world.reply();
    EXPECT_EQ(reply[0], 3);
    const int ahead = reply[1] | reply[2] << 8;
    EXPECT_NEAR(ahead, proximityResponse(0.03), 0.15 * proximityResponse(0.03));
    const int back = reply[7] | reply[8] << 8; // proxValue[3], back-right
    EXPECT_LT(back, 20) << "only sensor noise behind";
}

TEST(Model, ReplyCarriesOneGroupPerRobotAndCyclesItsType)
{
    World world(openFloor({{{0.3, 0.3}, 0}, {{0.6, 0.3}, 0}, {{0.9, 0.3}, 0}}), 3, 1, 0);
    for (int exchange = 0; exchange < 8; ++exchange) {
        world.command(commandAll(0x80, 0x80).data(), 64);
        world.step();
        const auto reply = world.reply();
        for (int k = 0; k < 3; ++k) EXPECT_EQ(reply[16 * k], 3 + exchange % 4) << "robot " << k;
        EXPECT_EQ(reply[48], 0) << "no fourth robot";
        if (exchange % 4 == 3) { // type 6: accZ about 1 g, the battery in mV
            EXPECT_NEAR(static_cast<int16_t>(reply[11] | reply[12] << 8), 1000, 100);
            EXPECT_NEAR(reply[13] | reply[14] << 8, batteryStart, 5);
        }
    }
    World lossy(openFloor({{{0.3, 0.3}, 0}}), 1, 1, 1.0);
    lossy.step();
    EXPECT_EQ(lossy.reply()[0], 0) << "a lost reply reads as type 0";
}

TEST(Model, RobotsObeyTheBlockWithTheirAddress)
{
    World world(openFloor({{{0.5, 0.5}, 0}, {{0.5, 1.0}, 0}}), 2, 1, 0);
    auto packet = commandAll(0x80, 0x80);
    packet[1 + 8 * 2 + 4] = packet[1 + 8 * 2 + 5] = 0x9E; // block 2 says +30, but nobody listens to 0x0C82
    packet[1 + 8 * 3 + 7] = 0x81;                           // block 3 addressed to robot 1
    packet[1 + 8 * 3 + 4] = packet[1 + 8 * 3 + 5] = 0x9E;
    packet[1 + 8 * 1 + 7] = 0x85;                           // block 1 to nobody
    for (int n = 0; n < 100; ++n) {
        world.command(packet.data(), 64);
        world.step();
    }
    EXPECT_LT(world.robots()[0].distance, 0.005);
    EXPECT_NEAR(world.robots()[1].distance, 30 * speedUnit * 1.0, 0.02) << "one second at cruise speed";
}

TEST(Model, NoTunnellingAtFullSpeed)
{
    // Full speed is 127 units, 0.5 m/s: far more than a wall's zero thickness per step.
    Arena a = openFloor({{{0.2, 0.5}, 0}, {{1.8, 0.52}, std::numbers::pi}});
    a.walls.push_back({{1.0, 0.0}, {1.0, 2.0}}); // a thin wall between the two robots
    a.pillars.push_back({{0.2, 1.5}, 0.004});    // a thin pillar
    a.starts.push_back({{0.2, 1.2}, std::numbers::pi / 2});
    World world(a, 3, 3, 0);
    for (int n = 0; n < 800; ++n) {
        world.command(commandAll(0xFF, 0xFF).data(), 64);
        world.step();
        ASSERT_LT(world.robots()[0].pose.position.x, 1.0 - robotRadius + 1e-9) << "step " << n;
        ASSERT_GT(world.robots()[1].pose.position.x, 1.0 + robotRadius - 1e-9) << "step " << n;
        // A body that crossed the pillar would overlap it on some step: each step moves 5 mm, the overlap is 58 mm.
        ASSERT_GE(length(world.robots()[2].pose.position - Vec2{0.2, 1.5}), robotRadius + 0.004 - 1e-9) << "step " << n;
    }
    for (const Robot& r : world.robots()) EXPECT_GE(r.obstacleContacts, 1);

    // Two robots head-on at full speed never overlap.
    World pair(openFloor({{{0.5, 1.0}, 0}, {{1.5, 1.0}, std::numbers::pi}}), 2, 3, 0);
    for (int n = 0; n < 400; ++n) {
        pair.command(commandAll(0xFF, 0xFF).data(), 64);
        pair.step();
        const double gap = length(pair.robots()[0].pose.position - pair.robots()[1].pose.position);
        ASSERT_GE(gap, 2 * robotRadius - 1e-6) << "step " << n;
    }
    EXPECT_GE(pair.robots()[0].robotContacts, 1);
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
            world.command(commandAll(speeds[(n / 50) % 6], speeds[(n / 70) % 6]).data(), 64);
            world.step();
            const auto reply = world.reply();
            replies.insert(replies.end(), reply.begin(), reply.end());
        }
        std::vector<double> poses;
        for (const Robot& r : world.robots()) poses.insert(poses.end(), {r.pose.position.x, r.pose.position.y, r.pose.heading});
        return std::make_pair(replies, poses);
    };
    const auto first = runOnce(42), again = runOnce(42), other = runOnce(43);
    EXPECT_EQ(first.first, again.first);
    EXPECT_EQ(first.second, again.second);
    EXPECT_NE(first.first, other.first);
}

} // namespace
} // namespace sim
