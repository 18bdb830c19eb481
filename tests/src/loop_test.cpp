// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "command.h"
#include "controller_state.h"
#include "fake_station.h"
#include "link.h"
#include "loop.h"
#include "options.h"
#include "reply.h"
#include "unstick.h"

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
        {0, 600, 0, 60, 0, 0x9E, 0x1E}, // the lowest speed is reached before the clamp
        {0, 609, 0, 60, 0, 0x9E, 0x1E},
        {0, 0, 610, 0, 60, 0x1E, 0x9E}, // the clamp cuts 61 to 60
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

TEST(SteeringRule, EachRobotSteersByItsOwnReadingsIntoItsOwnRow)
{
    resetControllerState();
    const uint32_t ahead[robotCount] = {0, 0, 1000, 0}, right[robotCount] = {0, 300, 0, 0},
                   left[robotCount] = {0, 0, 0, 450};
    const uint8_t rspeeds[robotCount] = {0x9E, 0x9E, 0x14, 0x0F}, lspeeds[robotCount] = {0x9E, 0x80, 0x14, 0x9E};
    for (int k = 0; k < robotCount; ++k) {
        robots.step[k].readings.proximity[0] = ahead[k];
        robots.step[k].readings.proximity[1] = right[k];
        robots.step[k].readings.proximity[7] = left[k];
        robots.rspeed[k] = robots.lspeed[k] = 0x55; // shows a row no step wrote
    }
    for (int k = robotCount - 1; k >= 1; --k) {
        steerRobot(k);
        SCOPED_TRACE(::testing::Message() << "robot " << k);
        EXPECT_EQ(static_cast<uint8_t>(robots.rspeed[k]), rspeeds[k]);
        EXPECT_EQ(static_cast<uint8_t>(robots.lspeed[k]), lspeeds[k]);
        EXPECT_EQ(robots.rspeed[k - 1], 0x55) << "a step writes its own robot's row only";
    }
    steer();
    EXPECT_EQ(static_cast<uint8_t>(rspeed), rspeeds[0]);
    EXPECT_EQ(static_cast<uint8_t>(lspeed), lspeeds[0]);
}

// The signed speed a wheel-speed byte stands for.
int wheel(int8_t byte)
{
    const auto b = static_cast<uint8_t>(byte);
    return (b & speedNonNegativeBit) ? b & 0x7F : -(b & speedNegativeMask);
}

struct Readings {
    uint32_t ahead, frontRight, frontLeft;
};

// One step of robot `robot` with unstick on; returns its speeds, right then left.
std::pair<int, int> stepWith(int robot, Readings seen)
{
    robots.step[robot].readings.proximity[0] = seen.ahead;
    robots.step[robot].readings.proximity[1] = seen.frontRight;
    robots.step[robot].readings.proximity[7] = seen.frontLeft;
    steerRobot(robot);
    return {wheel(robots.rspeed[robot]), wheel(robots.lspeed[robot])};
}

constexpr Readings postAhead = {600, 0, 0}; // the crossed rule's standstill: both sums 30
constexpr Readings clear = {0, 0, 0};
const std::pair<int, int> turningClockwise = {-turnSpeed, turnSpeed}, turningCounterClockwise = {turnSpeed, -turnSpeed};
const std::pair<int, int> cruising = {cruiseSpeed, cruiseSpeed}, standing = {0, 0};

// Steps with `seen` until the robot turns, at most `limit` steps; returns the step that started the turn
// (0 if none did).
int stepsUntilTurning(int robot, Readings seen, int limit = 2 * stuckSteps)
{
    for (int n = 1; n <= limit; ++n) {
        stepWith(robot, seen);
        if (unsticking.robot[robot].turnDirection != 0) return n;
    }
    return 0;
}

