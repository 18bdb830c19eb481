// proxsteer-sim: runs proxsteer (or another program) with simulated robots in a simulated arena behind the
// emulated base station, then prints a summary per robot and draws the run.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <unistd.h>

#include "picture.h"
#include "simulation.h"

namespace {

std::string joinNames()
{
    std::string all;
    for (const std::string& n : sim::builtinArenaNames()) all += (all.empty() ? "" : ", ") + n;
    return all;
}

void progressBar(double simulated, double total)
{
    constexpr int width = 40;
    const int filled = static_cast<int>(width * simulated / total);
    std::fprintf(stderr, "\r[%.*s%*s] %5.1f / %.0f s simulated", filled, "########################################",
                 width - filled, "", simulated, total);
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Runs proxsteer (the one built beside this command, or the program given after --) with simulated "
                 "robots in a simulated arena, prints a summary per robot and draws the run as a PNG.",
                 "proxsteer-sim"};
    std::string arenaName = sim::builtinArenaNames().front(), picture = "proxsteer-sim.png";
    sim::SimulationOptions options;
    std::vector<std::string> program;
    app.add_option("-a,--arena", arenaName, "A built-in arena (" + joinNames() + ") or an arena file (JSON)")
        ->capture_default_str();
    app.add_option("-r,--robots", options.robots, "Robots in the arena, at addresses 0x0C80 on")
        ->check(CLI::Range(1, sim::maxRobots))->capture_default_str();
    app.add_option("-t,--seconds", options.seconds, "Simulated time")->check(CLI::Range(0.1, 86400.0))
        ->capture_default_str();
    app.add_option("-s,--seed", options.seed, "Seed of the sensor and motor noise")->capture_default_str();
    app.add_option("--loss", options.lossRate, "Share of reply groups lost on the radio")
        ->check(CLI::Range(0.0, 1.0))->capture_default_str();
    app.add_option("-o,--picture", picture, "Where the PNG goes")->capture_default_str();
    app.add_flag("--real-time", options.realTime, "Pace simulated time to the wall clock");
    app.add_option("program", program, "The controller to run and its arguments, after --");
    app.footer("Time is lockstep: every command packet advances the arena by 10 ms, so a run is the same for the "
               "same seed on any machine.");
    CLI11_PARSE(app, argc, argv);

    std::string error;
    try {
        options.arena = sim::loadArena(arenaName);
    } catch (const sim::ArenaError& e) {
        std::cerr << "proxsteer-sim: " << e.what() << "\n";
        return 2;
    }
    options.program = program.empty() ? std::vector<std::string>{station::programBeside("proxsteer")} : program;
    const bool terminal = isatty(2);
    if (terminal) options.progress = [&](double t) { progressBar(t, options.seconds); };

    try {
        const sim::SimulationResult result = sim::simulate(options);
        if (terminal) {
            progressBar(result.world.time(), options.seconds);
            std::fputs("\n", stderr);
        }
        const double simulated = result.world.time();
        std::printf("arena '%s', %d robot%s, seed %llu, radio loss %g\n", options.arena.name.c_str(), options.robots,
                    options.robots == 1 ? "" : "s", static_cast<unsigned long long>(options.seed), options.lossRate);
        std::printf("%.1f s simulated in %.1f s of wall-clock time: %.1f times real time\n\n", simulated,
                    result.wallSeconds, result.wallSeconds > 0 ? simulated / result.wallSeconds : 0.0);
        std::printf("robot  address  travelled  contacts (obstacles, robots)  least clearance  stalled\n");
        for (size_t k = 0; k < result.world.robots().size(); ++k) {
            const sim::Robot& r = result.world.robots()[k];
            std::printf("%5zu  0x%04X   %7.2f m  %12d, %d %16.1f mm  %6.1f s\n", k,
                        sim::firstRobotAddress + unsigned(k), r.distance, r.obstacleContacts, r.robotContacts,
                        r.leastClearance * 1000, r.stalledSeconds);
        }
        if (options.robots > 1)
            std::printf("(all robots get the speeds computed from robot 0's sensors)\n");
        std::printf("\nprogram: %s; stop packet (wheels at 0): %s\n", result.run.describeEnd().c_str(),
                    result.stopPacketSeen ? "received" : "NOT received");
        if (!result.run.err.empty()) std::printf("its standard error:\n%s", result.run.err.c_str());
        if (!sim::writePicture(result, options, picture, error)) {
            std::cerr << "proxsteer-sim: cannot write " << picture << ": " << error << "\n";
            return 1;
        }
        std::printf("picture: %s\n", picture.c_str());
        if (simulated + 1e-9 < options.seconds) {
            std::cerr << "proxsteer-sim: the program stopped talking after " << simulated << " s\n";
            return 1;
        }
        return result.run.exited && result.run.status == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "proxsteer-sim: " << e.what() << "\n";
        return 1;
    }
}
