// SPDX-License-Identifier: MIT
// Puts the controller back as a fresh process has it, one line per part of its state: the exchange's buffers, the
// robots' readings and speeds, the rule's step state and --unstick's, the link's, the stop's, the program clock (back
// to the machine's), the observers (a writer left running is ended first, a --record file and the view closed) and
// the settings at their defaults.
#pragma once

void resetControllerState();
