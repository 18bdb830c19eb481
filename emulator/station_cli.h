// SPDX-License-Identifier: MIT
// proxsteer-station's command line: its options, their checks and its refusals, read into the settings of one run.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station.h"

namespace station::cli {

constexpr double maxSeconds = 31'536'000;          // --seconds: a year
constexpr uint64_t maxPackets = 1'000'000'000'000; // --packets: 15 years at 2,000 packets a second

struct Settings {
    std::optional<std::string> script; // --script FILE (given as "" it is a file that cannot be opened)
    std::string log = "packets.log";   // --log ("-": standard error)
    DeviceSetup device;                // --absent, --busy, --deny-access, --serial, --stations, --no-pin
    uint64_t packets = 0;              // --packets: the stop signal after this many command packets (0: none)
    double seconds = 0;                // --seconds: the stop signal after this long (0: none)
    int stopSignal = SIGTERM;          // --signal
    bool terminal = false;             // --terminal
    std::vector<std::string> program;  // after --; the proxsteer beside this command when none is given
};

// Reads the command line. Returns none when it asked for --help or --version, which have been answered on standard
// output. Throws tool::Error (Usage) with the refusal, one line naming the option and its value quoted and ending
// with the pointer to --help (tool::usageError); checked before anything is read or written, and before the
// terminal is handed over.
std::optional<Settings> parse(int argc, char** argv);

} // namespace station::cli
