// SPDX-License-Identifier: MIT
// A wall follower: each robot finds a wall and keeps it on its right at a steady distance, turning left at corners
// and at whatever comes up ahead, right around the free end of a wall. A proportional-derivative rule on the right
// side's closeness, with the state of each robot in a static array (no dynamic memory).
//
// Build it and run it in the simulator (see docs/rules.md):
//     c++ -std=c++17 -shared -fPIC $(pkg-config --cflags proxsteer-rule) -o wall_follower.so wall_follower.cpp
//     proxsteer-sim --robots 4 --picture wall.png -- proxsteer --each --rule ./wall_follower.so
#include <proxsteer/rule.h>

#include <algorithm>
#include <cstdint>

namespace {

// The closeness of a reading, 0 (nothing within the sensor's 6 cm) to 1000 (touching): in the simulated arena a
// reading is about 1000 (1 - d / 6 cm)^2 at a distance d, so its square root grows evenly with nearness.
constexpr int nearReading = 1000;
int closeness(uint16_t reading)
{
    const int value = std::min<int>(reading, nearReading) * nearReading;
    int root = 0;
    for (int bit = 1 << 14; bit > 0; bit >>= 1)
        if ((root + bit) * (root + bit) <= value) root += bit;
    return root;
}

constexpr int wantedSide = 450;   // closeness kept on the right: about 3.3 cm from the wall
constexpr int blockedAhead = 350; // closeness ahead at which the robot turns left on the spot
constexpr int lostWall = 150;     // closeness on the right below which the wall is lost (a reading of about 22)
constexpr int searchSteps = 100;  // steps (about 2 s) curving right after losing the wall, then straight on
constexpr int gainP = 40;         // wheel units per 1000 of closeness error
constexpr int gainD = 120;        // wheel units per 1000 of closeness change per step
constexpr int turnSpeed = 15;     // on the spot, and the inner wheel's least speed when looking for the wall

struct Robot {
    int lastError = 0;
    int stepsWithoutWall = searchSteps; // none followed yet: straight on until one comes up
};
Robot robots[PROXSTEER_ROBOTS];

void wallStep(const proxsteer_step* step, proxsteer_wheels* wheels)
{
    Robot& robot = robots[step->robot];
    const uint16_t* prox = step->readings.proximity;
    const int ahead = std::max({closeness(prox[PROXSTEER_AHEAD]), closeness(prox[PROXSTEER_FRONT_LEFT]),
                                closeness(prox[PROXSTEER_FRONT_RIGHT]) * 2 / 3});
    // The right side as the side sensor and the front-right one see it together.
    const int side = std::max(closeness(prox[PROXSTEER_RIGHT]), closeness(prox[PROXSTEER_FRONT_RIGHT]) * 4 / 5);
    if (ahead > blockedAhead) { // a corner or something in the way: turn left on the spot
        wheels->left = -turnSpeed;
        wheels->right = turnSpeed;
        robot.lastError = 0;
        return;
    }
    if (side < lostWall) { // no wall on the right: curve right around the end of the one just left, else straight on
        if (robot.stepsWithoutWall < searchSteps) ++robot.stepsWithoutWall;
        wheels->left = PROXSTEER_CRUISE;
        wheels->right = robot.stepsWithoutWall < searchSteps ? turnSpeed : PROXSTEER_CRUISE;
        robot.lastError = 0;
        return;
    }
    robot.stepsWithoutWall = 0;
    const int error = side - wantedSide; // > 0: too near, turn left
    const int turn = (gainP * error + gainD * (error - robot.lastError)) / nearReading;
    robot.lastError = error;
    wheels->left = std::clamp(PROXSTEER_CRUISE - turn, -turnSpeed, 2 * PROXSTEER_CRUISE);
    wheels->right = std::clamp(PROXSTEER_CRUISE + turn, -turnSpeed, 2 * PROXSTEER_CRUISE);
}

// Each run starts with no robot following a wall.
int32_t wallStart(const proxsteer_start_info*)
{
    for (Robot& robot : robots) robot = Robot {};
    return 0;
}

} // namespace

PROXSTEER_RULE_DEFINE("wall-follower", wallStart, wallStep, nullptr)
