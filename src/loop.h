// SPDX-License-Identifier: MIT
// The avoidance loop: a crossed proportional rule on the three front proximity readings.
#pragma once

#include <csignal>
#include <cstdint>

#include "command.h"

// Constants of the rule, in the wheel-speed units of the command packet.
constexpr int32_t cruiseSpeed = 30;       // speed with no obstacle, and at start-up
constexpr int32_t sumDivisor = 10;        // scales a proximity sum to speed units
constexpr int32_t sumClamp = 60;          // largest scaled sum: lowest speed 30 - 60 = -30
constexpr int32_t stopSpeed = 0;          // both wheels of every robot when the program stops
constexpr int32_t stopPacketAttempts = 2; // the stop packet is sent once more after a stall (its halt cleared)
constexpr uint32_t colourRange = 100;     // each drawn colour value is rand() % 100

// Per robot, the scaled and clamped obstacle sums of its last step; robot 0's under the single-robot names.
extern int32_t robotRightProxSum[robotCount], robotLeftProxSum[robotCount];
inline int32_t &rightProxSum = robotRightProxSum[0], &leftProxSum = robotLeftProxSum[0];

#ifndef _WIN32
// Each of them halts the robots: Ctrl-C, systemctl stop or kill, a closed terminal or a dropped SSH session.
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
#endif

// New crossed wheel speeds for robot `robot` from its own proxValue[0], [1] and [7], turned by the unstick rule
// when --unstick is on.
void steerRobot(int robot);
// The same for robot 0, whose speeds every block carries without --each.
void steer();
// A new colour for robot block 0, drawn red, then green, then blue.
void drawColour();
// Makes the first stop signal (SIGINT, SIGTERM, SIGHUP; on Windows a console Ctrl-C, Ctrl-Break or close) ask the
// loop to stop; the same stop delivered twice is taken once, a later signal ends the program at once. SIGPIPE is
// ignored.
int32_t installStopHandler();
// Sets the start-up command state and runs cycles until a stop is requested (0) or the base station is gone (-1).
int32_t avoidanceLoop();
// Runs cycles on the state as it stands, after the base station came back: results as avoidanceLoop.
int32_t resumeLoop();
// One last command packet with both wheels of every robot at speed 0, never cut short by the stop; sent once
// more if it stalled.
int32_t stopRobots();