TEST(Unstick, TurnsAfterStandingAboutASecondAndStopsTurningWhenTheFrontIsClear)
{
    struct Case {
        const char* what;
        Readings stuck;           // what holds the robot
        std::pair<int, int> turn; // the turn it starts
    };
    const Case cases[] = {
        {"post dead ahead: clockwise on a tie", postAhead, turningClockwise},
        {"more on the front-right: away, counter-clockwise", {560, 22, 2}, turningCounterClockwise},
        {"more on the front-left: away, clockwise", {560, 2, 22}, turningClockwise},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetControllerState();
        settings.unstick = true;
        // Standing while the rule balances: nothing happens for stuckSteps - 1 steps, the turn comes on the last.
        const std::pair<int, int> held = stepWith(0, c.stuck);
        EXPECT_TRUE(std::abs(held.first) <= hoverSpeed && std::abs(held.second) <= hoverSpeed);
        for (int n = 2; n < stuckSteps; ++n) ASSERT_EQ(stepWith(0, c.stuck), held) << "step " << n;
        EXPECT_EQ(stepWith(0, c.stuck), c.turn);
        // It keeps turning while anything is in front, even once the readings have moved to the other side.
        EXPECT_EQ(stepWith(0, {300, 200, 0}), c.turn);
        EXPECT_EQ(stepWith(0, {0, 0, frontClearReading + 1}), c.turn);
        EXPECT_EQ(stepWith(0, {frontClearReading, frontClearReading, frontClearReading}), std::make_pair(23, 23))
            << "clear: the crossed rule drives again in the same step";
        EXPECT_EQ(stepWith(0, clear), cruising);
    }
}

// Readings ahead alone that make the crossed rule command `speed` on both wheels (sums of 30 - speed).
Readings aheadFor(int speed)
{
    return {static_cast<uint32_t>(20 * (cruiseSpeed - speed)), 0, 0};
}

