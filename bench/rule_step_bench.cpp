// SPDX-License-Identifier: MIT
// One step of the rule `rule_step_bench --rule FILE` loads (a shared object or a module in Python), for robot 0 as
// without --each, the way the loop runs it: new readings on all eight proximity sensors, the step made from them, the
// step under the rule's guard, its speeds clamped. One rule per process, as in the program
// (an interpreter is started once): scripts/bench runs it for braitenberg.so, braitenberg.py and its numpy twin.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "loop.h"
#include "options.h"
#include "reply.h"
#include "rules.h"

namespace {

void ruleStep(benchmark::State& state)
{
    uint32_t n = 0;
    for (auto _ : state) {
        // Readings that sweep from clear to near, each sensor a little apart from the others.
        for (uint32_t k = 0; k < 8; ++k)
            robots.step[0].readings.proximity[k] = static_cast<uint16_t>((n * (2 * k + 3) + 97 * k) % 1100);
        steer();
        ++n;
        benchmark::DoNotOptimize(robots.rspeed);
        benchmark::DoNotOptimize(robots.lspeed);
    }
    if (ruleState.crashSignal != 0) state.SkipWithError("the rule failed in a step");
}

} // namespace

int main(int argc, char** argv)
{
    // --rule FILE first, then the benchmark library's own options.
    if (argc < 3 || std::strcmp(argv[1], "--rule") != 0) {
        std::fputs("Usage: rule_step_bench --rule FILE.so|FILE.py [BENCHMARK OPTION]...\n", stderr);
        return 2;
    }
    settings.ruleFile = argv[2];
    if (openRule() != 0) return 2;
    const std::string name =
        std::string("ruleStep/") +
        (std::strrchr(settings.ruleFile, '/') ? std::strrchr(settings.ruleFile, '/') + 1 : settings.ruleFile);
    benchmark::RegisterBenchmark(name.c_str(), ruleStep);
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
