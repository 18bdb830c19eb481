// SPDX-License-Identifier: MIT
// --summarize: the table of runs (run_table.h) from JSON-lines files that batches wrote elsewhere (one line per run,
// as --json writes them), read within fixed bounds and refusing files of different runs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "error.h"
#include "run_table.h"

namespace sim {

// A file that cannot be read, a line that is no run's summary, or runs that do not belong in one table: an input
// refused. The message names the file, the line and the field.
struct SummarizeError : tool::Error {
    explicit SummarizeError(const std::string& what) : tool::Error(Kind::Input, what) {}
};
// A stop signal (SIGINT, SIGTERM, SIGHUP) came while the files were read: nothing is printed, the status is 128 + N.
struct SummarizeInterrupted : std::runtime_error {
    explicit SummarizeInterrupted(int signal) : std::runtime_error("interrupted"), signal(signal) {}
    int signal;
};

// What --summarize reads at most, so that its memory stays bounded whatever the files hold (the manual page says
// these): a longer line, a line of more JSON values, or more runs in all are refused.
struct ReadLimits {
    size_t lineBytes = 16 << 20; // the longest line: a run's summary with its program's bounded output fits many times
    size_t lineValues = 100'000; // JSON values in one line (a summary of eight robots in 16 regions has about 800)
    size_t runs = 100'000;       // runs in all the files together: as many as one batch runs at most
};

struct RunSet {
    std::vector<TableRun> runs;     // in the order of their seeds
    bool hasSetting = false;        // some run reported a summary
    RunSetting setting;             // the first summary's, which every summary shares
    double simulated = 0, wall = 0; // seconds, summed over the runs
};

// Reads JSON-lines files (every line one run's summary, or a batch's line for a run that reported none), each opened
// without waiting and read only when it is a regular file. Refuses, naming file, line and field: a file that is
// not one, a line beyond the limits, a line that is not a run's (a key given twice, a field it reads missing, of
// another type or out of range, a format it does not know), a seed given twice, and runs of another setting.
// Throws SummarizeError, or SummarizeInterrupted when a stop signal came.
RunSet readRuns(const std::vector<std::string>& files, const ReadLimits& limits = {});

// --summarize: the heading, then the table of the runs in `files`, printed once every file has been read. Returns
// the number of failed runs; throws as readRuns.
int summarize(const std::vector<std::string>& files);

} // namespace sim
