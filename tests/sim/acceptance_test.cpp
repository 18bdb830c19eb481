// The real proxsteer in the default arena: it must keep robot 0 clear of walls and obstacles and moving, where a
// controller that ignores the sensors runs into them.
#include <gtest/gtest.h>

#include "simulation.h"

namespace sim {
namespace {

SimulationResult twoMinutesWith(const char* program)
{
    SimulationOptions options;
    options.arena = builtinArena(builtinArenaNames().front());
    options.seconds = 120;
    options.program = {program};
    return simulate(options);
}

TEST(Acceptance, ProxsteerAvoidsEveryObstacleForTwoMinutes)
{
    const SimulationResult result = twoMinutesWith(PROXSTEER_BINARY);
    ASSERT_DOUBLE_EQ(result.world.time(), 120);
    const Robot& robot = result.world.robots()[0];
    EXPECT_EQ(robot.obstacleContacts, 0);
    EXPECT_GT(robot.distance, 3.0) << "metres travelled";
    EXPECT_GT(robot.leastClearance, 0.0);
    EXPECT_TRUE(result.stopPacketSeen) << "SIGTERM halts the robots";
    EXPECT_TRUE(result.run.exited && result.run.status == 0) << result.run.describeEnd();
    EXPECT_EQ(result.run.err, "");
}

TEST(Acceptance, AControllerBlindToTheSensorsRunsIntoThings)
{
    const SimulationResult result = twoMinutesWith(BLIND_CRUISE);
    ASSERT_DOUBLE_EQ(result.world.time(), 120);
    EXPECT_GT(result.world.robots()[0].obstacleContacts, 0);
}

} // namespace
} // namespace sim
