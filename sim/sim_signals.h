// SPDX-License-Identifier: MIT
// The simulator's signals, all in one place. A stop signal (SIGINT, SIGTERM, SIGHUP) before or between runs is only
// noted, so that no run starts after it and no file is left half-written; during a run it is noted and then passed
// on by the emulated station to the program, which stops the robots; a batch passes it on once to its runs, which
// start with the default actions. SIGXFSZ becomes a failed write, reported as such.
#pragma once

#include <csignal>

#include "signals.h"

namespace sim {

// SIGINT, SIGTERM and SIGHUP: the signals that stop a run, and that the emulated station passes on to its program.
inline constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// "SIGINT", "SIGTERM", "SIGHUP" for the stop signals; "a signal" for any other.
const char* signalName(int signal);

// For main, before anything else: a stop signal is noted, SIGXFSZ handled (a write past a file-size limit then fails
// with EFBIG instead of ending the run; a handler rather than SIG_IGN, which the program would inherit).
void handleSignals();

// Records a stop signal (async-signal-safe); a run then does not start.
void noteStopSignal(int signal);
// The stop signal recorded, 0 when none came.
int stopSignalReceived();

// The stop signals as a set: the actions a batch's run starts with set to their defaults, or the signals blocked.
sigset_t stopSignalSet();

// Blocks the stop signals for its life: while the station and the chain are set up, so none falls between them.
class BlockStopSignals : public station::signals::SignalsBlocked {
public:
    BlockStopSignals();
};

// For the life of a run: a stop signal is noted, then handled by the handler that was there before (the station's,
// which passes it on to the program).
class StopSignalChain {
public:
    StopSignalChain();
    ~StopSignalChain();
    StopSignalChain(const StopSignalChain&) = delete;
    StopSignalChain& operator=(const StopSignalChain&) = delete;
};

} // namespace sim
