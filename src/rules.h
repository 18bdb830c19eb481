// SPDX-License-Identifier: MIT
// The steering rules: the built-in ones, the one the loop runs, and what a step of it is given (the interface of
// include/proxsteer/rule.h, which the built-in rules implement as a user's rule does).
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet.h"
#include "proxsteer/rule.h"

// The built-in rules, in the order messages list them: each is a `const proxsteer_rule NAMERule` defined in its own
// unit, found by its `name`. Adding one is this one line: X(nameRule) below (the declaration comes from here).
#define PROXSTEER_BUILT_IN_RULES(X) X(crossedRule) X(eightRule)

#define PROXSTEER_DECLARE_RULE(object) extern const proxsteer_rule object;
PROXSTEER_BUILT_IN_RULES(PROXSTEER_DECLARE_RULE)
#undef PROXSTEER_DECLARE_RULE

// The crossed rule (`crossed`, the default), in the wheel-speed units of the command packet.
constexpr int32_t cruiseSpeed = PROXSTEER_CRUISE; // speed with no obstacle, and at start-up
constexpr int32_t sumDivisor = 10;                // scales a proximity sum to speed units
constexpr int32_t sumClamp = 60;                  // largest scaled sum: lowest speed 30 - 60 = -30
// Per robot, the crossed rule's scaled and clamped obstacle sums of its last step; robot 0's under the
// single-robot names.
extern int32_t robotRightProxSum[robotCount], robotLeftProxSum[robotCount];
inline int32_t &rightProxSum = robotRightProxSum[0], &leftProxSum = robotLeftProxSum[0];

extern const proxsteer_rule* rule; // the rule the loop runs: &crossedRule unless --rule chose another
// Per robot, what its steps are given: the readings are copied in group by group as the groups arrive (noteArrivals,
// copyGroup), the rest is set by each step. A step hands the rule its robot's entry as it stands.
extern proxsteer_step robotStep[robotCount];
extern uint64_t clampedSpeeds; // wheel speeds a step gave outside PROXSTEER_SPEED_MIN to MAX (each clamped)
// A rule loaded from a file whose step crashed: the signal (0: none) and the robot it was stepping (the rule's end
// is noted too, rule_file.h). The loop ends at once, the robots are stopped the normal way, and the program ends with
// ruleCrashStatus.
extern int ruleCrashSignal;
extern int ruleCrashRobot;
constexpr int ruleFailedInPython = -1; // ruleCrashSignal of a rule in Python whose step raised or returned no speeds
constexpr int32_t ruleCrashStatus = 5; // exit status after a rule's crash

// Per robot: its steps so far; each group's age in its steps (0 when the group arrived, one more after each step,
// PROXSTEER_NEVER before it first arrived); the monotonic clock when each group arrived (ms). The clock is read once
// per exchange that brought a group, and a step (which follows its exchange at once) takes that reading as its time.
extern uint64_t robotSteps[robotCount];
extern uint32_t groupAgeSteps[robotCount][PROXSTEER_GROUPS];
extern int64_t groupSeenMs[robotCount][PROXSTEER_GROUPS];
extern int64_t exchangeMs; // the clock at the last exchange that brought a group, ms

// The built-in rule named `name`, or nullptr.
const proxsteer_rule* builtInRule(const char* name);
// Writes the built-in rules' names, ", " between them, to `text` (of `size` bytes, cut to fit).
void builtInRuleNames(char* text, size_t size);
// Notes the groups the last reply (of `length` bytes) brought for the robots the rule steers: each group's age, and
// its readings copied into the robot's step.
void noteArrivals(int32_t length);
// Copies the readings a group of `type` (3 to 6) carries from robot `robot`'s decoded state into its step, as the
// decode left them; another type copies nothing.
void copyGroup(int robot, uint8_t type);

// Loads --rule FILE.so when given (rule_file.h: checked, then loaded under the guard), checks the rule, and runs its
// start hook under the guard; all before any device is touched. 0 to go on; -1 after one line on stderr naming the
// rule and the reason (exit status 2). A crash or exit() in the rule's code here ends the program (endForRule: one
// line, exit status 2).
int32_t openRule();
// The line that says how the rule ended the program (`end`), ending with `outcome`, what became of the robots
// ("the robots were sent the stop packet"), into `line` (of `size` bytes, with its newline).
struct RuleEnd;
void ruleEndLine(char* line, size_t size, const RuleEnd& end, const char* outcome);
// The rule's stop hook (not after the rule ended the program), once, after the stop packet went out or could not,
// under the guard (a crash there: endForRule); a line on stderr when any of its speeds were clamped. Nothing when
// openRule did not get as far as the start hook.
void closeRule();
