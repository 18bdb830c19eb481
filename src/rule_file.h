// SPDX-License-Identifier: MIT
// A rule of the user's own: a shared object loaded with --rule FILE.so.
#pragma once

#include "proxsteer/rule.h"

constexpr int ruleNameLimit = 32; // characters of a rule's name, printable ASCII

// Loads the shared object at `path` (RTLD_NOW, RTLD_LOCAL; a path without '/' is taken in the current folder) and
// checks the rule it describes: its entry point, interface version, step function and name. The rule, or nullptr
// after one line on stderr naming the file and the reason. The object stays loaded until the program ends.
const proxsteer_rule* loadRuleFile(const char* path);

// Installs the fault handlers of guardedStep (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, on an alternate signal
// stack), once, when the rule is loaded. A fault outside a step (or on another thread) is not the rule's: it goes to
// the action the signal had before, and ends the program as it would have without a rule.
void guardRuleSteps();
// Runs the loaded rule's step with the fault handlers armed for this thread: 0, or the signal that ended the step,
// whose state is then left behind.
int guardedStep(const proxsteer_rule* rule, const proxsteer_step* step, proxsteer_wheels* wheels);
// The name of a signal guardedStep catches ("SIGSEGV"), or "a signal".
const char* faultName(int sig);
