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
#include "simulation.h"

namespace sim {

// "SIGINT", "SIGTERM", "SIGHUP" for the stop signals the simulator passes on; "a signal" for any other.
const char* signalName(int signal);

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

// The run's summary: arena, seed, options, per robot every figure of the table, the program's end, the stop packet.
nlohmann::json runSummary(const SimulationOptions& options, const SimulationResult& result,
                          const std::string& arenaSource, int exitStatus);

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
