// SPDX-License-Identifier: MIT
// The real proxsteer in the built-in arenas. By default it keeps robot 0 off walls and obstacles over 3 m or more,
// where a controller that ignores the sensors runs into them, while robots 1 to 3, driven on robot 0's speeds,
// run into things. With --each --unstick every robot steers by its own sensors and none is stuck. Each run is
// its own test (one station per process), so that ctest runs them side by side.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "e2e.h"
#include "simulation.h"

namespace sim {
namespace {

constexpr double runSeconds = 120;
constexpr double mostStandingShare = 0.05; // of the run not progressing, per robot, with --unstick
// The crossed rule with --unstick turns on the spot at every corner it meets, by design (about a second each, at
// 150 degrees per second): that counts as not progressing, though the robot never stands. In the built-in arenas it
// stays under 5.4 % (seeds 1 to 5); the bar leaves room for that, and standing alone keeps the 5 %.
constexpr double mostTurningShare = 0.10; // of the run not progressing, per robot, with --each --unstick

SimulationResult run(const Arena& arena, int robots, uint64_t seed, double seconds, std::vector<std::string> program)
{
    SimulationOptions options;
    options.arena = arena;
    options.robots = robots;
    options.seed = seed;
    options.seconds = seconds;
    options.program = std::move(program);
    return simulate(options);
}

SimulationResult twoMinutesWith(const char* program)
{
    return run(builtinArena(builtinArenaNames().front()), 1, 1, runSeconds, {program});
}

void expectCleanEnd(const SimulationResult& result, double seconds)
{
    ASSERT_DOUBLE_EQ(result.world.time(), seconds);
    EXPECT_TRUE(result.stopPacketSeen) << "SIGTERM halts the robots";
    EXPECT_PRED_FORMAT2(e2e::ExitedWith, result.run, 0);
    EXPECT_EQ(result.run.err, "");
}

TEST(Acceptance, ProxsteerAvoidsEveryObstacleForTwoMinutes)
{
    const SimulationResult result = twoMinutesWith(PROXSTEER_BINARY);
    expectCleanEnd(result, runSeconds);
    const Robot& robot = result.world.robots()[0];
    EXPECT_EQ(robot.obstacleContacts, 0);
    EXPECT_GT(robot.distance, 3.0) << "metres travelled";
    EXPECT_GT(robot.leastClearance, 0.0);
}

TEST(Acceptance, AControllerBlindToTheSensorsRunsIntoThings)
{
    const SimulationResult result = twoMinutesWith(BLIND_CRUISE);
    ASSERT_DOUBLE_EQ(result.world.time(), runSeconds);
    EXPECT_GT(result.world.robots()[0].obstacleContacts, 0);
}

// Four robots, two minutes, one built-in arena and one seed.
class FourRobots : public testing::TestWithParam<std::tuple<std::string, int>> {
protected:
    SimulationResult runWith(std::vector<std::string> program) const
    {
        const auto& [arena, seed] = GetParam();
        return run(builtinArena(arena), maxRobots, static_cast<uint64_t>(seed), runSeconds, std::move(program));
    }
};

TEST_P(FourRobots, EachOnItsOwnSensorsAndUnstuckTouchesNothingAndKeepsMoving)
{
    const SimulationResult result = runWith({PROXSTEER_BINARY, "--each", "--unstick"});
    expectCleanEnd(result, runSeconds);
    const auto& robots = result.world.robots();
    for (size_t k = 0; k < robots.size(); ++k) {
        SCOPED_TRACE("robot " + std::to_string(k));
        EXPECT_EQ(robots[k].obstacleContacts, 0);
        EXPECT_LE(robots[k].notProgressingSeconds, mostTurningShare * runSeconds) << "s not progressing";
        EXPECT_LE(robots[k].stalledSeconds, mostStandingShare * runSeconds) << "s stood still";
        // Each robot sees the others as it sees obstacles, with the same cone and range, and steers clear of them.
        EXPECT_EQ(robots[k].robotContacts, 0);
    }
    EXPECT_GT(result.world.steering().differed, 0u) << result.world.steering().describe();
}

TEST_P(FourRobots, ByDefaultRobotsOneToThreeDriveOnRobotZerosSpeedsAndRunIntoThings)
{
    const SimulationResult result = runWith({PROXSTEER_BINARY});
    expectCleanEnd(result, runSeconds);
    const auto& robots = result.world.robots();
    EXPECT_EQ(robots[0].obstacleContacts, 0);
    int blindContacts = 0;
    for (size_t k = 1; k < robots.size(); ++k) blindContacts += robots[k].obstacleContacts;
    EXPECT_GT(blindContacts, 0) << "robots 1 to 3 steer on robot 0's readings";
    EXPECT_GT(result.world.steering().compared, 0u);
    EXPECT_EQ(result.world.steering().differed, 0u) << result.world.steering().describe();
}

INSTANTIATE_TEST_SUITE_P(BuiltInArenas, FourRobots,
                         testing::Combine(testing::ValuesIn(builtinArenaNames()), testing::Range(1, 6)),
                         [](const testing::TestParamInfo<FourRobots::ParamType>& info) {
                             return std::get<0>(info.param) + "_seed" + std::to_string(std::get<1>(info.param));
                         });

// A post 2 cm across dead ahead: only the straight-ahead sensor sees it, so the crossed rule slows both wheels
// alike down to 0 and nothing breaks the tie. (With its wheels' lasting bias a robot may curve past the post and
// stand before the wall behind it instead: the same tie.)
Arena lonePost()
{
    return parseArena(R"({"name": "lone post", "size": [1.2, 0.6], "boundary": true,
                          "pillars": [[0.45, 0.3, 0.01]], "starts": [[0.2, 0.3, 0]]})");
}

TEST(Standstill, ByDefaultARobotStandsBeforeALonePostDeadAhead)
{
    constexpr double seconds = 60;
    const SimulationResult result = run(lonePost(), 1, 1, seconds, {PROXSTEER_BINARY});
    expectCleanEnd(result, seconds);
    const Robot& robot = result.world.robots()[0];
    EXPECT_GT(robot.stalledSeconds, 0.5 * seconds);
    EXPECT_GT(robot.notProgressingSeconds, 0.5 * seconds);
    EXPECT_LT(robot.distance, 1.5) << "metres: to the post or the wall behind it";
    EXPECT_EQ(robot.obstacleContacts, 0);
}

TEST(Standstill, WithUnstickItTurnsAwayAndGoesOn)
{
    constexpr double seconds = 60;
    const SimulationResult result = run(lonePost(), 1, 1, seconds, {PROXSTEER_BINARY, "--unstick"});
    expectCleanEnd(result, seconds);
    const Robot& robot = result.world.robots()[0];
    EXPECT_LE(robot.notProgressingSeconds, mostStandingShare * seconds) << "s not progressing";
    EXPECT_GT(robot.distance, 3.0) << "metres";
    EXPECT_EQ(robot.obstacleContacts, 0);
}

} // namespace
} // namespace sim
