// SPDX-License-Identifier: MIT
// The station's signals in one place: the stop signals (SIGINT, SIGTERM, SIGHUP) a Station passes on to its program,
// SIGXFSZ turned into a failed write, SIGTTOU held off while the terminal changes hands, and the dispositions the
// program starts with. The program has a process group of its own, so that a terminal's Ctrl-C reaches it only
// through the station, once.
#pragma once

#include <csignal>

#include <sys/types.h>

namespace station::signals {

// While one lives, SIGINT, SIGTERM and SIGHUP are passed on to the running program (see setProgram), each once and
// followed by SIGCONT, and each wakes the run loop through `wakeFd` (a non-blocking pipe's write end; -1: none). A
// signal that comes while no program runs is kept until the run loop sends it to the program it starts next
// (takeUnsent): none is ever dropped. They nest: the outermost installs the handlers (a tool's main makes one first
// thing, so that no stop signal is lost while it starts up or ends), an inner one only sets the wake-up while it
// lives. The handlers before the outermost come back when it goes. Made and ended on one thread.
class Forwarding {
public:
    explicit Forwarding(int wakeFd = -1);
    ~Forwarding();
    Forwarding(const Forwarding&) = delete;
    Forwarding& operator=(const Forwarding&) = delete;

private:
    bool outermost_ = false;
    int wakeBefore_ = -1;
    struct sigaction previous_[3] {};
};

// The program the stop signals go to (0: none runs).
void setProgram(pid_t pid);
pid_t program();
// Stop signals taken since the outermost Forwarding was made.
int forwarded();
// The stop signal taken while no program ran (0: none), forgotten once read: the run loop sends it to its program.
int takeUnsent();
// Wakes the run loop (a stop request); async-signal-safe, a no-op without a Forwarding.
void wake();

// Makes a write past the file-size limit fail with EFBIG instead of ending the tool. A handler that does nothing,
// unlike SIG_IGN, is reset on exec: the program keeps the default.
void failWritesPastTheSizeLimit();

// Blocks `set` on the calling thread while it lives, then puts the mask before back. Async-signal-safe.
class SignalsBlocked {
public:
    explicit SignalsBlocked(const sigset_t& set);
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_ {};
};

// Blocks SIGTTOU on the calling thread while it lives: a process outside the terminal's foreground group that
// changes the terminal (tcsetpgrp, tcsetattr) gets SIGTTOU otherwise. Async-signal-safe (a forked child uses it).
class TerminalStopsHeld : public SignalsBlocked {
public:
    TerminalStopsHeld();
};

// In the program's child, between fork and exec (async-signal-safe): what a shell gives a program, the default
// disposition of every signal the station handles or ignores (SIGPIPE too), and nothing blocked.
void resetForProgram();

} // namespace station::signals
