// SPDX-License-Identifier: MIT
// The avoidance loop: exchanges, and a step of the steering rule (rules.h) after each reply with sensor data.
#pragma once

#include <csignal>
#include <cstdint>

#include "command.h"

#include "rules.h"
#include "stop.h"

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

// A rule from a file whose step has not returned after stepTimeLimit: the watchdog, a thread of its own that looks
// every watchdogPoll, takes the link over (the loop's thread is in the rule's code, not in the USB library, and
// never reaches it again), sends the stop packet and ends the program (endForRule). A rule end on a thread of the
// rule's own is the loop's to stop for; when the program has not ended ruleEndWait after it (the loop's thread held
// up on something that thread left behind), the watchdog ends it with one line, its stop unconfirmed.
constexpr int32_t stepTimeLimit = 500; // ms
constexpr int32_t watchdogPoll = 20;   // ms: a step is taken over 500 to 520 ms after it began
constexpr int32_t ruleEndWait = 12000; // ms: the whole stop path (about 6.05 s) and the writers' drains, with room

// One step of the rule (rules.h's steerRobot) for robot 0, whose speeds every block carries without --each.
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
// Sets the start-up command state and runs cycles until a stop is requested (0) or the base station is gone (-1).
int32_t avoidanceLoop();
// Runs cycles on the state as it stands, after the base station came back: results as avoidanceLoop.
int32_t resumeLoop();
// One last command packet with both wheels of every robot at speed 0, never cut short by a signal; tried again
// after any failure but an unplugged base station (see stopPacketAttempts): 0 when the base station took it, else
// the last attempt's negative status. A later signal still only hurries what follows until stopOver.
int32_t stopRobots();
// After the stop's outcome line has been handed to the observers: waits until it is written (at most
// observersDrainWait: a blocked reader leaves the status alone to tell it), and from then on a later stop signal
// ends the program at once.
void stopOver();
// The stop packet's fate so far (stop.h).
StopOutcome stopOutcome();
// Starts the watchdog (only with a rule from a file, once its guard is installed): 0, or -1.
int32_t startWatchdog();
// Ends the program after the rule ended it (rule_file.h's ruleEnd), from the thread that owns the link (the loop's,
// or the watchdog's once it took it): before any device one line and exit status 2 (optionsRefused); else the stop
// packet unless it went out already, one line naming the rule and what became of the robots, the observers' last
// lines, and exit status 5 (ruleCrashStatus) when the stop packet was taken, else 4 (stopNotAccepted).
[[noreturn]] void endForRule();
