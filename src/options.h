// SPDX-License-Identifier: MIT
// The command line: every option of the program, parsed once before any device is touched.
#pragma once

#include <cstdint>

#include "packet.h"
#include "rules.h"

// What parseOptions tells main to do.
constexpr int32_t optionsRun = 0;       // go on and drive the robots
constexpr int32_t optionsDone = 1;      // --help or --version was printed: exit 0
constexpr int32_t optionsRefused = 2;   // refused: one line on stderr, what was wrong and refusalHint; exit 2
constexpr int32_t recordIncomplete = 3; // exit status of a stop after a write of the --record file failed
constexpr int32_t stopNotAccepted = 4;  // exit status of a stop whose stop packet did not reach the base station

constexpr uint16_t defaultRobotAddress = 0x0C80; // plus the block index: robots 0x0C80 to 0x0C83

static_assert(robotCount == 4, "the default addresses below are four");

// The settings the command line gives, each at its default until an option sets it: Settings {} is the program run
// without options.
struct Settings {
    bool reconnect = false; // --reconnect: wait for an unplugged base station and carry on
    bool steerEach = false; // --each: each robot steered by its own sensor group
    bool unstick = false;   // --unstick: a robot stuck before an obstacle turns on the spot
    // --addresses A,B,C,D (hex, 1 to 4); default 0x0C80 + block
    uint16_t robotAddress[robotCount] = {defaultRobotAddress, defaultRobotAddress + 1, defaultRobotAddress + 2,
                                         defaultRobotAddress + 3};
    int32_t addressCount = robotCount; // how many addresses were given (robotCount by default)
    const char* recordPath = nullptr;  // --record FILE, nullptr when off
    bool watch = false;                // --watch
    const char* ruleFile = nullptr;    // --rule FILE.so or FILE.py (loaded by openRule), nullptr for a built-in rule
    const proxsteer_rule* rule = &crossedRule; // the rule the loop runs: --rule NAME's, or the one openRule loaded
    uint8_t chosenBus = 0, chosenAddress = 0;  // --device BUS:ADDR (decimal, as lsusb prints them); 0 when not given
    const char* chosenSerial = nullptr;        // --serial TEXT, nullptr when not given
    bool listDevices = false;                  // --list: print the base stations found and exit 0
};
extern Settings settings;

constexpr int maxSerialLength = 126; // characters: a string descriptor holds 2 + 2 bytes a character, at most 255
constexpr int serialTextSize = maxSerialLength + 1; // bytes for a serial number read back, with its NUL
// How every refusal of the command line ends: where the options are told.
constexpr char refusalHint[] = " (see proxsteer --help)";

// Parses argv into the settings above, starting from their defaults; see optionsRun and the others.
int32_t parseOptions(int argc, char** argv);
