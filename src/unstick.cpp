// SPDX-License-Identifier: MIT
#include "unstick.h"

Unsticking unsticking;

static int32_t magnitude(int32_t value)
{
    return value < 0 ? -value : value;
}

// Adds one step's commanded speeds to the window, dropping the step stuckSteps ago: true when the window is full
// and each wheel's mean magnitude is at most hoverSpeed.
static bool hovering(UnstickRobot& u, int32_t right, int32_t left)
{
    // The wire carries -63 to 127: a magnitude fits a byte.
    const auto r = static_cast<uint8_t>(magnitude(right) > 255 ? 255 : magnitude(right));
    const auto l = static_cast<uint8_t>(magnitude(left) > 255 ? 255 : magnitude(left));
    const int32_t slot = u.windowSteps % stuckSteps; // the ring restarts at 0 after every escape
    if (u.windowSteps >= stuckSteps) {
        u.windowSumRight -= u.windowRight[slot];
        u.windowSumLeft -= u.windowLeft[slot];
    }
    u.windowRight[slot] = r, u.windowLeft[slot] = l;
    u.windowSumRight += r, u.windowSumLeft += l;
    // Past a full window the count runs on between stuckSteps and 2 stuckSteps - 1, keeping the slot's place.
    u.windowSteps = u.windowSteps + 1 < 2 * stuckSteps ? u.windowSteps + 1 : stuckSteps;
    return u.windowSteps >= stuckSteps && u.windowSumRight <= hoverSpeed * stuckSteps &&
           u.windowSumLeft <= hoverSpeed * stuckSteps;
}

static void startTurn(UnstickRobot& u, int32_t direction)
{
    u.turnDirection = direction;
    u.turnSteps = 0;
    u.backingSteps = 0;
}

int32_t unstickRobot(const proxsteer_step& step, int32_t& right, int32_t& left)
{
    UnstickRobot& u = unsticking.robot[step.robot];
    const uint16_t* prox = step.readings.proximity;
    const bool clear = prox[0] <= frontClearReading && prox[1] <= frontClearReading && prox[7] <= frontClearReading;
    if (u.turnDirection == 0) {
        if (u.stepsSinceTurn < escapeMemorySteps) ++u.stepsSinceTurn;
        if (!hovering(u, right, left) || clear) return 0;
        // Turning the other way than the last time would take the robot back to what it just left.
        if (u.lastTurnDirection != 0 && u.stepsSinceTurn < escapeMemorySteps)
            startTurn(u, u.lastTurnDirection);
        else
            startTurn(u, prox[1] > prox[7] ? counterClockwise : clockwise); // [1] front-right, [7] front-left
    } else if (u.backingSteps > 0) {
        const bool rearBlocked =
            prox[3] > rearBlockedReading || prox[4] > rearBlockedReading || prox[5] > rearBlockedReading;
        if (--u.backingSteps == 0 || rearBlocked) startTurn(u, -u.turnDirection);
    } else if (clear) {
        u.lastTurnDirection = u.turnDirection;
        u.turnDirection = 0;
        u.stepsSinceTurn = 0;
        u.windowSteps = u.windowSumRight = u.windowSumLeft = 0;
        return 0;
    } else if (++u.turnSteps >= turnLimitSteps) {
        u.backingSteps = backOutSteps;
    }
    if (u.backingSteps > 0) {
        right = left = -backOutSpeed;
    } else {
        // Clockwise seen from above: the left wheel forwards, the right one backwards.
        right = -u.turnDirection * turnSpeed;
        left = u.turnDirection * turnSpeed;
    }
    return 1;
}
