// SPDX-License-Identifier: MIT
// A program in the loop: the simulated arena behind the emulated base station.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "arena.h"
#include "station.h"
#include "world.h"

namespace sim {

// Bytes of each of the program's standard output and standard error kept for the summary and the JSON: the first
// half and the last, with a line that says how many bytes were cut between them (station::RunOptions::keepOutput).
constexpr size_t programOutputKept = 64 * 1024;

struct SimulationOptions {
    Arena arena;
    int robots = 1;                  // in the arena, split evenly between the base stations
    std::vector<uint16_t> addresses; // a station's robot k answers to addresses[k]; empty: 0x0C80 + k
    // Emulated base stations (1 to maxStations), with the serial numbers of stationSerial. With more than one, each
    // gets a program of its own: `program` with "--serial SERIAL" after its arguments, so that each opens its own
    // (last, so that a wrapper such as sh -c or env passes it on).
    int stations = 1;
    double seconds = 60; // simulated; rounded up to whole steps of stepSeconds
    uint64_t seed = 1;
    double lossRate = 0;   // share of reply groups lost on the radio (sent as type 0)
    bool realTime = false; // pace simulated time to the wall clock
    std::vector<std::string> program;
    // The program gets our standard input, output and error and, when they are a terminal, is its foreground
    // process group for the run (as proxsteer-station --terminal): Ctrl-C reaches the program alone.
    bool passTerminal = false;
    // Wall-clock time without a command packet after which the run is given up (0: never).
    std::chrono::milliseconds idleLimit {20'000};
    // The arena's reachable coverage cells, worked out once for all the runs of a batch; none: the world works them
    // out (World::useReachableCells).
    std::optional<size_t> reachableCells;
    std::function<void(double simulated)> progress; // called now and then from the emulator's thread
    std::function<void(const World&)> stepped;      // called after every step, from the emulator's thread
    // Called with every command packet that came before the end of simulated time (with one base station, each
    // moved time on by one step), before the world takes it, from the emulator's thread.
    std::function<void(const station::Packet&)> packetSeen;
    bool recordPackets = false; // keep every command packet in the result's run.packets (a test compares runs)
};

struct SimulationResult {
    World world;
    station::RunResult run;
    double wallSeconds = 0;      // from the program's first packet to the end of simulated time
    bool stopPacketSeen = false; // a command packet after the end that set every robot's wheels to 0
    uint64_t stepsAsked = 0;     // the simulated time asked for, in steps
    bool started = false;        // the program sent a command packet
    int interruptedBy = 0;       // SIGINT, SIGTERM or SIGHUP that cut the run short; 0 when none did
    bool gaveUp = false;         // nothing came for idleLimit: the program was stopped

    bool complete() const { return world.steps() >= stepsAsked; }
};

// The program clock's hook (proxsteer(1), ENVIRONMENT): each base station's program finds in PROXSTEER_CLOCK the
// path of a clock file of clockFileSize bytes, clockFileMagic and then, at clockCountOffset, the simulated time in
// ns (signed 64 bits, the machine's byte order) of the moment its station's latest reply describes; the simulator
// writes it before the reply goes out. The files lie in the emulated station's own folder (mode 0700), each of mode
// 0600, named clock-SERIAL.
constexpr const char* clockVariable = "PROXSTEER_CLOCK";
constexpr size_t clockFileSize = 16;
constexpr char clockFileMagic[] = "PXCLOCK1"; // without the terminating zero
constexpr size_t clockCountOffset = 8;
constexpr int64_t stepNanoseconds = 10'000'000;
static_assert(stepNanoseconds == stepSeconds * 1e9, "one step of simulated time");

// The serial number of base station `station` (from 0) of `stations`, as proxsteer-station --stations names them:
// EMU00001 for a lone station, else EMU00001, EMU00002, ...
std::string stationSerial(int station, int stations);

// "base stations: EMU00001 with robots 0 to 3, EMU00002 with robots 4 to 7", for a summary.
std::string describeStations(const World& world);

// What the emulated station starts: the program itself with one base station; with several, a shell that starts
// one copy per station ("--serial SERIAL" after its arguments, PROXSTEER_CLOCK set to clockFolder/clock-SERIAL), each
// in the testbed of its own that `testbeds` names (Station::testbedRoots, one per station), passes SIGINT, SIGTERM
// and SIGHUP on to them all, and exits with the first status other than 0 in the stations' order (0 when each exited
// with 0).
std::vector<std::string> stationPrograms(const std::vector<std::string>& program, int stations,
                                         const std::vector<std::string>& testbeds, const std::string& clockFolder);

// Steps for `seconds` of simulated time: a time that is not a whole number of steps is rounded up.
uint64_t stepsFor(double seconds);

// Runs the program against the simulated arena. With several base stations, time moves on by one step once
// every station has received a command packet more than there have been steps: a program that runs ahead gets
// replies of the same moment until the others catch up. A SIGINT, SIGTERM or SIGHUP during the run reaches the program
// (which stops the robots); time stops at that packet and the stop packet is awaited. A stop signal noted before
// (sim_signals.h) keeps the run from starting.
SimulationResult simulate(const SimulationOptions& options);

} // namespace sim
