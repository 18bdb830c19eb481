// SPDX-License-Identifier: MIT
// Never stuck (--unstick): a robot the crossed rule holds at a standstill in front of something turns on the spot.
#pragma once

#include <cstdint>

#include "command.h"

// Thresholds from the simulated arena's model: one wheel unit is 4 mm/s, a reading is 1000 (1 - d / 6 cm)^2 at
// d from the body. The rule stands still where both obstacle sums are near 30, that is readings of several hundred.
constexpr int32_t standingBand = 3;        // wheel units (12 mm/s): both wheels within this of 0 count as standing
constexpr uint32_t frontClearReading = 50; // raw reading, about 4.6 cm: the rule slows a wheel by 5 units at most
constexpr int32_t turnSpeed = 15;          // wheel units, opposite on the two wheels: about 150 degrees per second
// Time is counted in steps of the rule (cycles that brought the robot's group), not by the clock: the simulated
// arena runs in lockstep, 10 ms per exchange and so 20 ms per step, many times faster than the wall clock, and a
// clock-based second would let a simulated robot stand for many simulated seconds. On a real link a step takes
// as long as two radio exchanges, so the wait shrinks or grows with the radio's pace.
constexpr int32_t stuckSteps = 50;         // about 1 s at 20 ms per step
constexpr int32_t escapeMemorySteps = 150; // about 3 s: stuck again this soon, a robot turns the way it turned last
constexpr int32_t clockwise = 1, counterClockwise = -1;

extern int32_t standingSteps[robotCount];     // steps in a row standing with something in front
extern int32_t turnDirection[robotCount];     // 0: the crossed rule drives; else the direction of the turn under way
extern int32_t lastTurnDirection[robotCount]; // of the last finished turn, 0 before the first
extern int32_t stepsSinceTurn[robotCount];    // since the last turn ended, up to escapeMemorySteps

// One step of robot `robot`, after the crossed rule gave `right` and `left` (wheel units): 1 when the robot turns on
// the spot at turnSpeed in turnDirection, else 0 (the rule's speeds stand). A turn goes away from the front side
// with the larger reading (clockwise on a tie) and keeps its direction until the three front readings are clear.
int32_t unstickRobot(int robot, int32_t right, int32_t left);
