// A program in the loop: the simulated arena behind the emulated base station.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "arena.h"
#include "station.h"
#include "world.h"

namespace sim {

struct SimulationOptions {
    Arena arena;
    int robots = 1;
    double seconds = 60;         // simulated
    uint64_t seed = 1;
    double lossRate = 0;         // share of reply groups lost on the radio (sent as type 0)
    bool realTime = false;       // pace simulated time to the wall clock
    std::vector<std::string> program;
    std::function<void(double simulated)> progress; // called now and then from the emulator's thread
};

struct SimulationResult {
    World world;
    station::RunResult run;
    double wallSeconds = 0;      // from the program's start to the end of simulated time
    bool stopPacketSeen = false; // a command packet after the end that set every robot's wheels to 0
};

SimulationResult simulate(const SimulationOptions& options);

} // namespace sim
