// SPDX-License-Identifier: MIT
// The steering rules behind their interface: --rule's choice, what a step is given, what it gives back.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "clock.h"
#include "command.h"
#include "controller_state.h"
#include "loop.h"
#include "options.h"
#include "reply.h"
#include "rule_file.h"
#include "rules.h"

namespace {

int32_t parseQuietly(std::vector<const char*> args, std::string* err = nullptr)
{
    args.insert(args.begin(), "proxsteer");
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    const int32_t result = parseOptions(static_cast<int>(args.size()), argv.data());
    const std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text.substr(0, text.find('\n'));
    return result;
}

TEST(RuleOption, ABuiltInNameOrAFileIsTakenAndAnythingElseIsRefusedWithTheNames)
{
    struct Good {
        std::vector<const char*> args;
        const char* rule; // the built-in chosen
        const char* file; // nullptr: none
    };
    const Good good[] = {
        {{}, "crossed", nullptr},
        {{"--rule", "crossed"}, "crossed", nullptr},
        {{"--rule=crossed", "--unstick"}, "crossed", nullptr},
        {{"--rule", "./mine.so"}, "crossed", "./mine.so"},
        {{"--rule=mine.so", "--each"}, "crossed", "mine.so"}, // a file by its ending
        {{"--rule", "rules/mine"}, "crossed", "rules/mine"},  // a file by its '/'
    };
    for (const Good& c : good) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        std::string err;
        ASSERT_EQ(parseQuietly(c.args, &err), optionsRun) << err;
        EXPECT_STREQ(settings.rule->name, c.rule);
        if (c.file)
            EXPECT_STREQ(settings.ruleFile, c.file);
        else
            EXPECT_EQ(settings.ruleFile, nullptr);
    }

    struct Bad {
        std::vector<const char*> args;
        std::string line; // the first line on stderr, up to this one's length (more built-ins may follow)
    };
    const Bad bad[] = {
        {{"--rule", "crossd"}, "proxsteer: --rule: 'crossd' is not a built-in rule (those are: crossed"},
        {{"--rule", ".so"}, "proxsteer: --rule: '.so' is not a built-in rule (those are: crossed"},
        {{"--rule"}, "proxsteer: option '--rule' needs a value"},
        {{"--rule="}, "proxsteer: --rule: the rule's name is empty"},
        {{"--rule=crossed", "--rule=./a.so"}, "proxsteer: --rule is given twice"},
        {{"--unstick", "--rule", "./mine.so"},
         "proxsteer: --unstick applies to the rule crossed only, not to './mine.so'"},
        // A built-in rule other than crossed, in either order.
        {{"--rule", "eight", "--unstick"}, "proxsteer: --unstick applies to the rule crossed only, not to 'eight'"},
        {{"--unstick", "--rule=eight"}, "proxsteer: --unstick applies to the rule crossed only, not to 'eight'"},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.args.back());
        std::string err;
        EXPECT_EQ(parseQuietly(c.args, &err), optionsRefused);
        EXPECT_EQ(err.substr(0, c.line.size()), c.line);
    }
    // A refusal leaves the next parse at the defaults.
    ASSERT_EQ(parseQuietly({}), optionsRun);
    EXPECT_EQ(settings.rule, &crossedRule);
}

// A rule for the tests: gives back `give` and keeps what its last step was given.
proxsteer_step seen;
int32_t give[2];
int steps;
void recordingStep(const proxsteer_step* step, proxsteer_wheels* wheels)
{
    seen = *step;
    ++steps;
    wheels->right = give[0];
    wheels->left = give[1];
}
const proxsteer_rule recording = {PROXSTEER_RULE_VERSION, "recording", nullptr, recordingStep, nullptr};

TEST(RuleStep, SpeedsOutsideTheWiresRangeGoOutClampedAndAreCounted)
{
    struct Case {
        int32_t right, left;
        uint8_t rightByte, leftByte;
        uint64_t clamped; // in this step
    };
    const Case cases[] = {
        {127, -63, 0xFF, 0x3F, 0},  // the ends of the range pass
        {128, -64, 0xFF, 0x3F, 2},  // one past each end
        {100000, 0, 0xFF, 0x80, 1}, // far past
        {INT32_MIN, 5, 0x3F, 0x85, 1}, {-1, INT32_MAX, 0x01, 0xFF, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.right << ", " << c.left);
        resetControllerState();
        settings.rule = &recording;
        give[0] = c.right;
        give[1] = c.left;
        steerRobot(0);
        EXPECT_EQ(static_cast<uint8_t>(rspeed), c.rightByte);
        EXPECT_EQ(static_cast<uint8_t>(lspeed), c.leftByte);
        EXPECT_EQ(ruleState.clampedSpeeds, c.clamped);
    }
}

