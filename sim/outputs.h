// SPDX-License-Identifier: MIT
// The simulator's output files (station::OutputFile: a temporary name beside the destination, renamed into place once
// complete, every write checked); the run's summary as JSON; the trace as CSV.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "input.h"
#include "output_file.h"
#include "run_table.h"
#include "sim_signals.h"
#include "simulation.h"

namespace sim {

// A file that cannot be written: what, where and why.
using OutputError = station::OutputError;

// One of the simulator's outputs: a regular file only (never through a symbolic link), written under a temporary
// name beside it and renamed into place. The temporary file is made at once, so that a destination that cannot be
// written is found before the run. `what` names the file in messages ("the picture"). Throws OutputError.
class OutputFile : public station::OutputFile {
public:
    OutputFile(const std::string& path, const std::string& what)
        : station::OutputFile(path, what + " to " + station::safeQuote(path, station::longQuoteLength))
    {}
};

// "run.png" for seed 7 becomes "run-seed7.png": a batch's file for one of its runs.
std::string perSeed(const std::string& path, uint64_t seed);

// --json - or --json /dev/stdout: the JSON goes to the standard output the command was given, and everything else
// it prints there (the summary, the table) to standard error, so that a pipe or a redirection gets the JSON alone.
bool jsonToStandardOutput(const std::string& path);
// Keeps standard output for the JSON and points the descriptor 1 at standard error. Called before anything is
// printed on stdout, which from then on is line-buffered, so that its lines and standard error's keep their order.
// Throws tool::Error of kind Output.
void takeStandardOutputForJson();
// Whether takeStandardOutputForJson kept standard output for the JSON.
bool jsonOnStandardOutput();
// Writes the JSON to the kept standard output, whole. Throws OutputError of kind Write.
void writeStandardJson(const std::string& text);

// The run's summary: arena, seed, options, per robot every figure of the table, the program's end, the stop packet,
// and the format's version (run_table.h). Each figure is rounded to what it means: whole steps for the times the
// steps add up, the micrometre for lengths, a millionth for shares, the microsecond for the wall clock.
nlohmann::json runSummary(const SimulationOptions& options, const SimulationResult& result,
                          const std::string& arenaSource, int exitStatus);
// A JSON value as one line of --json: valid UTF-8 whatever the program wrote (a byte that is not becomes U+FFFD),
// then a newline.
std::string jsonLine(const nlohmann::json& value);

// Robot k's figures in the table's order, as the world counts them (not rounded).
FigureRow figuresOf(const World& world, size_t k);
// "0x0C80": a robot's address as the program's options, the summary and the packet log show it.
std::string hexAddress(uint16_t address);

// One row per robot and simulated step: time, pose, wheel speeds commanded and actual, contacts.
class Trace {
public:
    explicit Trace(OutputFile& file);
    void step(const World& world);

private:
    OutputFile& file_;
    std::string row_;
};

} // namespace sim
