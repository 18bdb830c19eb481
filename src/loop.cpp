// SPDX-License-Identifier: MIT
#include "loop.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

#include "command.h"
#include "exchange.h"
#include "link.h"
#include "observe.h"
#include "options.h"
#include "reply.h"
#include "rule_file.h"
#include "rules.h"
#include "stop.h"
#include "watch.h"

StopState stopState;

void steer()
{
    steerRobot(0);
}

void drawColour()
{
    red = static_cast<uint32_t>(std::rand()) % colourRange;
    green = static_cast<uint32_t>(std::rand()) % colourRange;
    blue = static_cast<uint32_t>(std::rand()) % colourRange;
}

// The first stop signal asks the loop to stop. A terminal's Ctrl-C can arrive twice, from the terminal and again
// from a supervisor that forwards it: a second signal within sameStopWindow of the first is the same stop. A later
// one is a person pressing Ctrl-C again because the robots have not stopped yet: it must not end the program
// before the stop packet's attempts are over, so until then it only hurries what comes after them; once they are
// over it ends the program at once.
constexpr int64_t sameStopWindow = 500; // ms
void resetStopState()
{
    std::construct_at(&stopState);
}

// Takes one stop signal at monotonic time `now` (ms): true when it ends the program at once.
static bool takeStop(int64_t now)
{
    int64_t first = noStopYet;
    if (stopState.firstAt.compare_exchange_strong(first, now)) {
        stopState.requested = 1;
        return false;
    }
    if (now - first < sameStopWindow) return false;
    if (stopState.packetOver) return true;
    stopState.hurried = true;
    return false;
}

bool stopHurried()
{
    return stopState.hurried;
}

#ifdef _WIN32
static BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    if (takeStop(static_cast<int64_t>(GetTickCount64()))) {
        if (stopState.refused) _exit(stopNotAccepted); // the status says the robots may still be driving
        return FALSE;                                  // the default handler ends the process
    }
    // After a console close the process is ended when the handler returns: hold it until main has stopped the
    // robots and exited.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
}

int32_t installStopHandler()
{
    return SetConsoleCtrlHandler(onConsoleEvent, TRUE) ? 0 : -1;
}
#else
static void onStopSignal(int sig)
{
    const int savedErrno = errno; // the code the signal interrupted may be about to read it
    constexpr int64_t millisecondsPerSecond = 1000, nanosecondsPerMillisecond = 1000000;
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now); // async-signal-safe
    if (!takeStop(static_cast<int64_t>(now.tv_sec) * millisecondsPerSecond + now.tv_nsec / nanosecondsPerMillisecond)) {
        errno = savedErrno;
        return;
    }
    restoreTerminalNow(); // --watch: the terminal must not stay in the view's mode
    // After a stop packet that was not taken the program ends with the status that says so, not by the signal (the
    // line said before may not have reached anyone).
    if (stopState.refused) _exit(stopNotAccepted);
    // Delivered with its default action once this handler returns.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

static void onPauseSignal(int)
{
    stopState.pauseRequested = 1;
}
int32_t installStopHandler()
{
    struct sigaction pause {};
    pause.sa_handler = onPauseSignal;
    pause.sa_flags = SA_RESTART;
    sigemptyset(&pause.sa_mask);
    // Installed before --watch's ncurses, which then leaves the signal to this handler.
    if (sigaction(pauseSignal, &pause, nullptr) != 0) return -1;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESTART; // a line being written when a signal comes is not lost
    // All three blocked while the handler runs, so two handlers never race on one thread.
    sigemptyset(&action.sa_mask);
    for (int sig : stopSignals) sigaddset(&action.sa_mask, sig);
    for (int sig : stopSignals)
        if (sigaction(sig, &action, nullptr) != 0) return -1;
    // A reader that went away must not end the program: writes to it fail quietly and the loop goes on. Nor must a
    // file-size limit reached by --record (the write fails with EFBIG and is reported).
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return 0;
}
#endif

static int32_t sendStopPacket();