// One exchange whose reply brings `type` in the groups of the robots in `robots`.
void exchange(uint8_t type, std::vector<int> robots)
{
    std::memset(RX_buffer, 0, sizeof RX_buffer);
    for (int robot : robots) RX_buffer[replyGroupLength * robot] = type;
    const int32_t count = settings.steerEach ? settings.addressCount : 1;
    if (settings.steerEach)
        decodeGroups(packetLength, count);
    else
        decodeReply(packetLength);
    noteArrivals();
}

TEST(RuleStep, IsGivenTheRobotsReadingsAddressLastSpeedsAndStepCount)
{
    resetControllerState();
    settings.steerEach = true;
    settings.robotAddress[2] = 0x1234;
    settings.rule = &recording;
    const int robot = 2;
    for (int n = 0; n < 8; ++n) {
        robots.step[robot].readings.proximity[n] = n == 7 ? 65535u : 1000u * n; // the top of the range last
        robots.step[robot].readings.proximity_ambient[n] = 10u + n;
    }
    for (int n = 0; n < 4; ++n) {
        robots.step[robot].readings.ground[n] = 500u + n;
        robots.step[robot].readings.ground_ambient[n] = 50u + n;
    }
    robots.step[robot].readings.acc_x = -32768, robots.step[robot].readings.acc_y = 32767,
    robots.step[robot].readings.acc_z = -1;
    robots.step[robot].readings.battery = 3900, robots.step[robot].readings.selector = 9,
    robots.step[robot].readings.tv_remote = 17, robots.step[robot].readings.flags = 0xA5;
    robots.rspeed[robot] = static_cast<int8_t>(speed(-20));
    robots.lspeed[robot] = static_cast<int8_t>(speed(45));
    give[0] = -20, give[1] = 45;
    steps = 0;
    steerRobot(robot);
    steerRobot(robot);
    ASSERT_EQ(steps, 2);
    EXPECT_EQ(seen.size, sizeof(proxsteer_step));
    EXPECT_EQ(seen.robot, robot);
    EXPECT_EQ(seen.address, 0x1234);
    EXPECT_EQ(seen.step, 1u);
    EXPECT_EQ(seen.last_right, -20);
    EXPECT_EQ(seen.last_left, 45);
    const proxsteer_readings& d = seen.readings;
    EXPECT_EQ(d.proximity[3], 3000);
    EXPECT_EQ(d.proximity[7], 65535);
    EXPECT_EQ(d.proximity_ambient[4], 14);
    EXPECT_EQ(d.ground[3], 503);
    EXPECT_EQ(d.ground_ambient[0], 50);
    EXPECT_EQ(d.acc_x, -32768);
    EXPECT_EQ(d.acc_y, 32767);
    EXPECT_EQ(d.acc_z, -1);
    EXPECT_EQ(d.battery, 3900);
    EXPECT_EQ(d.selector, 9);
    EXPECT_EQ(d.tv_remote, 17);
    EXPECT_EQ(d.flags, 0xA5);
    for (int group = 0; group < PROXSTEER_GROUPS; ++group) {
        EXPECT_EQ(d.group_age_steps[group], PROXSTEER_NEVER) << "no group ever arrived";
        EXPECT_EQ(d.group_age_ms[group], PROXSTEER_NEVER);
    }
}

TEST(RuleStep, GroupAgesCountTheRobotsOwnStepsSinceEachGroupArrived)
{
    for (const bool each : {false, true}) {
        SCOPED_TRACE(each ? "--each" : "robot 0");
        resetControllerState();
        settings.steerEach = each;
        settings.rule = &recording;
        const int robot = each ? 1 : 0;
        auto ages = [&] {
            std::vector<uint32_t> a;
            for (int group = 0; group < PROXSTEER_GROUPS; ++group) a.push_back(seen.readings.group_age_steps[group]);
            return a;
        };
        constexpr uint32_t never = PROXSTEER_NEVER;

        exchange(proximityGroup, {0, 1});
        steerRobot(robot);
        EXPECT_EQ(ages(), (std::vector<uint32_t> {0, never, never, never}));
        EXPECT_EQ(seen.readings.group_age_ms[0], 0u) << "the step's own group, read at its exchange";
        exchange(groundGroup, {0, 1}); // the reply to the speed packet: new to the next step
        exchange(ambientGroup, {0, 1});
        steerRobot(robot);
        EXPECT_EQ(ages(), (std::vector<uint32_t> {1, 0, 0, never}));
        exchange(ambientGroundGroup, {2}); // another robot's group
        exchange(noSensorData, {0, 1});
        steerRobot(robot);
        EXPECT_EQ(ages(), (std::vector<uint32_t> {2, 1, 1, never}));
        EXPECT_LT(seen.readings.group_age_ms[0], 1000u);
        if (each) {
            steerRobot(2); // its first step: the group it got two exchanges ago
            EXPECT_EQ(ages(), (std::vector<uint32_t> {never, never, never, 0}));
        }
    }
}

