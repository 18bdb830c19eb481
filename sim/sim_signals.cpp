// SPDX-License-Identifier: MIT
#include "sim_signals.h"

#include <atomic>
#include <cstddef>
#include <iterator>

#include <pthread.h>

namespace sim {
namespace {

// Keeps the latest stop signal in one atomic that the handlers write and the run polls.
// handleSignals installs handlers that only note it; a StopSignalChain saves the handlers then in
// place, calls them after noting, and restores them at its end. The saved handlers share one
// array, so only one chain may exist at a time.
constexpr size_t stopSignalCount = std::size(stopSignals);
std::atomic<int> stopSignal {0};
struct sigaction chainedHandlers[stopSignalCount]; // the handlers a StopSignalChain put itself in front of

void onStopSignalNoted(int signal)
{
    stopSignal = signal;
}

// Notes the signal, then lets the handler before it (the station's) pass it on to the program.
void onStopSignalChained(int signal)
{
    stopSignal = signal;
    for (size_t n = 0; n < stopSignalCount; ++n) {
        if (stopSignals[n] != signal) continue;
        const struct sigaction& h = chainedHandlers[n];
        // The flag tells which handler member is valid; the chained one gets null details and must
        // not read them.
        if (h.sa_flags & SA_SIGINFO) {
            if (h.sa_sigaction) h.sa_sigaction(signal, nullptr, nullptr);
        } else if (h.sa_handler != SIG_DFL && h.sa_handler != SIG_IGN) {
            h.sa_handler(signal);
        }
    }
}

void onFileTooLarge(int) {}

} // namespace

const char* signalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

void handleSignals()
{
    struct sigaction action {};
    action.sa_handler = onStopSignalNoted;
    sigemptyset(&action.sa_mask);
    for (int s : stopSignals) sigaction(s, &action, nullptr);
    action.sa_handler = onFileTooLarge;
    sigaction(SIGXFSZ, &action, nullptr);
}

void noteStopSignal(int signal)
{
    stopSignal = signal;
}

int stopSignalReceived()
{
    return stopSignal.load();
}

sigset_t stopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : stopSignals) sigaddset(&set, s);
    return set;
}

BlockStopSignals::BlockStopSignals() : SignalsBlocked(stopSignalSet()) {}

StopSignalChain::StopSignalChain()
{
    struct sigaction action {};
    action.sa_handler = onStopSignalChained;
    action.sa_mask = stopSignalSet();
    // Needs the stop signals blocked: one arriving before the old handler is stored would not be
    // passed on.
    for (size_t n = 0; n < stopSignalCount; ++n) sigaction(stopSignals[n], &action, &chainedHandlers[n]);
}

StopSignalChain::~StopSignalChain()
{
    // In simulate the chain is declared after the station, so this runs while the station still
    // exists.
    for (size_t n = 0; n < stopSignalCount; ++n) sigaction(stopSignals[n], &chainedHandlers[n], nullptr);
}

} // namespace sim
