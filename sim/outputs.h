// SPDX-License-Identifier: MIT
// The simulator's output files: written under a temporary name beside the destination and renamed into place once
// complete, every write checked; the run's summary as JSON; the trace as CSV.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "simulation.h"

namespace sim {

// "SIGINT", "SIGTERM", "SIGHUP" for the stop signals the simulator passes on; "a signal" for any other.
const char* signalName(int signal);

// A file that cannot be written: what, where and why.
struct OutputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class OutputFile {
public:
    // Creates the temporary file at once, so that a destination that cannot be written is found before the run.
    // `what` names the file in messages ("the picture"). Throws OutputError.
    OutputFile(std::string path, std::string what);
    ~OutputFile(); // removes the temporary file unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return path_; }
    const std::string& temporaryPath() const { return temporary_; }
    // Appends to the temporary file; the first failure is kept and every later write is skipped.
    void write(std::string_view text);
    bool failed() const { return error_ != 0; }
    // Closes the temporary file, checking the close, and renames it into place. Throws OutputError.
    void commit();
    // Removes the temporary file; the destination stays as it was.
    void abandon();

private:
    [[noreturn]] void fail(const std::string& doing, int error) const;

    std::string path_, temporary_, what_;
    std::FILE* stream_ = nullptr;
    int error_ = 0;
    bool done_ = false;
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