// Ctrl-Z: the stop packet, the terminal given back, then the program stops itself. After SIGCONT the loop goes on
// with the robots standing until the rule's next step gives them speeds. A stop packet that was not accepted is
// said, and the program does not stop itself: it goes on steering rather than leave the robots driving blind.
static void pauseRobots()
{
#ifndef _WIN32
    const int32_t status = sendStopPacket();
    stopState.pauseRequested = 0;
    if (status != 0) {
        say(Stream::err, LineKind::other, stopNotAcceptedLine);
        return;
    }
    suspendObservers();
    std::raise(SIGSTOP);
    resumeObservers();
#endif
}

// An exchange in flight always finishes; after it the loop pauses if asked to (Ctrl-Z), and ends if asked to or if
// the link is dead.
static bool loopMustEnd()
{
    if (stopState.pauseRequested && !stopState.requested && !stationLink.lost) pauseRobots();
    return stopState.requested || stationLink.lost;
}

int32_t avoidanceLoop()
{
    stopState.loopRan = true;
    TX_buffer[commandHeaderOffset] = commandHeader;
    for (int robot = 0; robot < robotCount; ++robot) {
        robots.lspeed[robot] = static_cast<int8_t>(speed(cruiseSpeed));
        robots.rspeed[robot] = static_cast<int8_t>(speed(cruiseSpeed));
    }
    i = 0;
    return resumeLoop();
}

int32_t resumeLoop()
{
    while (!loopMustEnd()) {
        i = (i + 1) % counterModulus;
        if (i == 0) drawColour();

        r = transferData(); // with --each: 0 when any robot's group brought sensor data
        noteArrivals();
        if (loopMustEnd() || r != 0) continue;

        if (settings.steerEach) {
            // A robot whose group brought nothing keeps its speeds.
            for (int robot = 0; robot < settings.addressCount; ++robot)
                if (robots.replyType[robot] > noSensorData) steerRobot(robot);
        } else {
            steer();
        }
        if (ruleEnded()) break; // main stops the robots and reports it
        r = transferData();     // the new speeds go out in this cycle; the reply is decoded like any other
        noteArrivals();
    }
    return stationLink.lost ? -1 : 0;
}

// The stop packet with its attempts (see stopPacketAttempts): 0 when the base station took it.
static int32_t sendStopPacket()
{
    for (int robot = 0; robot < robotCount; ++robot) {
        robots.rspeed[robot] = static_cast<int8_t>(speed(stopSpeed));
        robots.lspeed[robot] = static_cast<int8_t>(speed(stopSpeed));
    }
    fillCommandPacket();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(stopPacketTime);
    for (int32_t attempt = 0; attempt < stopPacketAttempts; ++attempt) {
        const int64_t most = transferTimeout,
                      left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        r = usb_send_last(TX_buffer, commandLength, static_cast<int32_t>(left < most ? left : most));
        if (r < 0) say(Stream::out, LineKind::echo, "send error!\n");
        noteExchange(r == 0, observedNow(), false, true);
        if (r == 0 || r == LIBUSB_ERROR_NO_DEVICE) break; // taken, or no base station to try again on
    }
    return r;
}

int32_t stopRobots()
{
    r = sendStopPacket();
    stopState.fate = r == 0 ? StopOutcome::accepted : StopOutcome::refused;
    stopState.refused = r != 0;
    return r;
}

StopOutcome stopOutcome()
{
    return stopState.fate;
}

void stopOver()
{
    awaitLinesWritten();
    stopState.packetOver = true;
}

// What became of the robots, for the rule's line, and the exit status that goes with it.
static const char* robotsOutcome(bool beforeRun, int32_t* status)
{
    *status = ruleCrashStatus;
    if (beforeRun) {
        *status = optionsRefused;
        return "no device was touched";
    }
    switch (stopState.fate.load()) {
    case StopOutcome::accepted: return "the robots were sent the stop packet";
    case StopOutcome::refused:
        *status = stopNotAccepted;
        return "the stop packet was not accepted: the robots may still be driving";
    case StopOutcome::none: break;
    }
    *status = stopNotAccepted;
    return "no robot could be reached to stop it";
}

