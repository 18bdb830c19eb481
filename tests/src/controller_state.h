// SPDX-License-Identifier: MIT
// Puts every program-wide variable of the controller back to its start value, as a fresh process has it: the
// exchange's buffers and readings, the rules' and unstick's memory, the link's and the stop handler's state, and the
// option settings at their defaults. Not yet: the file statics of the observers' ring (observe.cpp), of the record
// writer (record.cpp) and of the view (watch.cpp), which the controller's unit tests never start.
#pragma once

void resetControllerState();
