// SPDX-License-Identifier: MIT
// The controller's own work per cycle, without a device: filling the command packet, decoding a reply, the
// steering rule (the steering rows below).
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

// The steering rows: the rule's step for robot 0 alone (as without --each) or for each of the four robots by its own
// group, with new front readings before each step (as the decode writes them), the step made from them, the rule
// run and its speeds encoded. Each row is a function of its own (steeringRow<k>), its readings called directly.
struct Front {
    uint32_t ahead, frontRight, frontLeft;
};
struct SteeringRow {
    const char* name;
    int robots;                            // 1: robot 0 through steer(); robotCount: each robot through steerRobot
    bool unstick;                          // --unstick
    const char* ruleFile;                  // --rule FILE.so; nullptr: the built-in crossed rule
    Front (*front)(uint32_t n, int robot); // the readings before step n
};

// Readings that sweep from clear to near, each robot a little apart from the others.
constexpr Front sweeping(uint32_t n, int robot)
{
    const auto apart = static_cast<uint32_t>(robot);
    return {(n + apart) % 1200, (n * 7) % 700, (n * 13 + apart) % 700};
}

constexpr SteeringRow steeringRows[] = {
    {"steering", 1, false, nullptr, sweeping},
    {"steeringEach", robotCount, false, nullptr, sweeping},
    // --each --unstick: readings that mostly hold the robots still.
    {"steeringEachUnstick", robotCount, true, nullptr,
     [](uint32_t n, int) {
         return Front {n % 97 == 0 ? 0u : 600u, 0, 0};
     }},
    // --each --unstick in a tight spot: readings that never clear the front, so the turn, the back-out and the turn
    // the other way all run.
    {"steeringEachUnstickBoxedIn", robotCount, true, nullptr,
     [](uint32_t n, int) {
         return Front {n % 97 == 0 ? 600u : 40u, 120, 120};
     }},
    // A rule loaded from a file (the example braitenberg.so) for robot 0: the step with its fault handlers set
    // around it. Last, as it leaves the rule loaded.
    {"steeringRuleFile", 1, false, BRAITENBERG_RULE, sweeping},
};

template <int row>
void steeringRow(benchmark::State& state)
{
    constexpr SteeringRow r = steeringRows[row];
    if (r.ruleFile) {
        settings.ruleFile = r.ruleFile;
        if (openRule() != 0) {
            settings.ruleFile = nullptr;
            state.SkipWithError("cannot load the rule file");
            return;
        }
    }
    settings.unstick = r.unstick;
    uint32_t n = 0;
    for (auto _ : state) {
        for (int robot = 0; robot < r.robots; ++robot) {
            const Front front = r.front(n, robot);
            robots.step[robot].readings.proximity[PROXSTEER_AHEAD] = front.ahead;
            robots.step[robot].readings.proximity[PROXSTEER_FRONT_RIGHT] = front.frontRight;
            robots.step[robot].readings.proximity[PROXSTEER_FRONT_LEFT] = front.frontLeft;
            if (r.robots == 1)
                steer();
            else
                steerRobot(robot);
        }
        ++n;
        // The speeds the steps wrote, kept (a load of the whole row right after its byte stores would measure the
        // store buffer, not the step).
        benchmark::ClobberMemory();
    }
    settings.unstick = false;
    settings.ruleFile = nullptr;
    settings.rule = &crossedRule;
}

BENCHMARK(steeringRow<0>)->Name(steeringRows[0].name);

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

BENCHMARK(steeringRow<1>)->Name(steeringRows[1].name);
BENCHMARK(steeringRow<2>)->Name(steeringRows[2].name);
BENCHMARK(steeringRow<3>)->Name(steeringRows[3].name);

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
    settings.recordPath = path;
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
    for (int n = 0; n < 8; ++n) record.group[0].readings.proximity[n] = static_cast<uint16_t>(17 * n + 5);
    for (auto _ : state) {
        record.sentAt += 600000; // ns: an exchange every 0.6 ms
        record.repliedAt = record.sentAt + 100000;
        recordExchange(record);
        recordIdle(record.repliedAt);
    }
    closeRecord();
    unlink(path);
    settings.recordPath = nullptr;
}
BENCHMARK(recordRows)->Iterations(100000);

BENCHMARK(steeringRow<4>)->Name(steeringRows[4].name); // last: see its row

} // namespace

BENCHMARK_MAIN();