void endForRule()
{
    const RuleEnd end = ruleEnd();
    const bool beforeRun = end.part == RulePart::load || end.part == RulePart::entry ||
                           end.part == RulePart::description || end.part == RulePart::import ||
                           end.part == RulePart::start;
    // The stop packet once, and never before any device was opened (nor after an unplug, which no packet passes).
    if (!beforeRun && stopState.fate.load() == StopOutcome::none && devh != nullptr && !stationLink.lost) stopRobots();
    int32_t status = 0;
    const char* outcome = robotsOutcome(beforeRun, &status);
    if (!beforeRun && stopState.fate.load() == StopOutcome::none && devh == nullptr && !stopState.loopRan) {
        outcome = "no device was touched";
        status = optionsRefused;
    }
    char line[observedLineLength];
    ruleEndLine(line, sizeof line, end, outcome);
    sayWithoutDrop(Stream::err, LineKind::other, line);
    stopOver();
    if (end.kind != RuleEndKind::fault) std::fflush(stdout); // the rule's own lines before its exit; no lock is held
    endObservers(); // closes --record (a file made for a run that never started is removed) and --watch
    _exit(status);
}

#ifdef _WIN32
int32_t startWatchdog()
{
    return 0;
}
#else
// After ruleEndWait with the program still running: the line said here, at once (the observers are the loop's,
// which is held up), and the program ends.
[[noreturn]] static void giveUp()
{
    int32_t status = 0;
    const char* outcome = robotsOutcome(false, &status);
    if (stopState.fate.load() == StopOutcome::none) {
        outcome = "the stop packet could not be sent: the robots may still be driving";
        status = stopNotAccepted;
    }
    char line[observedLineLength];
    ruleEndLine(line, sizeof line, ruleEnd(), outcome);
    for (size_t done = 0, length = std::strlen(line); done < length;) {
        const ssize_t n = write(STDERR_FILENO, line + done, length - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    _exit(status);
}

// The watchdog's look at the step gate, every watchdogPoll or when a rule end on another thread wakes it. A step is
// overdue once the gate kept its value both stepTimeLimit and as many looks (a process stopped by SIGSTOP and
// continued has not overrun a step for the time it stood).
static void watchdogMain()
{
    using Clock = std::chrono::steady_clock;
    constexpr int32_t looksForLimit = stepTimeLimit / watchdogPoll;
    uint64_t seen = stepGateNow();
    Clock::time_point seenAt = Clock::now(), endSeenAt {};
    int32_t looks = 0;
    bool endSeen = false;
    for (;;) {
        awaitRuleEvent(watchdogPoll);
        const uint64_t gate = stepGateNow();
        const Clock::time_point now = Clock::now();
        if (gate != seen) {
            seen = gate;
            seenAt = now;
            looks = 0;
        }
        ++looks;
        const bool ended = ruleEnded();
        const bool overdue = looks >= looksForLimit && now - seenAt >= std::chrono::milliseconds(stepTimeLimit);
        if ((ended || overdue) && takeStepGate(gate)) {
            takeProducer(); // the loop's thread stays in the step: the records are this thread's from now on
            if (!ended) noteRuleEnd(RuleEnd {RuleEndKind::overrun, RulePart::step, false, steppingRobot(), 0});
            endForRule();
        }
        if (!ended) continue;
        if (!endSeen) endSeenAt = now;
        endSeen = true;
        if (now - endSeenAt >= std::chrono::milliseconds(ruleEndWait)) giveUp();
    }
}

int32_t startWatchdog()
{
    // Signals are the loop's thread's business: the watchdog runs with all of them blocked.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int32_t status = 0;
    try {
        std::thread(watchdogMain).detach(); // it ends with the process
    } catch (const std::exception&) {
        status = -1;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return status;
}
#endif
