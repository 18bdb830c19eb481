// SPDX-License-Identifier: MIT
// Steering modes of the real proxsteer through the emulated base station: --each, --addresses, --unstick.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"

namespace e2e {
namespace {

using station::RunResult;

constexpr int groupBytes = 16; // robot k's group: bytes 16k to 16k + 15 of the reply

// A reply made of the first 16 bytes of each of up to four one-group replies, in robot order.
Bytes groups(const std::vector<Bytes>& perRobot)
{
    Bytes bytes(station::packetSize, 0);
    for (size_t k = 0; k < perRobot.size(); ++k)
        std::copy_n(perRobot[k].begin(), groupBytes, bytes.begin() + groupBytes * static_cast<int>(k));
    return bytes;
}

Launch with(std::vector<std::string> arguments)
{
    Launch how;
    how.options.argv.insert(how.options.argv.end(), arguments.begin(), arguments.end());
    return how;
}

uint16_t addressOf(const Packet& p, int block)
{
    return static_cast<uint16_t>(p.bytes[1 + 8 * block + 6] << 8 | p.bytes[1 + 8 * block + 7]);
}

// The packets of each cycle, in order, the stop packet left out.
std::vector<std::vector<Packet>> cyclesOf(const RunResult& result)
{
    std::vector<std::vector<Packet>> cycles;
    for (const Packet& p : result.packets) {
        if (p.sequence + 1 >= result.packetCount) break;
        if (cycles.empty() || cycleOf(cycles.back().front()) != cycleOf(p)) cycles.emplace_back();
        cycles.back().push_back(p);
    }
    return cycles;
}

struct Speeds {
    uint8_t right, left;
    bool operator==(const Speeds&) const = default;
};
std::array<Speeds, 4> speedsOf(const Packet& p)
{
    std::array<Speeds, 4> s {};
    for (int block = 0; block < 4; ++block) s[block] = {rightSpeedByte(p, block), leftSpeedByte(p, block)};
    return s;
}
std::string show(const std::array<Speeds, 4>& s)
{
    std::string text;
    char part[16];
    for (const Speeds& b : s) {
        std::snprintf(part, sizeof part, "%02x/%02x ", b.right, b.left);
        text += part;
    }
    return text;
}

const Bytes nothing = reply(0);
constexpr Speeds cruise = {0x9E, 0x9E}, standing = {0x80, 0x80};
constexpr Speeds clockwise = {0x0F, 0x8F}; // turning on the spot: right -15, left +15

TEST(Each, EveryBlockCarriesItsRobotsSpeedsAndARobotWithoutDataKeepsItsOwn)
{
    // Each cycle's first reply, and what the speed packet of that cycle carries, per block.
    struct Cycle {
        Bytes reply;
        bool secondExchange;
        std::array<Speeds, 4> each, single; // with --each; without it
    };
    const std::vector<Cycle> cycles = {
        // Robot 3 has no data: it keeps the start-up speeds.
        {groups({proximity(0, 0, 0), proximity(0, 300, 0), proximity(1000, 0, 0), nothing}),
         true,
         {cruise, Speeds {0x9E, 0x80}, Speeds {0x14, 0x14}, cruise},
         {cruise, cruise, cruise, cruise}},
        // 40 bytes: robot 2's group is cut, robot 3's missing; both keep their speeds. Robot 0 has no data.
        {Bytes {[] {
             Bytes b = groups({nothing, proximity(0, 0, 450), proximity(0, 0, 450), proximity(0, 0, 450)});
             b.resize(40);
             return b;
         }()},
         true,
         {cruise, Speeds {0x0F, 0x9E}, Speeds {0x14, 0x14}, cruise},
         {}},
        // No robot has data: the cycle has no second exchange.
        {groups({nothing, nothing, nothing, nothing}), false, {}, {}},
        // Only robot 3 has data; robot 0 a type 4 group, which steers by its readings held from type 3 groups.
        {groups({reply(4), nothing, nothing, proximity(0, 0, 450)}),
         true,
         {cruise, Speeds {0x0F, 0x9E}, Speeds {0x14, 0x14}, Speeds {0x0F, 0x9E}},
         {cruise, cruise, cruise, cruise}},
    };
    for (bool each : {true, false}) {
        SCOPED_TRACE(each ? "--each" : "default");
        // Cycle c's first exchange gets its reply; every second exchange a reply without data.
        auto previous = std::make_shared<int>(-1);
        auto behaviour = [&cycles, previous](const Packet& p) {
            const bool second = cycleOf(p) == *previous;
            *previous = cycleOf(p);
            const size_t c = static_cast<size_t>(cycleOf(p)) - 1;
            return Answer::withReply(second || c >= cycles.size() ? nothing : cycles[c].reply);
        };
        Launch how = with(each ? std::vector<std::string> {"--each"} : std::vector<std::string> {});
        how.options.stopAfterPackets = 12;
        const RunResult result = run(how, behaviour);
        EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
        const auto seen = cyclesOf(result);
        ASSERT_GE(seen.size(), cycles.size());
        for (size_t c = 0; c < cycles.size(); ++c) {
            SCOPED_TRACE(::testing::Message() << "cycle " << c + 1);
            if (!each && c == 1) continue; // robot 0 without data: no second exchange by default
            ASSERT_EQ(seen[c].size(), cycles[c].secondExchange ? 2u : 1u);
            if (!cycles[c].secondExchange) continue;
            const auto want = each ? cycles[c].each : cycles[c].single;
            EXPECT_EQ(show(speedsOf(seen[c][1])), show(want));
        }
    }
}

TEST(Addresses, BlocksCarryTheGivenAddressesAndUnusedBlocksDriveNothing)
{
    struct Case {
        std::vector<std::string> arguments;
        std::array<uint16_t, 4> addresses;
        int used;
    };
    const Case cases[] = {
        {{}, {0x0C80, 0x0C81, 0x0C82, 0x0C83}, 4},
        {{"--addresses", "0D10,0d11,ffff,0001"}, {0x0D10, 0x0D11, 0xFFFF, 0x0001}, 4},
        {{"--addresses", "0D10,0D11"}, {0x0D10, 0x0D11, 0, 0}, 2},
        {{"--addresses", "0C83", "--each"}, {0x0C83, 0, 0, 0}, 1},
    };
    // Every robot's group says "obstacle on the right": a block that drives gets 9e/80.
    const Bytes seen = groups({proximity(0, 300, 0), proximity(0, 300, 0), proximity(0, 300, 0), proximity(0, 300, 0)});
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.arguments.empty() ? "default" : c.arguments[1]));
        Launch how = with(c.arguments);
        how.options.stopAfterPackets = 6;
        const RunResult result = run(how, scripted({}, Answer::withReply(seen)));
        EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
        ASSERT_GE(result.packets.size(), 4u);
        for (size_t n = 0; n < result.packets.size(); ++n) {
            const Packet& p = result.packets[n];
            const bool stop = n + 1 == result.packets.size();
            const Speeds driving = stop ? Speeds {0x80, 0x80} : n == 0 ? cruise : Speeds {0x9E, 0x80};
            for (int block = 0; block < 4; ++block) {
                SCOPED_TRACE(::testing::Message() << "packet " << n << ", block " << block);
                EXPECT_EQ(addressOf(p, block), c.addresses[block]);
                const Speeds want = block < c.used ? driving : Speeds {0x80, 0x80};
                EXPECT_EQ(speedsOf(p)[block], want);
            }
        }
    }
}

