// SPDX-License-Identifier: MIT
#include "unstick.h"

#include "reply.h"

int32_t standingSteps[robotCount];
int32_t turnDirection[robotCount];
int32_t lastTurnDirection[robotCount];
int32_t stepsSinceTurn[robotCount];

static int32_t magnitude(int32_t value)
{
    return value < 0 ? -value : value;
}

int32_t unstickRobot(int robot, int32_t right, int32_t left)
{
    const uint32_t* prox = robotProxValue[robot];
    const bool clear = prox[0] <= frontClearReading && prox[1] <= frontClearReading && prox[7] <= frontClearReading;
    if (turnDirection[robot] == 0) {
        if (stepsSinceTurn[robot] < escapeMemorySteps) ++stepsSinceTurn[robot];
        const bool standing = !clear && magnitude(right) <= standingBand && magnitude(left) <= standingBand;
        standingSteps[robot] = standing ? standingSteps[robot] + 1 : 0;
        if (standingSteps[robot] < stuckSteps) return 0;
        standingSteps[robot] = 0;
        // Turning the other way than the last time would take the robot back to what it just left.
        if (lastTurnDirection[robot] != 0 && stepsSinceTurn[robot] < escapeMemorySteps)
            turnDirection[robot] = lastTurnDirection[robot];
        else
            turnDirection[robot] = prox[1] > prox[7] ? counterClockwise : clockwise; // [1] front-right, [7] front-left
    } else if (clear) {
        lastTurnDirection[robot] = turnDirection[robot];
        turnDirection[robot] = 0;
        stepsSinceTurn[robot] = 0;
        return 0;
    }
    return 1;
}
