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
constexpr int32_t ruleCrashStatus = 5;            // exit status after a rule's crash
constexpr int ruleFailedInPython = -1; // RuleState::crashSignal of a rule in Python whose step raised or returned
                                       // no speeds

static_assert(robotCount == 4 && PROXSTEER_GROUPS == 4, "the never-arrived ages below are four by four");

// The rule's step state: what the steps so far leave behind, from which each step (robots.h: robots.step, beside the
// readings) is made. RuleState {} is a fresh process's.
struct RuleState {
    // Per robot: its steps so far; each group's age in its steps (0 when the group arrived, one more after each
    // step, PROXSTEER_NEVER before it first arrived); the program clock when each group arrived (ms). The clock is
    // read once per exchange that brought a group (exchangeMs), and a step (which follows its exchange at once)
    // takes that reading as its time.
    uint64_t steps[robotCount] = {};
    uint32_t groupAgeSteps[robotCount][PROXSTEER_GROUPS] = {
        {PROXSTEER_NEVER, PROXSTEER_NEVER, PROXSTEER_NEVER, PROXSTEER_NEVER},
        {PROXSTEER_NEVER, PROXSTEER_NEVER, PROXSTEER_NEVER, PROXSTEER_NEVER},
        {PROXSTEER_NEVER, PROXSTEER_NEVER, PROXSTEER_NEVER, PROXSTEER_NEVER},
        {PROXSTEER_NEVER, PROXSTEER_NEVER, PROXSTEER_NEVER, PROXSTEER_NEVER},
    };
    int64_t groupSeenMs[robotCount][PROXSTEER_GROUPS] = {};
    int64_t exchangeMs = 0;
    uint64_t clampedSpeeds = 0; // wheel speeds a step gave outside PROXSTEER_SPEED_MIN to MAX (each clamped)
    // A rule loaded from a file whose step crashed: the signal (0: none; ruleFailedInPython) and the robot it was
    // stepping (the rule's end is noted too, rule_file.h). The loop ends at once, the robots are stopped the normal
    // way, and the program ends with ruleCrashStatus.
    int crashSignal = 0;
    int crashRobot = 0;
    bool started = false; // openRule got as far as the start hook: closeRule runs the stop hook
    // Per robot, the crossed rule's scaled and clamped obstacle sums of its last step.
    int32_t rightProxSum[robotCount] = {}, leftProxSum[robotCount] = {};
};
extern RuleState ruleState;
// Robot 0's sums under the names the single-robot program has always used.
inline int32_t &rightProxSum = ruleState.rightProxSum[0], &leftProxSum = ruleState.leftProxSum[0];

// The built-in rule named `name`, or nullptr.
const proxsteer_rule* builtInRule(const char* name);
// Writes the built-in rules' names, ", " between them, to `text` (of `size` bytes, cut to fit).
void builtInRuleNames(char* text, size_t size);
// Notes the groups the last reply brought (robots.replyType, as the decode left it): each group's age starts again.
void noteArrivals();
// One step of the rule for robot `robot`: its step (robots.step, the readings in it as they stand) given its count,
// its groups' ages and its last speeds, the speeds the rule gives clamped to the wire's range and encoded into its
// row. Only for a robot whose group in the last reply brought
// sensor data.
void steerRobot(int robot);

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
