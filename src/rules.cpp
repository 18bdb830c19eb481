// SPDX-License-Identifier: MIT
#include "rules.h"

#include <cstdio>
#include <cstring>

#include "clock.h"
#include "command.h"
#include "loop.h"
#include "observe.h"
#include "options.h"
#include "quoted.h"
#include "reply.h"
#include "rule_file.h"
#include "rule_python.h"
#include "unstick.h"

RuleState ruleState;

// Crossed: an obstacle on the left slows the right wheel, one on the right the left wheel; --unstick turns a robot
// held still before an obstacle on the spot.
static void crossedStep(const proxsteer_step* step, proxsteer_wheels* wheels)
{
    const int robot = step->robot;
    const uint16_t* prox = step->readings.proximity;
    // Straight ahead counts half on each side, halved as an unsigned reading.
    int32_t rightSum = (prox[PROXSTEER_AHEAD] / 2 + prox[PROXSTEER_FRONT_RIGHT]) / sumDivisor;
    int32_t leftSum = (prox[PROXSTEER_AHEAD] / 2 + prox[PROXSTEER_FRONT_LEFT]) / sumDivisor;
    if (rightSum > sumClamp) rightSum = sumClamp;
    if (leftSum > sumClamp) leftSum = sumClamp;
    ruleState.rightProxSum[robot] = rightSum;
    ruleState.leftProxSum[robot] = leftSum;
    int32_t right = cruiseSpeed - leftSum;
    int32_t left = cruiseSpeed - rightSum;
    if (settings.unstick) unstickRobot(*step, right, left);
    wheels->right = right;
    wheels->left = left;
}

const proxsteer_rule crossedRule = {PROXSTEER_RULE_VERSION, "crossed", nullptr, crossedStep, nullptr};

#define PROXSTEER_RULE_ADDRESS(object) &object,
static const proxsteer_rule* const builtInRules[] = {PROXSTEER_BUILT_IN_RULES(PROXSTEER_RULE_ADDRESS)};
#undef PROXSTEER_RULE_ADDRESS

const proxsteer_rule* builtInRule(const char* name)
{
    for (const proxsteer_rule* builtIn : builtInRules)
        if (std::strcmp(builtIn->name, name) == 0) return builtIn;
    return nullptr;
}

void builtInRuleNames(char* text, size_t size)
{
    size_t used = 0;
    text[0] = '\0';
    for (const proxsteer_rule* builtIn : builtInRules) {
        const int n = std::snprintf(text + used, size - used, "%s%s", used ? ", " : "", builtIn->name);
        if (n < 0 || static_cast<size_t>(n) >= size - used) return; // cut: snprintf ended it within the buffer
        used += static_cast<size_t>(n);
    }
}

void noteArrivals()
{
    const int32_t count = settings.steerEach ? settings.addressCount : 1; // without --each only robot 0's is decoded
    bool clockRead = false;
    for (int robot = 0; robot < count; ++robot) {
        const uint8_t type = robots.replyType[robot];
        if (!isGroupType(type)) continue;
        if (!clockRead) {
            ruleState.exchangeMs = programMs(); // the program clock (clock.h): simulated time under the simulator
            clockRead = true;
        }
        const int group = type - proximityGroup;
        ruleState.groupAgeSteps[robot][group] = 0;
        ruleState.groupSeenMs[robot][group] = ruleState.exchangeMs;
    }
}

// A real age stays short of PROXSTEER_NEVER, which says "never arrived".
constexpr uint32_t oldestAge = PROXSTEER_NEVER - 1;

// Robot `robot`'s step made current: its readings are there as the decode left them; the rest is set here.
static inline proxsteer_step& currentStep(int robot)
{
    proxsteer_step& s = robots.step[robot];
    s.size = sizeof s;
    s.robot = robot;
    s.address = settings.robotAddress[robot];
    s.step = ruleState.steps[robot];
    s.last_right = wheelSpeed(static_cast<uint8_t>(robots.rspeed[robot]));
    s.last_left = wheelSpeed(static_cast<uint8_t>(robots.lspeed[robot]));
    proxsteer_readings& d = s.readings;
    for (int group = 0; group < PROXSTEER_GROUPS; ++group) {
        const uint32_t steps = ruleState.groupAgeSteps[robot][group];
        const int64_t ms = ruleState.exchangeMs - ruleState.groupSeenMs[robot][group]; // the clock never goes back
        d.group_age_steps[group] = steps;
        d.group_age_ms[group] = steps == PROXSTEER_NEVER ? PROXSTEER_NEVER
                                : ms <= 0                ? 0
                                : ms < oldestAge         ? static_cast<uint32_t>(ms)
                                                         : oldestAge;
    }
    return s;
}