TEST(RuleStep, GroupAgesInMillisecondsAreOnTheProgramClockReadOncePerExchangeThatBroughtAGroup)
{
    resetControllerState();
    settings.rule = &recording;
    auto agesMs = [] {
        std::vector<uint32_t> a;
        for (int group = 0; group < PROXSTEER_GROUPS; ++group) a.push_back(seen.readings.group_age_ms[group]);
        return a;
    };
    constexpr uint32_t never = PROXSTEER_NEVER;
    setProgramClock(1'000'000'000); // as a simulator sets it: ns
    exchange(proximityGroup, {0});
    steerRobot(0);
    EXPECT_EQ(agesMs(), (std::vector<uint32_t> {0, never, never, never}));
    setProgramClock(1'040'000'000);
    exchange(groundGroup, {0});
    setProgramClock(1'070'500'000);
    exchange(ambientGroup, {0});
    steerRobot(0);
    EXPECT_EQ(agesMs(), (std::vector<uint32_t> {70, 30, 0, never})) << "ms between the exchanges, rounded down";
    setProgramClock(1'100'000'000);
    exchange(noSensorData, {0}); // no group: the clock is not read
    steerRobot(0);
    EXPECT_EQ(agesMs(), (std::vector<uint32_t> {70, 30, 0, never}));
    setProgramClock(1'100'000'000 + 5'000'000'000LL);
    exchange(ambientGroundGroup, {0});
    steerRobot(0);
    EXPECT_EQ(agesMs(), (std::vector<uint32_t> {5100, 5060, 5030, 0}));
}

// Every reading robot `robot`'s step was given against its decoded state, named where they differ.
void expectSeesDecodedState(int robot)
{
    const proxsteer_readings& d = seen.readings;
    for (int n = 0; n < PROXSTEER_PROXIMITY; ++n) {
        EXPECT_EQ(d.proximity[n], robots.step[robot].readings.proximity[n]) << "proximity[" << n << "]";
        EXPECT_EQ(d.proximity_ambient[n], robots.step[robot].readings.proximity_ambient[n])
            << "proximity_ambient[" << n << "]";
    }
    for (int n = 0; n < PROXSTEER_GROUND; ++n) {
        EXPECT_EQ(d.ground[n], robots.step[robot].readings.ground[n]) << "ground[" << n << "]";
        EXPECT_EQ(d.ground_ambient[n], robots.step[robot].readings.ground_ambient[n]) << "ground_ambient[" << n << "]";
    }
    EXPECT_EQ(d.acc_x, robots.step[robot].readings.acc_x);
    EXPECT_EQ(d.acc_y, robots.step[robot].readings.acc_y);
    EXPECT_EQ(d.acc_z, robots.step[robot].readings.acc_z);
    EXPECT_EQ(d.battery, robots.step[robot].readings.battery);
    EXPECT_EQ(d.selector, robots.step[robot].readings.selector);
    EXPECT_EQ(d.tv_remote, robots.step[robot].readings.tv_remote);
    EXPECT_EQ(d.flags, robots.step[robot].readings.flags);
    EXPECT_EQ(d.reserved0, 0);
}

// Readings arrive group by group, each in its own exchange: a step sees the latest of every one, those of groups that
// arrived steps ago included, and nothing of another robot's groups.
TEST(RuleStep, SeesEveryGroupAsItArrivedAndKeepsTheOnesOfEarlierSteps)
{
    for (const bool each : {false, true}) {
        SCOPED_TRACE(each ? "--each" : "robot 0");
        resetControllerState();
        settings.steerEach = each;
        settings.rule = &recording;
        const int robot = each ? 1 : 0, other = each ? 2 : 1;
        // A reply whose groups for `robots` are of `type`, every other byte its own value (`seed` apart per reply),
        // the ground group's acc_x negative.
        constexpr int accXHighByte = 12;
        uint8_t seed = 1;
        auto arrive = [&](uint8_t type, std::vector<int> robots) {
            for (int n = 0; n < packetLength; ++n) RX_buffer[n] = static_cast<uint8_t>(seed + 37 * n);
            for (int n = 0; n < robotCount; ++n) RX_buffer[replyGroupLength * n] = noSensorData;
            for (int n : robots) {
                RX_buffer[replyGroupLength * n] = type;
                RX_buffer[replyGroupLength * n + accXHighByte] |= 0x80;
            }
            seed = static_cast<uint8_t>(seed + 101);
            if (each)
                decodeGroups(packetLength, settings.addressCount);
            else
                decodeReply(packetLength);
            noteArrivals();
        };
        auto stepSees = [&](const char* what) {
            SCOPED_TRACE(what);
            steerRobot(robot);
            expectSeesDecodedState(robot);
        };
        arrive(proximityGroup, {0, 1});
        stepSees("the proximity group");
        const uint16_t ahead = seen.readings.proximity[PROXSTEER_AHEAD];
        arrive(groundGroup, {0, 1});
        stepSees("the ground group a step after the proximity group");
        EXPECT_EQ(seen.readings.proximity[PROXSTEER_AHEAD], ahead) << "the proximity group is kept";
        EXPECT_LT(seen.readings.acc_x, 0);
        arrive(ambientGroup, {0, 1});
        arrive(ambientGroundGroup, {0, 1}); // two arrivals before one step
        stepSees("both ambient groups");
        arrive(proximityGroup, {other});
        arrive(groundGroup, {other});
        stepSees("another robot's groups");
        arrive(proximityGroup, {0, 1});
        stepSees("a new proximity group over the old");
        EXPECT_NE(seen.readings.proximity[PROXSTEER_AHEAD], ahead);
    }
}

TEST(RuleStep, CrossedIsTheDefaultAndARuleThatLeavesTheWheelsAloneKeepsTheSpeeds)
{
    resetControllerState();
    ASSERT_EQ(parseQuietly({}), optionsRun);
    EXPECT_STREQ(settings.rule->name, "crossed");
    EXPECT_EQ(settings.rule->version, static_cast<uint32_t>(PROXSTEER_RULE_VERSION));
    EXPECT_EQ(builtInRule("crossed"), &crossedRule);
    EXPECT_EQ(builtInRule("cross"), nullptr);

    static const proxsteer_rule idle = {PROXSTEER_RULE_VERSION, "idle", nullptr,
                                        [](const proxsteer_step*, proxsteer_wheels*) {}, nullptr};
    settings.rule = &idle;
    robots.rspeed[3] = static_cast<int8_t>(speed(-7));
    robots.lspeed[3] = static_cast<int8_t>(speed(12));
    steerRobot(3);
    EXPECT_EQ(wheelSpeed(static_cast<uint8_t>(robots.rspeed[3])), -7);
    EXPECT_EQ(wheelSpeed(static_cast<uint8_t>(robots.lspeed[3])), 12);
}

#ifndef _WIN32
// A fault in the guarded step ends the step; one at any other time is the program's own and ends it as before, by
// the signal. Death tests: each case runs in a child, as the handlers stay installed.
// A page no access is allowed to: a real fault, which the sanitizers do not take for a bug of their own to report.
volatile int* const nowhere = static_cast<volatile int*>(
    mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
void faultingStep(const proxsteer_step*, proxsteer_wheels*)
{
    *nowhere = 1;
}
const proxsteer_rule faulting = {PROXSTEER_RULE_VERSION, "faulting", nullptr, faultingStep, nullptr};
void abortingStep(const proxsteer_step*, proxsteer_wheels*)
{
    std::abort();
}
const proxsteer_rule aborting = {PROXSTEER_RULE_VERSION, "aborting", nullptr, abortingStep, nullptr};

// Ended as the program without a guard is by `sig`: killed by it, or, where the address sanitizer's handler takes
// SIGSEGV and SIGFPE, by that handler's report and exit status 1.
struct DiedOf {
    int sig;
    bool operator()(int status) const
    {
#if defined(__SANITIZE_ADDRESS__)
        if (sig != SIGABRT) return testing::ExitedWithCode(1)(status);
#endif
        return testing::KilledBySignal(sig)(status);
    }
};

TEST(RuleFaultGuard, CatchesTheStepsFaultsAndLeavesTheProgramsOwnToCrashIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    proxsteer_step step {};
    proxsteer_wheels wheels {};
    auto guardThen = [&](auto outside) {
        guardRuleSteps();
        if (guardedStep(&faulting, &step, &wheels) != SIGSEGV) std::_Exit(3);
        if (guardedStep(&aborting, &step, &wheels) != SIGABRT) std::_Exit(4);
        if (guardedStep(&faulting, &step, &wheels) != SIGSEGV) std::_Exit(5); // the caught signal is not left blocked
        outside();
        std::_Exit(0);
    };
    EXPECT_EXIT(guardThen([] { *nowhere = 1; }), DiedOf {SIGSEGV}, "") << "a bad access outside";
    EXPECT_EXIT(guardThen([] { std::abort(); }), DiedOf {SIGABRT}, "") << "abort outside";
    EXPECT_EXIT(guardThen([] { std::raise(SIGFPE); }), DiedOf {SIGFPE}, "") << "a signal sent";
    EXPECT_EXIT(guardThen([] {}), testing::ExitedWithCode(0), "") << "the steps' faults alone";
}
#endif

} // namespace
