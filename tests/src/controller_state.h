// SPDX-License-Identifier: MIT
// Puts every program-wide variable of the controller back to its start value, as a fresh process has it: the
// exchange's buffers and readings, the program clock (back to the machine's), the rules' and unstick's memory, the link's and the stop handler's state, the
// observers (a writer left running is ended first, a --record file and the view closed) and the option settings at
// their defaults.
#pragma once

void resetControllerState();