// The wheel speed `value` clamped to what the wire carries, counted in clampedSpeeds when it was outside.
static inline int32_t clampSpeed(int32_t value)
{
    if (value >= PROXSTEER_SPEED_MIN && value <= PROXSTEER_SPEED_MAX) [[likely]]
        return value;
    ++ruleState.clampedSpeeds;
    return value < PROXSTEER_SPEED_MIN ? PROXSTEER_SPEED_MIN : PROXSTEER_SPEED_MAX;
}

void steerRobot(int robot)
{
    const proxsteer_step& step = currentStep(robot);
    // A step that leaves the wheels alone keeps the robot's speeds.
    proxsteer_wheels wheels = {step.last_right, step.last_left};
    if (settings.rule == &crossedRule) [[likely]] { // the default, called directly: the compiler inlines it
        crossedStep(&step, &wheels);
    } else if (!settings.ruleFile) { // another built-in rule
        settings.rule->step(&step, &wheels);
    } else if (ruleState.crashSignal != 0) {
        return; // a rule that crashed is not called again
    } else if (const int sig = guardedStep(settings.rule, &step, &wheels); sig != 0) {
        ruleState.crashSignal = sig;
        ruleState.crashRobot = robot;
        noteRuleEnd(RuleEnd {RuleEndKind::fault, RulePart::step, false, robot, sig});
        return;                                    // the robot keeps the speeds it had until the stop packet
    } else if (pythonRuleFailure()) [[unlikely]] { // a rule in Python's step raised, or returned no speeds
        ruleState.crashSignal = ruleFailedInPython;
        ruleState.crashRobot = robot;
        noteRuleEnd(RuleEnd {RuleEndKind::failed, RulePart::step, false, robot, 0});
        return;
    }
    ++ruleState.steps[robot];
    for (uint32_t& age : ruleState.groupAgeSteps[robot]) age += age < oldestAge; // never stays never
    robots.rspeed[robot] = static_cast<int8_t>(speed(static_cast<int8_t>(clampSpeed(wheels.right))));
    robots.lspeed[robot] = static_cast<int8_t>(speed(static_cast<int8_t>(clampSpeed(wheels.left))));
}

// The rule's start hook with what it is told, under the guard.
struct Starting {
    proxsteer_start_info info;
    int32_t refused;
};

static void callStart(void* context)
{
    auto* starting = static_cast<Starting*>(context);
    starting->refused = settings.rule->start(&starting->info);
}

static void callStop(void*)
{
    settings.rule->stop();
}

// "rule 'NAME' (PATH)" for a rule from a file, "rule 'NAME'" for a built-in one; before the file's rule is known
// (`named` false) "rule file 'PATH'". The path shown safely (quoted.h).
static void ruleLabel(char* label, size_t size, bool named)
{
    char path[shownPathSize] = "";
    if (settings.ruleFile && !named) {
        quoteText(path, sizeof path, settings.ruleFile, std::strlen(settings.ruleFile), quotedPathLength);
        std::snprintf(label, size, "rule file %s", path);
        return;
    }
    if (settings.ruleFile) showPath(path, sizeof path, settings.ruleFile);
    std::snprintf(label, size, "rule '%s'%s%s%s", settings.rule->name, settings.ruleFile ? " (" : "", path,
                  settings.ruleFile ? ")" : "");
}

// Where the rule's code was when it ended the program.
static const char* partText(const RuleEnd& end, char* text, size_t size)
{
    switch (end.part) {
    case RulePart::load: return "while it was being loaded (in a constructor of it or of a library it needs)";
    case RulePart::entry: return "in its entry point " PROXSTEER_RULE_ENTRY_NAME;
    case RulePart::description: return "reading the rule its entry point returned";
    case RulePart::start: return "in its start hook";
    case RulePart::stop: return "in its stop hook";
    case RulePart::step: std::snprintf(text, size, "in its step for robot %d", end.robot); return text;
    case RulePart::outside: return "between its steps";
    case RulePart::import: return "while its module was imported";
    case RulePart::none: break;
    }
    return "on a thread of its own";
}