TEST(Unstick, StandingIsLittleSpeedOverASecondHoveringIncluded)
{
    struct Case {
        const char* what;
        std::vector<int> speeds; // the crossed rule's speeds, step after step, repeated
        bool turns;              // within 2 stuckSteps
    };
    const Case cases[] = {
        {"standing", {0}, true},
        {"hovering in and out of the old +-3 band", {2, 4, 3, 5, 4}, true},
        {"creeping just outside it, at 4 and 5", {4, 5}, true},
        {"at the mean's edge, 5", {5}, true},
        {"rocking back and forth", {-5, 5}, true},
        {"creeping at 6", {6}, false},
        {"driving on now and then: 4 steps of 0, one of 30", {0, 0, 0, 0, 30}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetControllerState();
        settings.unstick = true;
        int turnedAt = 0;
        for (int n = 0; n < 2 * stuckSteps && turnedAt == 0; ++n) {
            const int want = c.speeds[static_cast<size_t>(n) % c.speeds.size()];
            const std::pair<int, int> got = stepWith(0, aheadFor(want));
            if (unsticking.robot[0].turnDirection != 0) {
                turnedAt = n + 1;
            } else {
                ASSERT_EQ(got, std::make_pair(want, want)) << "step " << n;
            }
        }
        if (c.turns)
            EXPECT_EQ(turnedAt, stuckSteps) << "a full window of 1 s, then the turn";
        else
            EXPECT_EQ(turnedAt, 0);
    }
    // Nothing in front at the window's end: no turn, however little the speeds were.
    resetControllerState();
    settings.unstick = true;
    for (int n = 1; n < stuckSteps; ++n) stepWith(0, postAhead);
    stepWith(0, {0, 0, 0});
    EXPECT_EQ(unsticking.robot[0].turnDirection, 0);
    EXPECT_EQ(stepWith(0, postAhead), turningClockwise) << "the window stays full: the next standing step turns";
    // Without --unstick the same readings hold the robot for good.
    resetControllerState();
    for (int n = 0; n < 10 * stuckSteps; ++n) ASSERT_EQ(stepWith(0, postAhead), standing);
}

TEST(Unstick, DoesNotSwingBetweenTwoObstacles)
{
    // Scripted readings of the same robot stuck again and again; each escape must turn the way the first did,
    // or the robot would swing back to what it just left.
    struct Case {
        const char* what;
        std::vector<Readings> stuckAt; // one standstill after another
        int firstDirection;
    };
    const Case cases[] = {
        // A corner: the wall on the left first (turn clockwise), then the right-hand wall holds it.
        {"corner", {{560, 2, 22}, {560, 22, 2}, {560, 22, 2}}, clockwise},
        // A corridor between two pillars: the one on the right, then the one on the left, then the right again.
        {"corridor", {{560, 22, 2}, {560, 2, 22}, {560, 22, 2}}, counterClockwise},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetControllerState();
        settings.unstick = true;
        for (size_t episode = 0; episode < c.stuckAt.size(); ++episode) {
            SCOPED_TRACE(::testing::Message() << "standstill " << episode);
            // The first standstill fills the window; a later one sooner, once the 20 steps of driving are few.
            ASSERT_NE(stepsUntilTurning(0, c.stuckAt[episode]), 0);
            EXPECT_EQ(unsticking.robot[0].turnDirection, c.firstDirection);
            // During the turn the larger reading moves from side to side: the direction holds.
            for (Readings during : {Readings {400, 300, 10}, Readings {400, 10, 300}, Readings {100, 0, 200}})
                EXPECT_EQ(unsticking.robot[0].turnDirection == clockwise ? turningClockwise : turningCounterClockwise,
                          stepWith(0, during));
            EXPECT_EQ(unsticking.robot[0].turnDirection, c.firstDirection);
            EXPECT_EQ(stepWith(0, clear), cruising);
            for (int n = 0; n < 20; ++n) stepWith(0, clear); // drives on for 20 steps, well within the memory
        }
        // Long after the last escape the readings choose again.
        for (int n = 0; n < escapeMemorySteps; ++n) stepWith(0, clear);
        const Readings other = c.firstDirection == clockwise ? Readings {560, 22, 2} : Readings {560, 2, 22};
        ASSERT_NE(stepsUntilTurning(0, other), 0);
        EXPECT_EQ(unsticking.robot[0].turnDirection, -c.firstDirection);
    }
}

TEST(Unstick, EachRobotHasItsOwnCount)
{
    resetControllerState();
    settings.unstick = true;
    // Robot 1 stands in front of a post while robot 2 drives; robot 2's steps do not advance robot 1's count.
    for (int n = 1; n < stuckSteps; ++n) {
        ASSERT_EQ(stepWith(1, postAhead), standing);
        ASSERT_EQ(stepWith(2, clear), cruising);
    }
    EXPECT_EQ(stepWith(1, postAhead), turningClockwise);
    EXPECT_EQ(unsticking.robot[2].turnDirection, 0);
    EXPECT_EQ(robots.rspeed[0], 0) << "robot 0's row untouched";
}

// Readings of a robot boxed in where no heading clears the front: the front diagonals read over 50.
constexpr Readings boxedIn = {40, 120, 120};
const std::pair<int, int> backingOut = {-backOutSpeed, -backOutSpeed};

TEST(Unstick, ATurnThatFindsNoClearHeadingBacksOutAndTurnsTheOtherWay)
{
    resetControllerState();
    settings.unstick = true;
    ASSERT_EQ(stepsUntilTurning(0, postAhead), stuckSteps);
    // Turn, back out, turn the other way, again and again: never more than turnLimitSteps of turning in a row.
    std::vector<std::pair<std::pair<int, int>, int>> runs; // speeds, steps in a row
    for (int n = 0; n < 4 * (turnLimitSteps + backOutSteps); ++n) {
        const std::pair<int, int> got = stepWith(0, n == 0 ? postAhead : boxedIn);
        if (runs.empty() || runs.back().first != got) runs.push_back({got, 0});
        ++runs.back().second;
    }
    ASSERT_GE(runs.size(), 5u);
    const std::pair<int, int> expected[] = {turningClockwise, backingOut, turningCounterClockwise, backingOut,
                                            turningClockwise};
    for (size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(::testing::Message() << "run " << k);
        EXPECT_EQ(runs[k].first, expected[k]);
        // The first turn's first step was the last of stepsUntilTurning.
        EXPECT_EQ(runs[k].second, k == 0 ? turnLimitSteps - 1 : k % 2 == 0 ? turnLimitSteps : backOutSteps);
    }
    // Once the front clears the rule drives again, and the next standstill turns the way that freed it.
    while (unsticking.robot[0].backingSteps > 0 || unsticking.robot[0].turnDirection != counterClockwise)
        stepWith(0, boxedIn);
    EXPECT_EQ(stepWith(0, {0, 0, 0}), cruising);
    EXPECT_EQ(unsticking.robot[0].lastTurnDirection, counterClockwise);
    ASSERT_NE(stepsUntilTurning(0, postAhead), 0);
    EXPECT_EQ(unsticking.robot[0].turnDirection, counterClockwise);
}

TEST(Unstick, BackingOutStopsWhenSomethingIsClose)
{
    const int rear[] = {3, 4, 5}; // back-right, back, back-left
    for (int sensor : rear) {
        SCOPED_TRACE(::testing::Message() << "sensor " << sensor);
        resetControllerState();
        settings.unstick = true;
        ASSERT_EQ(stepsUntilTurning(0, postAhead), stuckSteps);
        for (int n = 1; n < turnLimitSteps; ++n) ASSERT_EQ(stepWith(0, boxedIn), turningClockwise);
        EXPECT_EQ(stepWith(0, boxedIn), backingOut);
        EXPECT_EQ(stepWith(0, boxedIn), backingOut);
        robots.step[0].readings.proximity[sensor] = rearBlockedReading; // not yet
        EXPECT_EQ(stepWith(0, boxedIn), backingOut);
        robots.step[0].readings.proximity[sensor] = rearBlockedReading + 1;
        EXPECT_EQ(stepWith(0, boxedIn), turningCounterClockwise);
    }
}

// Steps each robot's rule step was called for, by a rule that counts them.
uint64_t stepsOf[robotCount];
const proxsteer_rule counting = {PROXSTEER_RULE_VERSION, "counting", nullptr,
                                 [](const proxsteer_step* step, proxsteer_wheels*) { ++stepsOf[step->robot]; },
                                 nullptr};

TEST(Loop, ARobotIsSteppedOnlyWhenItsGroupInTheReplyBroughtSensorData)
{
    // Every reply the same: per robot its group's type. A type up to 2 (or a group cut short) brings nothing, and its
    // robot is not stepped (rule.h); types 3 to 6 bring a group; 7 and above count as data but fill nothing.
    struct Case {
        const char* what;
        bool each;
        std::array<uint8_t, robotCount> types;
        int32_t length; // of every reply
        std::array<bool, robotCount> stepped;
    };
    const Case cases[] = {
        {"--each, robots 1 and 2 without data", true, {3, 0, 2, 4}, packetLength, {true, false, false, true}},
        {"--each, robot 0 without data", true, {1, 5, 6, 3}, packetLength, {false, true, true, true}},
        {"--each, type 7 counts as data", true, {7, 0, 0, 0}, packetLength, {true, false, false, false}},
        {"--each, robot 3's group cut short", true, {3, 3, 3, 3}, 3 * replyGroupLength + 15, {true, true, true, false}},
        {"robot 0 alone, the others' groups unread", false, {3, 3, 3, 3}, packetLength, {true, false, false, false}},
        {"robot 0 alone, without data", false, {0, 3, 3, 3}, packetLength, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetControllerState();
        settings.steerEach = c.each;
        settings.rule = &counting;
        for (uint64_t& n : stepsOf) n = 0;
        fakestation::use({{fakestation::reply(c.types)}, 0, 20, c.length});
        testing::internal::CaptureStdout(); // a cut reply's lines
        testing::internal::CaptureStderr();
        const int32_t ended = avoidanceLoop();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(ended, 0);
        ASSERT_GE(fakestation::sent().size(), 20u);
        for (int robot = 0; robot < robotCount; ++robot) {
            SCOPED_TRACE(::testing::Message() << "robot " << robot);
            if (c.stepped[robot]) {
                EXPECT_GT(stepsOf[robot], 0u);
                EXPECT_EQ(ruleState.steps[robot], stepsOf[robot]);
            } else {
                EXPECT_EQ(stepsOf[robot], 0u);
                EXPECT_EQ(ruleState.steps[robot], 0u);
            }
        }
    }
    resetControllerState();
}

TEST(Stop, TheStopPacketIsTriedAgainAfterAFailureButNotOnceTheBaseStationIsGone)
{
    struct Case {
        int32_t sendStatus;
        size_t attempts;
        const char* errorLine; // the link's, on standard error, once per attempt
    };
    const Case cases[] = {
        {0, 1, ""},
        {LIBUSB_ERROR_NO_DEVICE, 1, "bulk write error -4\n"},
        {LIBUSB_ERROR_PIPE, static_cast<size_t>(stopPacketAttempts), "bulk write error -9\n"},
        {LIBUSB_ERROR_IO, static_cast<size_t>(stopPacketAttempts), "bulk write error -1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "the base station answers " << c.sendStatus);
        resetControllerState();
        fakestation::use({{}, c.sendStatus, 0});
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(stopRobots(), c.sendStatus);
        const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(fakestation::sent().size(), c.attempts);
        for (const fakestation::Packet& p : fakestation::sent())
            for (int block = 0; block < robotCount; ++block) {
                EXPECT_EQ(p[firstBlockOffset + blockLength * block + blockRightSpeed], 0x80);
                EXPECT_EQ(p[firstBlockOffset + blockLength * block + blockLeftSpeed], 0x80);
            }
        std::string lines, echoes;
        for (size_t n = 0; c.sendStatus != 0 && n < c.attempts; ++n) lines += c.errorLine, echoes += "send error!\n";
        EXPECT_EQ(err, lines);
        EXPECT_EQ(out, echoes);
        EXPECT_EQ(stopOutcome(), c.sendStatus == 0 ? StopOutcome::accepted : StopOutcome::refused);
    }
    resetControllerState();
}

} // namespace
