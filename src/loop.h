// SPDX-License-Identifier: MIT
// The avoidance loop: exchanges, and a step of the steering rule (rules.h) after each reply with sensor data.
#pragma once

#include <csignal>
#include <cstdint>

#include "command.h"

#include "rules.h"

// In the wheel-speed units of the command packet.
constexpr int32_t stopSpeed = 0; // both wheels of every robot when the program stops
// The stop packet is tried at most stopPacketAttempts times (after a stall its halt is cleared first), all of them
// within stopPacketTime: each attempt's time-out is what is left of it, at most the link's transfer time-out.
constexpr int32_t stopPacketAttempts = 3;
constexpr int32_t stopPacketTime = 6000; // ms, from the first attempt's start
constexpr uint32_t colourRange = 100;    // each drawn colour value is rand() % 100

#ifndef _WIN32
// Each of them halts the robots: Ctrl-C, systemctl stop or kill, a closed terminal or a dropped SSH session.
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Ctrl-Z: the robots are halted and the terminal restored before the program stops itself (SIGSTOP); after SIGCONT
// the loop goes on.
constexpr int pauseSignal = SIGTSTP;
#endif

// Said when no attempt of a stop packet went through.
constexpr char stopNotAcceptedLine[] = "the stop packet was not accepted: the robots may still be driving\n";

// One step of the rule for robot `robot`: its sensor state in robotStep, the speeds the rule gives clamped to the
// wire's range and encoded into its row.
void steerRobot(int robot);
// The same for robot 0, whose speeds every block carries without --each.
void steer();
// A new colour for robot block 0, drawn red, then green, then blue.
void drawColour();
// Makes the pause signal ask the loop to pause, and the first stop signal (SIGINT, SIGTERM, SIGHUP; on Windows a
// console Ctrl-C, Ctrl-Break or close) ask the
// loop to stop; the same stop delivered twice is taken once. A later signal never cuts the stop packet short: until
// stopRobots has returned it only sets stopHurried, after that it ends the program at once. SIGPIPE is ignored.
int32_t installStopHandler();
// A later stop signal came while the stop packet was pending: what follows it (releasing the interface) is skipped.
bool stopHurried();
// Forgets the stop signals taken so far (the first one's time, the stop packet being over, a hurry), as a fresh
// process has none; for a test that runs several loops in one process.
void resetStopState();
// Sets the start-up command state and runs cycles until a stop is requested (0) or the base station is gone (-1).
int32_t avoidanceLoop();
// Runs cycles on the state as it stands, after the base station came back: results as avoidanceLoop.
int32_t resumeLoop();
// One last command packet with both wheels of every robot at speed 0, never cut short by a signal; tried again
// after any failure but an unplugged base station (see stopPacketAttempts): 0 when the base station took it, else
// the last attempt's negative status.
int32_t stopRobots();