// A run of the program with `arguments` until the base station has taken `packets` packets, answered by
// `behaviour`, which the program ends after the stop with status 0: the setup of every run below.
class SteeringRun : public ::testing::Test {
protected:
    static RunResult drive(const std::vector<std::string>& arguments, uint64_t packets, station::Behaviour behaviour)
    {
        Launch how = with(arguments);
        how.options.stopAfterPackets = packets;
        RunResult result = run(how, std::move(behaviour));
        EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
        return result;
    }
};
class Unstick : public SteeringRun {};
class RuleEight : public SteeringRun {};

TEST_F(Unstick, ARobotHeldBeforeAPostTurnsAwayAndDrivesOnOnceClear)
{
    struct Case {
        std::vector<std::string> arguments;
        int stuckRobot;   // whose group shows the post; the others see nothing
        int turningBlock; // -1: every block follows robot 0
    };
    const Case cases[] = {
        {{"--unstick"}, 0, -1},
        {{"--unstick", "--each"}, 2, 2},
        {{"--each", "--unstick"}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.arguments.size() << " options, robot " << c.stuckRobot);
        // A post dead ahead (the crossed rule's standstill) until the first packet of a turn, then a clear view.
        auto turned = std::make_shared<uint64_t>(0);
        const int block = std::max(c.turningBlock, 0);
        auto behaviour = [c, turned, block](const Packet& p) {
            if (*turned == 0 && speedsOf(p)[block] == clockwise) *turned = p.sequence;
            std::vector<Bytes> perRobot(4, proximity(0, 0, 0));
            if (*turned == 0) perRobot[c.stuckRobot] = proximity(600, 0, 0);
            return Answer::withReply(groups(perRobot));
        };
        const RunResult result = drive(c.arguments, 160, behaviour);
        ASSERT_GE(result.packets.size(), 160u);
        // Step k's speeds go out with packet 2k - 1: the 50th step standing turns, in packet 99, and packet 100
        // still turns; its reply is clear, so packet 101 cruises.
        EXPECT_EQ(*turned, 99u);
        for (uint64_t n = 1; n < 159; ++n) {
            const auto s = speedsOf(result.packets[n]);
            for (int b = 0; b < 4; ++b) {
                SCOPED_TRACE(::testing::Message() << "packet " << n << ", block " << b);
                const bool follows = c.turningBlock < 0 || b == c.turningBlock;
                if (!follows) {
                    EXPECT_EQ(s[b], cruise);
                } else if (n < 99) {
                    EXPECT_EQ(s[b], standing);
                } else if (n < 101) {
                    EXPECT_EQ(s[b], clockwise);
                } else {
                    EXPECT_EQ(s[b], cruise);
                }
            }
        }
    }
}

