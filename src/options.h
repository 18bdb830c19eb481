// SPDX-License-Identifier: MIT
// The command line: every option of the program, parsed once before any device is touched.
#pragma once

#include <cstdint>

#include "packet.h"

// What parseOptions tells main to do.
constexpr int32_t optionsRun = 0;       // go on and drive the robots
constexpr int32_t optionsDone = 1;      // --help or --version was printed: exit 0
constexpr int32_t optionsRefused = 2;   // refused: one line on stderr, what was wrong and refusalHint; exit 2
constexpr int32_t recordIncomplete = 3; // exit status of a stop after a write of the --record file failed
constexpr int32_t stopNotAccepted = 4;  // exit status of a stop whose stop packet did not reach the base station

constexpr uint16_t defaultRobotAddress = 0x0C80; // plus the block index: robots 0x0C80 to 0x0C83

extern bool reconnect;                    // --reconnect: wait for an unplugged base station and carry on
extern bool steerEach;                    // --each: each robot steered by its own sensor group
extern bool unstick;                      // --unstick: a robot stuck before an obstacle turns on the spot
extern uint16_t robotAddress[robotCount]; // --addresses A,B,C,D (hex, 1 to 4); default 0x0C80 + block
extern int32_t addressCount;              // how many addresses were given (robotCount by default)
extern const char* recordPath;            // --record FILE, nullptr when off
extern bool watch;                        // --watch
extern const char* ruleFile;              // --rule FILE.so (loaded by openRule), nullptr for a built-in rule
extern uint8_t chosenBus, chosenAddress;  // --device BUS:ADDR (decimal, as lsusb prints them); 0 when not given
extern const char* chosenSerial;          // --serial TEXT, nullptr when not given
extern bool listDevices;                  // --list: print the base stations found and exit 0
constexpr int maxSerialLength = 126;      // characters: a string descriptor holds 2 + 2 bytes a character, at most 255
constexpr int serialTextSize = maxSerialLength + 1; // bytes for a serial number read back, with its NUL
// How every refusal of the command line ends: where the options are told.
constexpr char refusalHint[] = " (see proxsteer --help)";

// Puts the settings above back to their defaults, as they are without options (and the rule back to crossed).
void resetOptions();
// Parses argv into the settings above, starting from resetOptions; see optionsRun and the others.
int32_t parseOptions(int argc, char** argv);
