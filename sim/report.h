// SPDX-License-Identifier: MIT
// What proxsteer-sim prints: the progress bar, a run's verdict (its exit status and the problems for standard error)
// and its summary, a batch's heading and its failed runs' own lines. The batch's table and its statistics are in
// run_table.h, the JSON summary and the trace in outputs.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simulation.h"

namespace sim {

// "\r[#####     ]  12.0 / 60 s simulated" on standard error.
void progressBar(double done, double total, const std::string& after = " s simulated");

// The program as messages name it: quoted, escaped and cut.
std::string programName(const SimulationOptions& options);

// The arena's name for a summary's first line: escaped, whole (the parser keeps it short).
std::string arenaName(const Arena& arena);

// The program ended by itself: it started, and neither the simulator (the time was up, a stop signal, nothing came
// for --idle-limit) nor the station (its time limit) ended the run.
bool endedByItself(const SimulationResult& result);

// Whether the stop packet (every robot's wheels at 0) went out: the packet the simulator awaited after it ended the
// run, or the last packet of a program that ended by itself.
bool stopPacketSent(const SimulationResult& result);

// What a run came to: its exit status, and what went wrong for standard error, in the order it happened.
struct Verdict {
    int status = 0;
    std::vector<std::string> problems;
};
// `idleSeconds` is --idle-limit, for the message of a program that sent nothing.
Verdict judgeRun(const SimulationOptions& options, const SimulationResult& result, double idleSeconds);

// The summary of one run on standard output: the arena and seed, the time, a row of figures per robot, the regions,
// the steering seen, how the program ended and what it wrote on standard error. `problems` are the verdict's.
void printRunSummary(const SimulationOptions& options, const SimulationResult& result,
                     const std::vector<std::string>& problems);

// A batch's heading: the arena, its seeds (`seedsText` as given), runs at a time, and the time simulated.
struct BatchFigures {
    size_t seeds = 0;
    unsigned atATime = 0;
    double simulated = 0, wall = 0; // seconds
};
void printBatchHeading(const SimulationOptions& options, const std::string& seedsText, const BatchFigures& figures);

// A failed run of a batch says why in its own words: its "proxsteer-sim: " lines, or all it wrote when it reported
// no summary (it crashed), each on standard error after "proxsteer-sim: seed N: ".
void printRunErrors(uint64_t seed, const std::string& errText, bool crashed);

// Flushes standard output: `status`, or the status of an output that failed when the summary could not be written.
int finish(int status);

} // namespace sim
