// SPDX-License-Identifier: MIT
#include "unstick.h"

#include "reply.h"

uint8_t windowRight[robotCount][stuckSteps], windowLeft[robotCount][stuckSteps];
int32_t windowSteps[robotCount];
int32_t windowSumRight[robotCount], windowSumLeft[robotCount];
int32_t turnDirection[robotCount];
int32_t turnSteps[robotCount];
int32_t backingSteps[robotCount];
int32_t lastTurnDirection[robotCount];
int32_t stepsSinceTurn[robotCount];

static int32_t magnitude(int32_t value)
{
    return value < 0 ? -value : value;
}

// Adds one step's commanded speeds to the window, dropping the step stuckSteps ago: true when the window is full
// and each wheel's mean magnitude is at most hoverSpeed.
static bool hovering(int robot, int32_t right, int32_t left)
{
    // The wire carries -63 to 127: a magnitude fits a byte.
    const auto r = static_cast<uint8_t>(magnitude(right) > 255 ? 255 : magnitude(right));
    const auto l = static_cast<uint8_t>(magnitude(left) > 255 ? 255 : magnitude(left));
    const int32_t slot = windowSteps[robot] % stuckSteps; // the ring restarts at 0 after every escape
    if (windowSteps[robot] >= stuckSteps) {
        windowSumRight[robot] -= windowRight[robot][slot];
        windowSumLeft[robot] -= windowLeft[robot][slot];
    }
    windowRight[robot][slot] = r, windowLeft[robot][slot] = l;
    windowSumRight[robot] += r, windowSumLeft[robot] += l;
    // Past a full window the count runs on between stuckSteps and 2 stuckSteps - 1, keeping the slot's place.
    windowSteps[robot] = windowSteps[robot] + 1 < 2 * stuckSteps ? windowSteps[robot] + 1 : stuckSteps;
    return windowSteps[robot] >= stuckSteps && windowSumRight[robot] <= hoverSpeed * stuckSteps &&
           windowSumLeft[robot] <= hoverSpeed * stuckSteps;
}

static void startTurn(int robot, int32_t direction)
{
    turnDirection[robot] = direction;
    turnSteps[robot] = 0;
    backingSteps[robot] = 0;
}

int32_t unstickRobot(int robot, int32_t& right, int32_t& left)
{
    const uint32_t* prox = robotProxValue[robot];
    const bool clear = prox[0] <= frontClearReading && prox[1] <= frontClearReading && prox[7] <= frontClearReading;
    if (turnDirection[robot] == 0) {
        if (stepsSinceTurn[robot] < escapeMemorySteps) ++stepsSinceTurn[robot];
        if (!hovering(robot, right, left) || clear) return 0;
        // Turning the other way than the last time would take the robot back to what it just left.
        if (lastTurnDirection[robot] != 0 && stepsSinceTurn[robot] < escapeMemorySteps)
            startTurn(robot, lastTurnDirection[robot]);
        else
            startTurn(robot, prox[1] > prox[7] ? counterClockwise : clockwise); // [1] front-right, [7] front-left
    } else if (backingSteps[robot] > 0) {
        const bool rearBlocked =
            prox[3] > rearBlockedReading || prox[4] > rearBlockedReading || prox[5] > rearBlockedReading;
        if (--backingSteps[robot] == 0 || rearBlocked) startTurn(robot, -turnDirection[robot]);
    } else if (clear) {
        lastTurnDirection[robot] = turnDirection[robot];
        turnDirection[robot] = 0;
        stepsSinceTurn[robot] = 0;
        windowSteps[robot] = windowSumRight[robot] = windowSumLeft[robot] = 0;
        return 0;
    } else if (++turnSteps[robot] >= turnLimitSteps) {
        backingSteps[robot] = backOutSteps;
    }
    if (backingSteps[robot] > 0) {
        right = left = -backOutSpeed;
    } else {
        // Clockwise seen from above: the left wheel forwards, the right one backwards.
        right = -turnDirection[robot] * turnSpeed;
        left = turnDirection[robot] * turnSpeed;
    }
    return 1;
}