void ruleEndLine(char* line, size_t size, const RuleEnd& end, const char* outcome)
{
    char label[shownPathSize + 64], where[48], what[96];
    const bool named = end.part != RulePart::load && end.part != RulePart::entry && end.part != RulePart::description &&
                       end.part != RulePart::import;
    ruleLabel(label, sizeof label, named);
    const char* place = partText(end, where, sizeof where);
    switch (end.kind) {
    case RuleEndKind::exit:
        if (end.code >= 0)
            std::snprintf(what, sizeof what, "called exit(%d)", end.code);
        else
            std::snprintf(what, sizeof what, "called exit");
        break;
    case RuleEndKind::quickExit: std::snprintf(what, sizeof what, "called quick_exit"); break;
    case RuleEndKind::failed: // a rule in Python: "it raised ZeroDivisionError: ... (./mine.py, line 12)"
        std::snprintf(line, size, "proxsteer: %s failed %s: it %s; %s\n", label, place, pythonRuleFailure(), outcome);
        return;
    case RuleEndKind::overrun:
        std::snprintf(line, size, "proxsteer: %s did not return from its step for robot %d within %d ms; %s\n", label,
                      end.robot, stepTimeLimit, outcome);
        return;
    default: std::snprintf(what, sizeof what, endingSignal(end.code) ? "ended the program" : "crashed"); break;
    }
    if (end.kind == RuleEndKind::fault)
        std::snprintf(line, size, "proxsteer: %s %s %s with %s; %s\n", label, what, place, faultName(end.code),
                      outcome);
    else
        std::snprintf(line, size, "proxsteer: %s %s %s; %s\n", label, what, place, outcome);
}

int32_t openRule()
{
    if (settings.ruleFile) {
        setRuleEndAction(endForRule);
        guardRuleSteps(); // the file's code runs under the guard from its loading on
        settings.rule =
            isPythonRuleFile(settings.ruleFile) ? loadPythonRule(settings.ruleFile) : loadRuleFile(settings.ruleFile);
        if (!settings.rule) return -1;
    }
    if (!settings.rule->start) {
        ruleState.started = true;
        return 0;
    }
    Starting starting {};
    proxsteer_start_info& info = starting.info;
    info.size = sizeof info;
    info.robots = settings.steerEach ? settings.addressCount : 1;
    for (int robot = 0; robot < info.robots; ++robot) info.address[robot] = settings.robotAddress[robot];
    if (!settings.ruleFile) {
        callStart(&starting);
    } else if (const int sig = guardedCall(RulePart::start, callStart, &starting); sig != 0) {
        noteRuleEnd(RuleEnd {RuleEndKind::fault, RulePart::start, false, -1, sig});
        endForRule();
    }
    if (starting.refused == 0) {
        ruleState.started = true;
        return 0;
    }
    char label[shownPathSize + 64];
    ruleLabel(label, sizeof label, true);
    if (const char* failure = pythonRuleFailure()) // "start for robot 0 raised ValueError: ..."
        std::fprintf(stderr, "proxsteer: %s: its start hook refused to start (%s)\n", label, failure);
    else
        std::fprintf(stderr, "proxsteer: %s: its start hook refused to start (returned %d)\n", label, starting.refused);
    return -1;
}

void closeRule()
{
    if (!ruleState.started) return;
    ruleState.started = false;
    if (settings.rule->stop && !ruleEnded()) {
        if (!settings.ruleFile) {
            callStop(nullptr);
        } else if (const int sig = guardedCall(RulePart::stop, callStop, nullptr); sig != 0) {
            noteRuleEnd(RuleEnd {RuleEndKind::fault, RulePart::stop, false, -1, sig});
            endForRule();
        } else if (pythonRuleFailure()) { // a rule in Python's stop raised
            noteRuleEnd(RuleEnd {RuleEndKind::failed, RulePart::stop, false, -1, 0});
            endForRule();
        }
    }
    if (ruleState.clampedSpeeds != 0)
        sayf(Stream::err, LineKind::other,
             "proxsteer: rule '%s' gave %llu wheel speeds outside %d to %d; each went out clamped\n",
             settings.rule->name, static_cast<unsigned long long>(ruleState.clampedSpeeds), PROXSTEER_SPEED_MIN,
             PROXSTEER_SPEED_MAX);
}
