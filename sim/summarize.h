// SPDX-License-Identifier: MIT
// The table of a set of runs: a row per seed and robot, then the mean, the standard deviation and the worst case of
// each figure. A batch (--seeds) prints it from its runs' summaries; --summarize prints it from JSON-lines files that
// batches wrote elsewhere (one line per run, as --json writes them), refusing files of different runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace sim {

// proxsteer-sim's exit statuses: this table, README's, --help's and the manual page's are the same.
enum Exit : int {
    exitOk = 0,           // the whole time simulated and the program exited with 0 (batch: every run did)
    exitRunFailed = 1,    // the program exited otherwise or stopped talking (batch: a run failed)
    exitRefused = 2,      // a bad option or arena, or an output that cannot be written: nothing ran
    exitNotStarted = 3,   // the program could not be started, or ended before its first command packet
    exitOutputFailed = 4, // an output could not be written after the run
    exitInternal = 125,   // the simulator itself failed (for instance the emulated base station)
    exitSignalBase = 128, // + N: interrupted by signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP), summary printed
};

// One run as the table shows it.
struct TableRun {
    uint64_t seed = 0;
    nlohmann::json result; // the run's summary (runSummary); null when it reported none
    int status = -1;       // its exit status, 128 + N for signal N; -1 when it was never started
};

// The table's result column: "ok", "did not start", "stopped talking", "interrupted", ... ("not run" for status -1).
std::string runOutcome(const TableRun& run);

// Prints on standard output the table's heading, a row per seed and robot, the mean, sd and worst of each figure, and
// "N runs, F failed"; returns F, the runs whose outcome is not "ok".
int printRunTable(const std::vector<TableRun>& runs);

// A file that cannot be read, a line that is no run's summary, or runs that do not belong in one table: an input
// refused. The message names the file, the line and the field.
struct SummarizeError : tool::Error {
    explicit SummarizeError(const std::string& what) : tool::Error(Kind::Input, what) {}
};

struct RunSet {
    std::vector<TableRun> runs;     // in the order of their seeds
    nlohmann::json reference;       // the first summary: the arena, robots, seconds, loss and program of them all
    double simulated = 0, wall = 0; // seconds, summed over the runs
};

// Reads JSON-lines files (every line one run's summary, or a batch's line for a run that reported none). Refuses,
// naming file, line and field: a line that is not one, a seed given twice, and runs of another arena, number of
// robots, seconds, radio loss or program (its name and arguments; where it lies may differ from host to host).
// Throws SummarizeError.
RunSet readRuns(const std::vector<std::string>& files);

// --summarize: the heading, then the table of the runs in `files`. Returns the number of failed runs; throws
// SummarizeError.
int summarize(const std::vector<std::string>& files);

} // namespace sim
