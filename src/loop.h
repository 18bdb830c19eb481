// The avoidance loop: a crossed proportional rule on the three front proximity readings.
#pragma once

#include <csignal>
#include <cstdint>

// Constants of the rule, in the wheel-speed units of the command packet.
constexpr int32_t cruiseSpeed = 30;  // speed with no obstacle, and at start-up
constexpr int32_t sumDivisor = 10;   // scales a proximity sum to speed units
constexpr int32_t sumClamp = 60;     // largest scaled sum: lowest speed 30 - 60 = -30
constexpr int32_t stopSpeed = 0;     // both wheels of every robot when the program stops
constexpr uint32_t colourRange = 100; // each drawn colour value is rand() % 100

extern int32_t rightProxSum, leftProxSum;
extern volatile std::sig_atomic_t stopRequested; // set by SIGINT or SIGTERM

// New crossed wheel speeds from proxValue[0], [1] and [7].
void steer();
// A new colour for robot block 0, drawn red, then green, then blue.
void drawColour();
// Makes the first SIGINT or SIGTERM ask the loop to stop; a second one ends the program at once.
int32_t installStopHandler();
// Runs cycles until a stop is requested (0) or the base station is gone (-1).
int32_t avoidanceLoop();
// One last command packet with both wheels of every robot at speed 0.
int32_t stopRobots();