TEST_F(Unstick, InACornerTheTurnKeepsItsDirectionAndTheNextStandstillTurnsTheSameWay)
{
    // Robot 0 stands in a corner with the wall nearer on its left: it turns clockwise. While it turns the right-hand
    // wall reads larger for 20 packets, then the front is clear; 40 packets later the right-hand wall holds it again.
    constexpr Speeds counterClockwise = {0x8F, 0x0F};
    const Bytes leftNearer = proximity(560, 2, 22), rightNearer = proximity(560, 22, 2), clear = proximity(0, 0, 0);
    struct Script {
        int phase = 0; // 0 first standstill, 1 turning, 2 driving, 3 second standstill
        uint64_t since = 0;
    };
    auto script = std::make_shared<Script>();
    auto behaviour = [=](const Packet& p) {
        const bool turning = speedsOf(p)[0] == clockwise || speedsOf(p)[0] == counterClockwise;
        Script& s = *script;
        if ((s.phase == 0 || s.phase == 3) && turning) s.phase = s.phase == 0 ? 1 : 4, s.since = p.sequence;
        if (s.phase == 1 && p.sequence >= s.since + 20) s.phase = 2, s.since = p.sequence;
        if (s.phase == 2 && p.sequence >= s.since + 40) s.phase = 3;
        const Bytes& seen = s.phase == 0 ? leftNearer : s.phase == 1 || s.phase == 3 ? rightNearer : clear;
        return Answer::withReply(seen);
    };
    const RunResult result = drive({"--unstick"}, 400, behaviour);
    EXPECT_EQ(script->phase, 4) << "a second turn began";
    int turns = 0, turningPackets = 0;
    bool wasTurning = false;
    for (size_t n = 0; n + 1 < result.packets.size(); ++n) {
        const Speeds s = speedsOf(result.packets[n])[0];
        EXPECT_NE(s, counterClockwise) << "packet " << n;
        const bool turning = s == clockwise;
        if (turning && !wasTurning) ++turns;
        turningPackets += turning;
        wasTurning = turning;
    }
    EXPECT_EQ(turns, 2);
    EXPECT_GE(turningPackets, 21) << "the first turn lasts while the right-hand wall reads larger";
}

