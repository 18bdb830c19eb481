// SPDX-License-Identifier: MIT
// Puts every program-wide variable of the controller back to its start value (zero), as a fresh process has it.
#pragma once

void resetControllerState();
