// SPDX-License-Identifier: MIT
// The controller's own work per cycle, without a device: filling the command packet, decoding a reply, the
// steering rule. A steering row sets new readings and copies the proximity group into the robot's step, as its
// arrival does, before each step.
#include <benchmark/benchmark.h>

#include <cstring>

#include <unistd.h>

#include "command.h"
#include "eight.h"
#include "link.h"
#include "loop.h"
#include "observe.h"
#include "options.h"
#include "record.h"
#include "reply.h"
#include "rules.h"
#include "unique_fd.h"

namespace {

void fillCommand(benchmark::State& state)
{
    red = 12, green = 34, blue = 56, rspeed = static_cast<int8_t>(speed(-15)), lspeed = static_cast<int8_t>(speed(21));
    for (auto _ : state) {
        i = (i + 1) % counterModulus;
        fillCommandPacket();
        benchmark::DoNotOptimize(TX_buffer);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(fillCommand);

void decode(benchmark::State& state)
{
    const auto type = static_cast<uint8_t>(state.range(0));
    for (int n = 0; n < packetLength; ++n) RX_buffer[n] = static_cast<uint8_t>(17 * n + 5);
    RX_buffer[0] = type;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeReply(packetLength));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(decode)->Arg(3)->Arg(4)->Arg(5)->Arg(6)->Arg(0)->ArgName("type");

void steering(benchmark::State& state)
{
    uint32_t n = 0;
    for (auto _ : state) {
        proxValue[0] = n % 1200, proxValue[1] = (n * 7) % 700, proxValue[7] = (n * 13) % 700;
        ++n;
        copyGroup(0, proximityGroup); // as the group's arrival does
        steer();
        benchmark::DoNotOptimize(rspeed);
        benchmark::DoNotOptimize(lspeed);
    }
}
BENCHMARK(steering);

// --each: the four groups of a reply decoded, and the rule run for each robot.
void decodeEach(benchmark::State& state)
{
    for (int n = 0; n < packetLength; ++n) RX_buffer[n] = static_cast<uint8_t>(17 * n + 5);
    for (int robot = 0; robot < robotCount; ++robot)
        RX_buffer[replyGroupLength * robot] = static_cast<uint8_t>(3 + robot);
    for (auto _ : state) {
        benchmark::DoNotOptimize(decodeGroups(packetLength, robotCount));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(decodeEach);

void steeringEach(benchmark::State& state)
{
    uint32_t n = 0;
    for (auto _ : state) {
        for (int robot = 0; robot < robotCount; ++robot) {
            robotProxValue[robot][0] = (n + robot) % 1200, robotProxValue[robot][1] = (n * 7) % 700;
            robotProxValue[robot][7] = (n * 13 + robot) % 700;
            copyGroup(robot, proximityGroup);
            steerRobot(robot);
        }
        ++n;
        benchmark::DoNotOptimize(robotRspeed);
        benchmark::DoNotOptimize(robotLspeed);
    }
}
BENCHMARK(steeringEach);

// --each --unstick: the rule with the unstick step, readings that mostly hold the robots still.
void steeringEachUnstick(benchmark::State& state)
{
    unstick = true;
    uint32_t n = 0;
    for (auto _ : state) {
        for (int robot = 0; robot < robotCount; ++robot) {
            robotProxValue[robot][0] = n % 97 == 0 ? 0 : 600, robotProxValue[robot][1] = 0;
            robotProxValue[robot][7] = 0;
            copyGroup(robot, proximityGroup);
            steerRobot(robot);
        }
        ++n;
        benchmark::DoNotOptimize(robotRspeed);
        benchmark::DoNotOptimize(robotLspeed);
    }
    unstick = false;
}
BENCHMARK(steeringEachUnstick);

// --each --unstick in a tight spot: readings that never clear the front, so the turn, the back-out and the turn
// the other way all run.
void steeringEachUnstickBoxedIn(benchmark::State& state)
{
    unstick = true;
    uint32_t n = 0;
    for (auto _ : state) {
        for (int robot = 0; robot < robotCount; ++robot) {
            robotProxValue[robot][0] = n % 97 == 0 ? 600 : 40, robotProxValue[robot][1] = 120;
            robotProxValue[robot][7] = 120;
            copyGroup(robot, proximityGroup);
            steerRobot(robot);
        }
        ++n;
        benchmark::DoNotOptimize(robotRspeed);
        benchmark::DoNotOptimize(robotLspeed);
    }
    unstick = false;
}
BENCHMARK(steeringEachUnstickBoxedIn);

// The rule eight for four robots, one step each: readings that sweep from clear to boxed in, so that driving, the
// held side and the escape all run.
void steeringEightEach(benchmark::State& state)
{
    const proxsteer_rule* rule = &eightRule;
    proxsteer_start_info info {sizeof info, robotCount, {0x0C80, 0x0C81, 0x0C82, 0x0C83}};
    rule->start(&info);
    proxsteer_step step[robotCount] {};
    proxsteer_wheels wheels[robotCount] {};
    for (int robot = 0; robot < robotCount; ++robot) {
        step[robot].size = sizeof(proxsteer_step);
        step[robot].robot = robot;
        step[robot].address = info.address[robot];
    }
    uint32_t n = 0;
    for (auto _ : state) {
        for (int robot = 0; robot < robotCount; ++robot) {
            proxsteer_step& s = step[robot];
            for (int k = 0; k < 8; ++k)
                s.readings.proximity[k] =
                    static_cast<uint16_t>(((n + 31 * static_cast<uint32_t>(robot)) * (k + 3)) % 900);
            s.last_right = wheels[robot].right, s.last_left = wheels[robot].left;
            rule->step(&s, &wheels[robot]);
            ++s.step;
        }
        ++n;
        benchmark::DoNotOptimize(wheels);
    }
}
BENCHMARK(steeringEightEach);

// --record: the rows of one exchange's record (a type 3 group and a command packet) written to a file in /tmp
// (--record takes regular files only), as the observers' writer does it; its flush every 500 ms included.
// A fixed count of exchanges keeps the file at some 20 MB.
void recordRows(benchmark::State& state)
{
    char path[] = "/tmp/proxsteer-bench-record-XXXXXX";
    if (!station::UniqueFd(mkstemp(path))) { // made for its name alone: closed at once
        state.SkipWithError("cannot make a file in /tmp");
        return;
    }
    recordPath = path;
    if (openRecord() != 0 || startRecord() != 0) {
        state.SkipWithError("cannot open the file in /tmp");
        unlink(path);
        return;
    }
    // One exchange's record as the exchange fills it: a command packet and a type 3 group.
    static ExchangeRecord record {};
    record.kind = ExchangeRecord::Kind::exchange;
    fillCommandPacket();
    std::memcpy(record.packet, TX_buffer, sizeof record.packet);
    record.sent = record.replied = true;
    record.group[0].type = proximityGroup;
    for (int n = 0; n < 8; ++n) record.group[0].field[n] = 17 * n + 5;
    for (auto _ : state) {
        record.sentAt += 600000; // ns: an exchange every 0.6 ms
        record.repliedAt = record.sentAt + 100000;
        recordExchange(record);
        recordIdle(record.repliedAt);
    }
    closeRecord();
    unlink(path);
    recordPath = nullptr;
}
BENCHMARK(recordRows)->Iterations(100000);

// A rule loaded from a file (the example braitenberg.so) for robot 0: the step with its fault handlers set around
// it. Last, as it leaves the rule loaded.
void steeringRuleFile(benchmark::State& state)
{
    ruleFile = BRAITENBERG_RULE;
    if (openRule() != 0) {
        state.SkipWithError("cannot load " BRAITENBERG_RULE);
        return;
    }
    uint32_t n = 0;
    for (auto _ : state) {
        proxValue[0] = n % 1200, proxValue[1] = (n * 7) % 700, proxValue[7] = (n * 13) % 700;
        ++n;
        copyGroup(0, proximityGroup); // as the group's arrival does
        steer();
        benchmark::DoNotOptimize(rspeed);
        benchmark::DoNotOptimize(lspeed);
    }
    ruleFile = nullptr;
    rule = &crossedRule;
}
BENCHMARK(steeringRuleFile);

} // namespace

BENCHMARK_MAIN();
