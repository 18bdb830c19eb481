// SPDX-License-Identifier: MIT
// The rule `eight`: situations as readings, and what the robot's commands must do in them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "eight.h"

namespace {

using Readings = std::array<uint16_t, PROXSTEER_PROXIMITY>; // 0 ahead, then clockwise

struct Robot {
    int32_t index = 0;
    uint16_t address = 0x0C80;
    uint64_t steps = 0;
    proxsteer_wheels wheels {PROXSTEER_CRUISE, PROXSTEER_CRUISE};
};

// One step of `robot` seeing `seen`; `jitter` adds the sensors' noise of a count or two.
proxsteer_wheels stepWith(Robot& robot, const Readings& seen, uint32_t jitter = 0)
{
    proxsteer_step in {};
    in.size = sizeof in;
    in.robot = robot.index;
    in.address = robot.address;
    in.step = robot.steps++;
    in.last_right = robot.wheels.right, in.last_left = robot.wheels.left;
    for (int k = 0; k < PROXSTEER_PROXIMITY; ++k)
        in.readings.proximity[k] = static_cast<uint16_t>(seen[k] + ((jitter >> k) & 1u) * 2);
    eightRule.step(&in, &robot.wheels);
    return robot.wheels;
}

void startRule(int robots = 1)
{
    proxsteer_start_info info {sizeof info, robots, {0x0C80, 0x0C81, 0x0C82, 0x0C83}};
    ASSERT_EQ(eightRule.start(&info), 0);
}

constexpr Readings nothing = {};
constexpr Readings postAhead = {500, 60, 0, 0, 0, 0, 0, 60};           // both front diagonals alike
constexpr Readings boxedIn = {700, 600, 500, 300, 300, 300, 500, 600}; // no heading clears, the rear close too

bool spinning(const proxsteer_wheels& w)
{
    return std::abs(w.right + w.left) <= 2 * eight::spinForward && std::abs(w.right - w.left) >= eight::spinTurn;
}

TEST(Eight, CruisesWhenNothingIsNearAndChangesSpeedByTheBoundPerStep)
{
    startRule();
    Robot robot;
    robot.wheels = {-20, 0};
    // From backing to cruise, never more than mostChange per step on either wheel.
    proxsteer_wheels last = robot.wheels;
    for (int n = 0; n < 40; ++n) {
        const proxsteer_wheels now = stepWith(robot, nothing, static_cast<uint32_t>(n));
        ASSERT_LE(std::abs(now.right - last.right), eight::mostChange) << "step " << n;
        ASSERT_LE(std::abs(now.left - last.left), eight::mostChange) << "step " << n;
        last = now;
    }
    EXPECT_EQ(last.right, PROXSTEER_CRUISE);
    EXPECT_EQ(last.left, PROXSTEER_CRUISE);
}

TEST(Eight, SpeedsChangeByTheBoundInEverySituation)
{
    const Readings situations[] = {
        nothing, postAhead, boxedIn, {0, 400, 300, 0, 0, 0, 0, 0}, {900, 0, 0, 0, 0, 0, 0, 900}};
    startRule();
    Robot robot;
    proxsteer_wheels last = robot.wheels;
    for (int n = 0; n < 3000; ++n) {
        const proxsteer_wheels now = stepWith(robot, situations[(n / 37) % 5], static_cast<uint32_t>(n * 7));
        ASSERT_LE(std::abs(now.right - last.right), eight::mostChange) << "step " << n;
        ASSERT_LE(std::abs(now.left - last.left), eight::mostChange) << "step " << n;
        ASSERT_GE(now.right, PROXSTEER_SPEED_MIN);
        ASSERT_LE(now.right, PROXSTEER_SPEED_MAX);
        last = now;
    }
}

TEST(Eight, SomethingAheadTurnsTheRobotToTheFreerSideAndATieDoesNotDither)
{
    struct Case {
        const char* what;
        Readings seen;
        int side; // +1 to the left (right wheel faster), -1 to the right, 0 either, but the same throughout
    };
    const Case cases[] = {
        {"a post dead ahead: both diagonals alike", postAhead, 0},
        {"a wall ahead, nearer on the right", {500, 300, 100, 0, 0, 0, 0, 60}, 1},
        {"a wall ahead, nearer on the left", {500, 60, 0, 0, 0, 0, 100, 300}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startRule();
        Robot robot;
        int taken = 0;
        for (int n = 0; n < 30; ++n) {
            const proxsteer_wheels w = stepWith(robot, c.seen, static_cast<uint32_t>(n * 13));
            const int side = w.right > w.left ? 1 : w.right < w.left ? -1 : 0;
            if (n < 3) continue; // the speeds' bound lets the turn grow over a few steps
            ASSERT_NE(side, 0) << "step " << n << ": not turning";
            if (taken == 0) taken = side;
            ASSERT_EQ(side, taken) << "step " << n << ": changed sides";
        }
        if (c.side != 0) {
            EXPECT_EQ(taken, c.side);
        }
        EXPECT_LT(robot.wheels.right + robot.wheels.left, 2 * PROXSTEER_CRUISE) << "slower than cruise";
    }
}

// Squeezed: a thing ahead on one diagonal would turn the robot to the other side, where something alongside nearly
// touches its flank (another robot, with a wall beyond the first diagonal): driving on, it must not turn into it.
TEST(Eight, DrivingOnItNeverTurnsIntoAFlankNearlyTouched)
{
    struct Case {
        const char* what;
        Readings seen;
        int touched; // +1 the left flank, -1 the right
    };
    const Case cases[] = {
        {"ahead on the left, the right flank nearly touched", {0, 0, 720, 0, 0, 0, 0, 400}, -1},
        {"ahead on the right, the left flank nearly touched", {0, 400, 0, 0, 0, 0, 720, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startRule();
        Robot robot;
        int forwardSteps = 0;
        for (int n = 0; n < 30; ++n) {
            const proxsteer_wheels w = stepWith(robot, c.seen, static_cast<uint32_t>(n * 13));
            if (w.right + w.left <= 0) continue;
            ++forwardSteps;
            const int towards = c.touched * (w.right - w.left); // > 0: turning towards the touched flank
            ASSERT_LE(towards, 0) << "step " << n << ": right " << w.right << ", left " << w.left;
        }
        EXPECT_GT(forwardSteps, 10) << "the case must drive on to show anything";
    }
}

// A post out of the blind gap beside sensor 0 shows on a front diagonal at once, close: in the open the robot brakes
// and turns away from it; a thing approached (its reading rising step by step) or one met beside a wall does not
// brake it.
TEST(Eight, AThingOutOfTheBlindGapBrakesTheRobotOnlyInTheOpen)
{
    struct Case {
        const char* what;
        Readings seen;
        int rampSteps; // 1: `seen` out of nothing; else from a tenth of it (in range) up to it over these steps
        bool brakes;
        int turn; // while braking: +1 to the left, -1 to the right
    };
    const Case cases[] = {
        {"out of the gap on the right, in the open", {0, 190, 0, 0, 0, 0, 0, 0}, 1, true, 1},
        {"out of the gap on the left, in the open", {0, 0, 0, 0, 0, 0, 0, 190}, 1, true, -1},
        {"approached on the right, in range all along", {0, 190, 0, 0, 0, 0, 0, 0}, 60, false, 0},
        {"out of the gap with a wall along the left", {0, 190, 0, 0, 0, 0, 150, 0}, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startRule();
        Robot robot;
        Readings seen {};
        for (int k = 0; k < PROXSTEER_PROXIMITY; ++k)
            seen[k] = static_cast<uint16_t>(c.rampSteps > 1 ? c.seen[k] / 10 : 0);
        for (int n = 0; n < 20; ++n) stepWith(robot, seen);
        int slowest = 2 * PROXSTEER_CRUISE; // of right + left
        proxsteer_wheels atSlowest = robot.wheels;
        for (int n = 1; n <= c.rampSteps + 10; ++n) {
            const int rampStep = n < c.rampSteps ? n : c.rampSteps;
            for (int k = 0; k < PROXSTEER_PROXIMITY; ++k)
                seen[k] = static_cast<uint16_t>(c.seen[k] / 10 + (c.seen[k] - c.seen[k] / 10) * rampStep / c.rampSteps);
            const proxsteer_wheels w = stepWith(robot, seen);
            if (w.right + w.left < slowest) slowest = w.right + w.left, atSlowest = w;
        }
        if (c.brakes) {
            EXPECT_LE(slowest, 2 * eight::blindSpeed) << "braked to blindSpeed";
            EXPECT_GT(c.turn * (atSlowest.right - atSlowest.left), 0) << "turned away from it";
        } else {
            EXPECT_GT(slowest, 3 * PROXSTEER_CRUISE / 2) << "drove on";
        }
    }
}

TEST(Eight, TheEscapeAlwaysEndsAndNoTurnOnTheSpotLastsThreeSeconds)
{
    // Boxed in for a minute of steps: the robot backs out, turns, backs out again; it never spins for 150 steps.
    startRule();
    Robot robot;
    int spin = 0, longestSpin = 0, backing = 0;
    for (int n = 0; n < 3000; ++n) {
        const proxsteer_wheels w = stepWith(robot, boxedIn, static_cast<uint32_t>(n * 5));
        spin = spinning(w) ? spin + 1 : 0;
        longestSpin = spin > longestSpin ? spin : longestSpin;
        backing += w.right < 0 && w.left < 0;
    }
    EXPECT_LT(longestSpin, 150) << "steps of 20 ms: 3 s";
    EXPECT_GT(backing, 0) << "it backed out";
    // Freed: the front clears and the rule drives on at cruise.
    for (int n = 0; n < 200; ++n) stepWith(robot, nothing);
    EXPECT_EQ(eight::robots[0].mode, eight::driving);
    EXPECT_EQ(robot.wheels.right, PROXSTEER_CRUISE);
}

TEST(Eight, MakingNoProgressBeforeSomethingStartsTheEscape)
{
    // A robot held at a thing ahead (its forward command near 0) backs out within stuckSteps and a little more.
    startRule();
    Robot robot;
    const Readings wall = {800, 500, 200, 0, 0, 0, 200, 500};
    int firstBack = -1;
    for (int n = 0; n < 200 && firstBack < 0; ++n)
        if (stepWith(robot, wall, static_cast<uint32_t>(n)).right < 0 && eight::robots[0].mode == eight::backingOut)
            firstBack = n;
    ASSERT_GE(firstBack, 0);
    EXPECT_LE(firstBack, eight::stuckSteps + 2 * eight::progressSmoothing);
}

TEST(Eight, TwoRobotsInTheSameSpotDoNotDoTheSame)
{
    // Head-on in a corridor both see the same: their own generators (seeded from the address) tell them apart.
    startRule(2);
    Robot a, b;
    b.index = 1, b.address = 0x0C81;
    int differing = 0;
    for (int n = 0; n < 600; ++n) {
        const proxsteer_wheels wa = stepWith(a, boxedIn), wb = stepWith(b, boxedIn);
        differing += wa.right != wb.right || wa.left != wb.left;
    }
    EXPECT_GT(differing, 0);
}

TEST(Eight, TheSameReadingsGiveTheSameCommands)
{
    std::vector<int32_t> runs[2];
    for (auto& commands : runs) {
        startRule();
        Robot robot;
        for (int n = 0; n < 1500; ++n) {
            const proxsteer_wheels w = stepWith(robot, n % 300 < 150 ? boxedIn : postAhead, static_cast<uint32_t>(n));
            commands.push_back(w.right), commands.push_back(w.left);
        }
    }
    EXPECT_EQ(runs[0], runs[1]);
}

// A robot in a room that has met a wall ahead-right and follows it on its right (wall -1), known for a wall.
void followRightWall(Robot& robot)
{
    constexpr Readings wallAheadRight = {500, 300, 100, 0, 0, 0, 0, 60};
    constexpr Readings wallAlongRight = {0, 60, 150, 60, 0, 0, 0, 0};
    startRule();
    for (int n = 0; n < eight::followOpenSteps + 10; ++n) stepWith(robot, nothing, static_cast<uint32_t>(n));
    for (int n = 0; n < 25; ++n) stepWith(robot, wallAheadRight, static_cast<uint32_t>(n * 5));
    for (int n = 0; n < eight::followAlongSteps + 10; ++n)
        stepWith(robot, wallAlongRight, static_cast<uint32_t>(n * 3));
}

TEST(Eight, AFollowedWallKeepsItsDistanceAndIsNeitherTakenForPinnedNorTurnedInto)
{
    struct Case {
        const char* what;
        Readings seen;           // held for stillSteps * 4 steps while following on the right
        int leastTurn, mostTurn; // right minus left at the end, wheel units: above 0 turns away (to the left)
    };
    const Case cases[] = {
        // Parallel to a straight wall: readings that stand still (a pinned robot's would too) and a sum at the
        // target: it drives on, no escape.
        {"along a straight wall", {0, 90, 450, 150, 0, 0, 0, 0}, -2, 2},
        // A robot alongside reads on the side sensor alone: the sum is below the target, yet it is almost touching.
        {"a robot touching the side", {0, 0, 870, 0, 0, 0, 0, 0}, 1, 2 * eight::mostTurn},
        // The diagonal over what it reads alongside (c 0.5), the side low, nothing yet ahead to turn from: a wall
        // ahead, not beside; the sum below the target must not turn the robot into it (straight on is fine).
        {"a wall ahead on the diagonal", {0, 250, 20, 0, 0, 0, 0, 0}, 0, 2 * eight::mostTurn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Robot robot;
        followRightWall(robot);
        ASSERT_EQ(eight::robots[0].wall, -1) << "the set-up did not start following the wall on the right";
        proxsteer_wheels w {};
        bool escaped = false;
        for (int n = 0; n < 4 * eight::stillSteps; ++n) {
            w = stepWith(robot, c.seen);
            escaped = escaped || eight::robots[0].mode != eight::driving;
        }
        EXPECT_FALSE(escaped) << "the escape started";
        EXPECT_GT(w.right + w.left, 0) << "it stopped driving forwards";
        EXPECT_GE(w.right - w.left, c.leastTurn) << "turning towards the thing on the right";
        EXPECT_LE(w.right - w.left, c.mostTurn) << "turning away from the wall followed";
    }
}

TEST(Eight, ReadingsThatStandStillOutsideAFollowingStartTheEscape)
{
    // The same still readings as along a wall, met in a small box (no following): after stillSteps the robot is
    // taken for pinned and backs out.
    startRule();
    Robot robot;
    const Readings alongside = {0, 90, 450, 150, 0, 0, 0, 0};
    bool escaped = false;
    for (int n = 0; n < 3 * eight::stillSteps && !escaped; ++n) {
        stepWith(robot, alongside);
        escaped = eight::robots[0].mode != eight::driving;
    }
    EXPECT_TRUE(escaped) << "a robot whose readings stand still beside a thing was not taken for pinned";
}

} // namespace

// Following walls: after open driving, a wall met is followed on the side it lies, and where it ends the robot arcs
// round its end (a door's jamb), forwards; a thing seen beside only briefly (a post, a robot) is not gone round, and
// in a small box (never open long) no wall is followed.
TEST(Eight, AWallMetInTheOpenIsFollowedRoundItsEndButAPostOrABoxIsNot)
{
    constexpr Readings wallAheadRight = {500, 300, 100, 0, 0, 0, 0, 60};
    // Alongside, drawing slowly nearer (readings that stand still would be a robot pinned): side c 0.4 to 0.6, its
    // diagonals 0.25 to 0.35.
    constexpr Readings wallAlongRight = {0, 60, 150, 60, 0, 0, 0, 0};
    constexpr Readings postBesideRight = {0, 0, 150, 0, 0, 0, 0, 0};
    struct Case {
        const char* what;
        int openSteps;   // driving with nothing near first
        Readings beside; // then, past the wall met, this for...
        int besideSteps; // ...so many steps, then nothing
        bool goesRound;  // some robot arcs to the right, towards where the thing was
    };
    const Case cases[] = {
        {"a wall in a room", eight::followOpenSteps + 10, wallAlongRight, eight::followAlongSteps + 20, true},
        {"a post passing beside", eight::followOpenSteps + 10, postBesideRight, 15, false},
        {"a wall in a small box", eight::followOpenSteps / 2, wallAlongRight, eight::followAlongSteps + 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int round = 0;
        for (uint16_t address = 0x0C80; address < 0x0C90; ++address) {
            proxsteer_start_info info {sizeof info, 1, {address}};
            ASSERT_EQ(eightRule.start(&info), 0);
            Robot robot;
            robot.address = address;
            for (int n = 0; n < c.openSteps; ++n) stepWith(robot, nothing, static_cast<uint32_t>(n));
            for (int n = 0; n < 25; ++n) stepWith(robot, wallAheadRight, static_cast<uint32_t>(n * 5));
            for (int n = 0; n < c.besideSteps; ++n) {
                Readings seen = c.beside;
                for (uint16_t& r : seen) r = static_cast<uint16_t>(r == 0 ? 0 : r + (r > 100 ? 3 : 1) * n);
                stepWith(robot, seen, static_cast<uint32_t>(n * 3));
            }
            bool arced = false;
            for (int n = 0; n < 40; ++n) {
                const proxsteer_wheels w = stepWith(robot, nothing, static_cast<uint32_t>(n * 11));
                if (n < 10) continue; // the speeds' bound
                ASSERT_FALSE(spinning(w)) << "step " << n << ": round the end on the spot";
                arced = arced || (w.left > w.right && w.left + w.right > 2 * eight::spinForward);
            }
            round += arced;
        }
        if (c.goesRound) {
            EXPECT_GT(round, 0) << "no robot went round the wall's end";
        } else {
            EXPECT_EQ(round, 0) << "robots turned towards a thing not known for a wall";
        }
    }
}
