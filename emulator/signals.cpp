// SPDX-License-Identifier: MIT
#include "signals.h"

#include <atomic>
#include <cerrno>

#include <pthread.h>
#include <unistd.h>

namespace station::signals {
namespace {

constexpr int stopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<pid_t> runningProgram {0};
std::atomic<int> signalsForwarded {0};
std::atomic<int> signalUnsent {0}; // a stop signal that came while no program ran yet: the run loop sends it
std::atomic<int> wakeWrite {-1};   // written by wake() and the handler to wake the run loop
int forwardingDepth = 0;           // Forwardings alive (made and ended on one thread)

void onStopSignal(int sig)
{
    const int saved = errno;
    ++signalsForwarded;
    if (const pid_t child = runningProgram.load(); child > 0) {
        kill(child, sig);
        kill(child, SIGCONT); // a stopped program (SIGSTOP) must run to take it; the grace then bounds the rest
    } else {
        signalUnsent = sig;
    }
    wake();
    errno = saved;
}

void onFileTooLarge(int) {}

} // namespace

Forwarding::Forwarding(int wakeFd) : outermost_(forwardingDepth++ == 0), wakeBefore_(wakeWrite.load())
{
    wakeWrite = wakeFd;
    if (!outermost_) return;
    signalsForwarded = 0;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int n = 0; n < 3; ++n) sigaction(stopSignals[n], &action, &previous_[n]);
}

Forwarding::~Forwarding()
{
    --forwardingDepth;
    wakeWrite = wakeBefore_;
    if (outermost_)
        for (int n = 0; n < 3; ++n) sigaction(stopSignals[n], &previous_[n], nullptr);
}

void setProgram(pid_t pid)
{
    runningProgram = pid;
}

pid_t program()
{
    return runningProgram.load();
}

int forwarded()
{
    return signalsForwarded.load();
}

int takeUnsent()
{
    return signalUnsent.exchange(0);
}

void wake()
{
    if (const int fd = wakeWrite.load(); fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(fd, &byte, 1);
    }
}

void failWritesPastTheSizeLimit()
{
    struct sigaction action {};
    action.sa_handler = onFileTooLarge;
    action.sa_flags = SA_RESTART; // as std::signal sets it
    sigemptyset(&action.sa_mask);
    sigaction(SIGXFSZ, &action, nullptr);
}

SignalsBlocked::SignalsBlocked(const sigset_t& set)
{
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

SignalsBlocked::~SignalsBlocked()
{
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

namespace {

sigset_t terminalStops()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTTOU);
    return set;
}

} // namespace

TerminalStopsHeld::TerminalStopsHeld() : SignalsBlocked(terminalStops()) {}

void resetForProgram()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGTTOU, SIGTTIN, SIGTSTP}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

} // namespace station::signals
