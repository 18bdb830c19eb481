// SPDX-License-Identifier: MIT
#include "loop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <time.h>
#endif

#include "command.h"
#include "exchange.h"
#include "link.h"
#include "options.h"
#include "reply.h"
#include "rules.h"
#include "watch.h"

volatile std::sig_atomic_t stopRequested = 0;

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
// one ends the program at once, without the stop packet.
constexpr int64_t sameStopWindow = 500; // ms
constexpr int64_t noStopYet = -1;
// Monotonic ms of the first stop signal. Handlers may run on libusb's threads too, even at the same time.
static std::atomic<int64_t> firstStopAt {noStopYet};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the stop handler may only touch lock-free atomics");

// Takes one stop signal at monotonic time `now` (ms): true when it ends the program at once.
static bool takeStop(int64_t now)
{
    int64_t first = noStopYet;
    if (firstStopAt.compare_exchange_strong(first, now)) {
        stopRequested = 1;
        return false;
    }
    return now - first >= sameStopWindow;
}

#ifdef _WIN32
static BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    if (takeStop(static_cast<int64_t>(GetTickCount64()))) return FALSE; // the default handler ends the process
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
    constexpr int64_t millisecondsPerSecond = 1000, nanosecondsPerMillisecond = 1000000;
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now); // async-signal-safe
    if (!takeStop(static_cast<int64_t>(now.tv_sec) * millisecondsPerSecond + now.tv_nsec / nanosecondsPerMillisecond))
        return;
    // Delivered with its default action once this handler returns.
    std::signal(sig, SIG_DFL);
    restoreTerminalNow(); // --watch: the terminal must not stay in the view's mode
    std::raise(sig);
}

int32_t installStopHandler()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESTART; // a line being written when a signal comes is not lost
    // All three blocked while the handler runs, so two handlers never race on one thread.
    sigemptyset(&action.sa_mask);
    for (int sig : stopSignals) sigaddset(&action.sa_mask, sig);
    for (int sig : stopSignals)
        if (sigaction(sig, &action, nullptr) != 0) return -1;
    // A reader that went away must not end the program: writes to it fail quietly and the loop goes on.
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}
#endif

// An exchange in flight always finishes; after it the loop ends if asked to or if the link is dead.
static bool loopMustEnd()
{
    return stopRequested || linkLost;
}

int32_t avoidanceLoop()
{
    TX_buffer[commandHeaderOffset] = commandHeader;
    for (int robot = 0; robot < robotCount; ++robot) {
        robotLspeed[robot] = static_cast<int8_t>(speed(cruiseSpeed));
        robotRspeed[robot] = static_cast<int8_t>(speed(cruiseSpeed));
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
        noteArrivals(received);
        if (loopMustEnd() || r != 0) continue;

        if (steerEach) {
            // A robot whose group brought nothing keeps its speeds.
            for (int robot = 0; robot < addressCount; ++robot)
                if (groupStatus[robot] == 0) steerRobot(robot);
        } else {
            steer();
        }
        if (ruleCrashSignal != 0) break; // main stops the robots and reports it
        r = transferData();              // the new speeds go out in this cycle; the reply is decoded like any other
        noteArrivals(received);
    }
    return linkLost ? -1 : 0;
}

int32_t stopRobots()
{
    for (int robot = 0; robot < robotCount; ++robot) {
        robotRspeed[robot] = static_cast<int8_t>(speed(stopSpeed));
        robotLspeed[robot] = static_cast<int8_t>(speed(stopSpeed));
    }
    fillCommandPacket();
    for (int32_t attempt = 0; attempt < stopPacketAttempts; ++attempt) {
        r = usb_send_last(TX_buffer, commandLength);
        if (r < 0) std::puts("send error!");
        notePacket(r == 0, false);
        if (r != LIBUSB_ERROR_PIPE) break; // only a stall, its halt now cleared, is worth another try
    }
    return r;
}
