// SPDX-License-Identifier: MIT
#include "controller_state.h"

#include <gtest/gtest.h>

#include "clock.h"
#include "eight.h"
#include "link.h"
#include "observe.h"
#include "options.h"
#include "packet.h"
#include "robots.h"
#include "rules.h"
#include "stop.h"
#include "unstick.h"

void resetControllerState()
{
    packets = ExchangeBuffers {};
    robots = Robots {};
    ruleState = RuleState {};
    unsticking = Unsticking {};
    for (eight::RobotState& robot : eight::robots) robot = eight::RobotState {};
    stationLink = LinkState {};
    resetStopState();
    resetClock();
    // Before the options: closing a --record file that was never started removes it by its recordPath.
    if (!resetObservers()) ADD_FAILURE() << "the observers' writer is stuck on a blocked reader: nothing reset";
    settings = Settings {};
}
