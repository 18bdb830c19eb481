// SPDX-License-Identifier: MIT
// Never stuck (--unstick): a robot the crossed rule holds at a standstill in front of something turns on the spot;
// a turn that finds no clear heading backs out and turns the other way.
#pragma once

#include <cstdint>

#include "packet.h"
#include "proxsteer/rule.h"

// Time is counted in steps of the rule (cycles that brought the robot's group), not by the clock: the simulated
// arena runs in lockstep, 10 ms per exchange and so 20 ms per step, many times faster than the wall clock, and a
// clock-based second would let a simulated robot stand for many simulated seconds. On a real link a step takes as
// long as two radio exchanges, so the waits shrink or grow with the radio's pace. How each threshold was chosen,
// from the simulated arena's model: docs/evidence.md ("--unstick's thresholds").
constexpr int32_t stuckSteps = 50; // about 1 s at 20 ms per step: the standstill window
// Standing: over the last stuckSteps steps (none of them an escape), each wheel's commanded speed averaged at most
// hoverSpeed in magnitude, with something in front now.
constexpr int32_t hoverSpeed = 5;          // wheel units (20 mm/s), mean magnitude over the window
constexpr uint32_t frontClearReading = 50; // raw reading, about 4.6 cm: the rule slows a wheel by 5 units at most
constexpr int32_t turnSpeed = 15;          // wheel units, opposite on the two wheels: about 150 degrees per second
constexpr int32_t escapeMemorySteps = 150; // about 3 s: stuck again this soon, a robot turns the way it turned last
// A turn that has not cleared the front after turnLimitSteps (3 s, some 450 degrees: every heading was tried) is
// given up: the robot backs out straight for backOutSteps, then turns the other way.
constexpr int32_t turnLimitSteps = 150; // about 3 s
constexpr int32_t backOutSteps = 25;    // about 0.5 s: 3 cm at backOutSpeed
constexpr int32_t backOutSpeed = 15;    // wheel units backwards on both wheels (6 cm/s)
// Backing out stops early when a rear reading (sensors 3, 4, 5) passes this: about 3.3 cm behind the body.
constexpr uint32_t rearBlockedReading = 200; // raw reading
constexpr int32_t clockwise = 1, counterClockwise = -1;

// One robot's --unstick state.
struct UnstickRobot {
    // The standstill window: each wheel's commanded speed magnitude in the last stuckSteps steps.
    uint8_t windowRight[stuckSteps], windowLeft[stuckSteps];
    int32_t windowSteps; // steps in the window, up to stuckSteps; 0 after an escape
    int32_t windowSumRight, windowSumLeft;
    int32_t turnDirection;     // 0: the crossed rule drives; else the direction of the escape
    int32_t turnSteps;         // steps the turn under way has lasted
    int32_t backingSteps;      // > 0: backing out, this many steps left, before turning
    int32_t lastTurnDirection; // of the last turn that cleared the front, 0 before the first
    int32_t stepsSinceTurn;    // since the last turn ended, up to escapeMemorySteps
};
// Every robot's; Unsticking {} is a fresh process's.
struct Unsticking {
    UnstickRobot robot[robotCount];
};
extern Unsticking unsticking;

// One step of the robot `step` is for (its readings as the crossed rule was given them), after the crossed rule
// gave `right` and `left` (wheel units): while an escape is under way replaces them by its speeds (a turn on the
// spot at turnSpeed in turnDirection, or backing out) and returns 1, else leaves them and returns 0. A turn goes away
// from the front side with the larger reading (clockwise on a tie) and keeps its direction until the three front
// readings are clear or turnLimitSteps have passed.
int32_t unstickRobot(const proxsteer_step& step, int32_t& right, int32_t& left);