TEST_F(Unstick, BoxedInWhereNoHeadingClearsItTurnsBacksOutAndTurnsTheOtherWay)
{
    // Readings that never clear the front (both diagonals over 50, as in a corridor two robots wide): the turn is
    // given up after 150 steps, the robot backs out for 25 and turns the other way; the rear reads nothing.
    constexpr Speeds backingOut = {0x0F, 0x0F}, counterClockwise = {0x8F, 0x0F};
    auto turned = std::make_shared<bool>(false);
    auto behaviour = [turned](const Packet& p) {
        if (speedsOf(p)[0] == clockwise) *turned = true;
        return Answer::withReply(*turned ? proximity(40, 120, 120) : proximity(600, 0, 0));
    };
    const RunResult result = drive({"--unstick"}, 560, behaviour);
    ASSERT_GE(result.packets.size(), 560u);
    // Step k's speeds go out with packet 2k - 1 and stay for packet 2k: step 50 turns (packets 99 to 398, 150
    // steps), step 200 backs out (packets 399 to 448), step 225 turns the other way.
    for (uint64_t n = 1; n < 559; ++n) {
        const Speeds want = n < 99 ? standing : n < 399 ? clockwise : n < 449 ? backingOut : counterClockwise;
        ASSERT_EQ(speedsOf(result.packets[n])[0], want) << "packet " << n;
    }
}

TEST_F(RuleEight, APostDeadAheadTurnsTheRobotThatSeesIt)
{
    // A post dead ahead, both front diagonals alike, in one robot's group; the others see nothing. The rule eight
    // turns that robot (its two wheels differ) and slows it, smoothly, while the others cruise; without --each
    // robot 0's speeds go to every block.
    struct Case {
        std::vector<std::string> arguments;
        int seeing;       // whose group shows the post
        int turningBlock; // -1: every block follows robot 0
    };
    const Case cases[] = {
        {{"--each", "--rule", "eight"}, 2, 2},
        {{"--rule", "eight"}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.arguments.size() << " options, robot " << c.seeing);
        auto behaviour = [c](const Packet&) {
            std::vector<Bytes> perRobot(4, proximity(0, 0, 0));
            perRobot[c.seeing] = proximity(500, 60, 60);
            return Answer::withReply(groups(perRobot));
        };
        const RunResult result = drive(c.arguments, 120, behaviour);
        ASSERT_GE(result.packets.size(), 120u);
        int turning = 0;
        auto wheel = [](uint8_t b) { return (b & 0x80) ? b & 0x7F : -(b & 0x3F); };
        for (uint64_t n = 1; n + 1 < result.packets.size(); ++n) {
            const auto s = speedsOf(result.packets[n]);
            const auto before = speedsOf(result.packets[n - 1]);
            for (int b = 0; b < 4; ++b) {
                SCOPED_TRACE(::testing::Message() << "packet " << n << ", block " << b);
                if (c.turningBlock >= 0 && b != c.turningBlock) {
                    ASSERT_EQ(s[b], cruise);
                    continue;
                }
                if (c.turningBlock < 0) {
                    ASSERT_EQ(s[b], s[0]) << "every block follows robot 0";
                }
                ASSERT_LE(std::abs(wheel(s[b].right) - wheel(before[b].right)), 4) << "at most 4 units a step";
                ASSERT_LE(std::abs(wheel(s[b].left) - wheel(before[b].left)), 4);
                if (b == std::max(c.turningBlock, 0)) turning += wheel(s[b].right) != wheel(s[b].left);
            }
        }
        EXPECT_GT(turning, 60) << "packets in which the robot that sees the post turns";
    }
}

TEST_F(Unstick, WithoutItTheRobotStandsForGood)
{
    const RunResult result = drive({}, 400, scripted({}, Answer::withReply(proximity(600, 0, 0))));
    ASSERT_GE(result.packets.size(), 400u);
    for (size_t n = 1; n + 1 < result.packets.size(); ++n)
        ASSERT_EQ(show(speedsOf(result.packets[n])), "80/80 80/80 80/80 80/80 ") << "packet " << n;
}

} // namespace
} // namespace e2e
