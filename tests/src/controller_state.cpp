// SPDX-License-Identifier: MIT
#include "controller_state.h"

#include <cstring>

#include <gtest/gtest.h>

#include "clock.h"
#include "command.h"
#include "eight.h"
#include "exchange.h"
#include "link.h"
#include "loop.h"
#include "observe.h"
#include "options.h"
#include "record.h"
#include "reply.h"
#include "rules.h"
#include "unstick.h"
#include "watch.h"

void resetControllerState()
{
    std::memset(TX_buffer, 0, sizeof TX_buffer);
    std::memset(RX_buffer, 0, sizeof RX_buffer);
    red = green = blue = 0;
    std::memset(robotRspeed, 0, sizeof robotRspeed);
    std::memset(robotLspeed, 0, sizeof robotLspeed);
    i = 0;
    std::memset(robotProxValue, 0, sizeof robotProxValue);
    std::memset(robotProxValueAmbient, 0, sizeof robotProxValueAmbient);
    std::memset(robotGroundValue, 0, sizeof robotGroundValue);
    std::memset(robotGroundValueAmbient, 0, sizeof robotGroundValueAmbient);
    std::memset(robotAccX, 0, sizeof robotAccX);
    std::memset(robotAccY, 0, sizeof robotAccY);
    std::memset(robotAccZ, 0, sizeof robotAccZ);
    std::memset(robotBatteryLevel, 0, sizeof robotBatteryLevel);
    std::memset(robotSelector, 0, sizeof robotSelector);
    std::memset(robotTvRemote, 0, sizeof robotTvRemote);
    std::memset(robotFlags, 0, sizeof robotFlags);
    std::memset(groupStatus, 0, sizeof groupStatus);
    std::memset(robotRightProxSum, 0, sizeof robotRightProxSum);
    std::memset(robotLeftProxSum, 0, sizeof robotLeftProxSum);
    std::memset(windowRight, 0, sizeof windowRight);
    std::memset(windowLeft, 0, sizeof windowLeft);
    std::memset(windowSteps, 0, sizeof windowSteps);
    std::memset(windowSumRight, 0, sizeof windowSumRight);
    std::memset(windowSumLeft, 0, sizeof windowSumLeft);
    std::memset(turnDirection, 0, sizeof turnDirection);
    std::memset(turnSteps, 0, sizeof turnSteps);
    std::memset(backingSteps, 0, sizeof backingSteps);
    std::memset(lastTurnDirection, 0, sizeof lastTurnDirection);
    std::memset(stepsSinceTurn, 0, sizeof stepsSinceTurn);
    std::memset(robotStep, 0, sizeof robotStep);
    clampedSpeeds = 0;
    std::memset(robotSteps, 0, sizeof robotSteps);
    for (auto& ages : groupAgeSteps)
        for (uint32_t& age : ages) age = PROXSTEER_NEVER;
    std::memset(groupSeenMs, 0, sizeof groupSeenMs);
    exchangeMs = 0;
    resetClock();
    for (eight::RobotState& robot : eight::robots) robot = eight::RobotState {};
    ruleCrashSignal = ruleCrashRobot = 0;
    devh = nullptr;
    r = 0;
    received = 0;
    linkLost = false;
    sendFault = receiveFault = Fault::none;
    sendFaultCode = receiveFaultCode = 0;
    stopRequested = 0;
    pauseRequested = 0;
    resetStopState();
    resetLinkState();
    resetExchangeState();
    // Before the options: closing a --record file that was never started removes it by its recordPath.
    if (!resetObservers()) ADD_FAILURE() << "the observers' writer is stuck on a blocked reader: nothing reset";
    resetOptions();
}
