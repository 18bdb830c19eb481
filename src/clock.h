// SPDX-License-Identifier: MIT
// The program's two clocks, both in nanoseconds.
//
// The machine's clock (machineNs): monotonic, the machine's own. What is measured on the machine stays on it: the
// transfers' time-outs, the stop packet's attempts, how long a step of the rule takes.
//
// The program clock (programNs, programMs): the time of the robots' world, which the rule's group ages and the times
// --record writes are in. On the robots it is the machine's clock, counted from the program's start. When the
// simulator runs the program it is the simulated time instead, through one of two hooks:
// - the clock file: the environment variable PROXSTEER_CLOCK names a file of clockFileSize bytes, clockFileMagic
//   and then the simulated time in ns (a signed 64-bit count in the machine's byte order, at offset
//   clockCountOffset), which the simulator advances with every step; the program maps it and reads the count.
//   The file must be a regular file owned by the user who runs the program and writable by nobody else, or the
//   program refuses to start;
// - setProgramClock, for a simulator that steps the controller in its own process: the program clock is then
//   whatever it set last.
// The program clock never goes back: a count below the last one read reads as the last one.
#pragma once

#include <cstdint>

constexpr const char* clockVariable = "PROXSTEER_CLOCK"; // names the clock file
constexpr int32_t clockFileSize = 16;                    // bytes
constexpr char clockFileMagic[] = "PXCLOCK1";            // the first 8 bytes (without the terminating zero)
constexpr int32_t clockCountOffset = 8;                  // bytes: where the count (ns) is, 8-aligned
constexpr int64_t nanosecondsPerMillisecond = 1000000;

// Monotonic, ns since an arbitrary moment.
int64_t machineNs();
// The program clock, ns: since the program started on the machine's clock; the simulated time under a hook.
int64_t programNs();
// The program clock in ms (programNs rounded down).
int64_t programMs();

// Takes the clock file that PROXSTEER_CLOCK names, when it is set and not empty; before any device is touched.
// 0 to go on (also with no hook: the machine's clock); -1 after one line on stderr naming the file and what is wrong
// with it (exit status 2).
int32_t openClock();
// From now on the program clock reads `ns` (until the next call): for a simulator that runs the controller in its
// own process and sets the time at every step.
void setProgramClock(int64_t ns);
// Back to the machine's clock, the clock file let go; for a test (as a fresh process has it).
void resetClock();
