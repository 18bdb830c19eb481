// SPDX-License-Identifier: MIT
// proxsteer-sim's command line: the options, read into a plain Config, and the refusals that need no file. The run,
// the batch and the report read the Config alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "simulation.h"

namespace sim {

struct Config {
    std::string arena;     // --arena as given: a built-in arena's name or a file
    SimulationOptions sim; // what one run needs; its arena and program are filled in before the run
    std::string picture, json, trace;
    std::string replay;                 // --replay: the page that plays the run; empty: none
    std::string seeds;                  // --seeds as given, for the batch's heading
    std::vector<uint64_t> seedList;     // the seeds to run, in the order given; empty: one run
    std::string addresses;              // --addresses as given, empty when not
    bool pictureGiven = false;          // --picture named a file (a batch writes pictures only then)
    double idleSeconds = 20;            // --idle-limit
    unsigned jobs = 1;                  // --jobs: runs at a time
    bool batchChild = false;            // one run of a batch: reports progress and its summary on stdout for the parent
    size_t reachableCells = 0;          // --batch-reachable: the arena's, as the batch worked them out
    std::vector<std::string> program;   // after --, as given; empty: proxsteer beside this command
    bool summarizing = false;           // --summarize FILE...: nothing runs
    std::vector<std::string> summarize; // its files
};

// Reads the command line. Returns nothing after --help or --version (printed); throws tool::Error of kind Usage,
// its message the whole line after "proxsteer-sim: ", ending with the pointer to --help (tool::usageError).
std::optional<Config> parseCommandLine(int argc, char** argv);

// "1-100", "1,5,9", "1-10,20": the seeds in the order given, each once. Throws tool::Error of kind Usage.
std::vector<uint64_t> parseSeeds(const std::string& text);

} // namespace sim
