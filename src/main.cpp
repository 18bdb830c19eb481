// SPDX-License-Identifier: MIT
// proxsteer: steers four robots away from obstacles through the radio base station.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <cerrno>

#include <fcntl.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include "clock.h"
#include "link.h"
#include "loop.h"
#include "observe.h"
#include "options.h"
#include "outputs.h"
#include "rule_file.h"
#include "rules.h"

static const char accessHint[] = "The base station is attached but access to it was denied: install the udev rule\n"
                                 "(see PERMISSIONS in \"man proxsteer\") and plug the base station in again.\n";
static const char waitingLine[] = "base station disconnected: waiting for it to be plugged in again\n";
static const char unreachableLine[] =
    "the base station is still unplugged: the robots could not be reached to stop them and may still be driving\n";

static void claimAndReport()
{
    r = claim_interface();
    if (r < 0)
        sayf(Stream::err, LineKind::other, "usb_claim_interface error %d\n", r);
    else
        say(Stream::out, LineKind::echo, "claimed interface\n");
}

// Ends the program with `status` once the observers have written out what is queued (at most observersDrainWait
// for the lines and the view, recordDrainWait for the recording). A writer stuck on a blocked reader cannot be
// waited for, nor can the C library's exit, which flushes the streams the writer may hold: then the program ends
// with _exit, its status the same. After the rule ended the program (on another thread, meanwhile) it is that end.
static int finish(int status)
{
    if (ruleEnded()) endForRule();
    const bool ended = endObservers();
    // The robots are halted; a recording that lost rows must not look complete to whoever ran it.
    if (status == 0 && outputsIncomplete()) status = recordIncomplete;
    if (!ended) _exit(status);
    return status;
}

// Ends the program here with exit status `status` (in r, as every step of main below leaves it): false.
static bool endWith(int32_t status)
{
    r = status;
    return false;
}

#ifndef _WIN32
// A standard stream closed at the start (descriptor 0, 1 or 2 free): /dev/null takes its place, so that no file the
// program opens later (--record's) becomes it and gets its lines. False when that cannot be done.
static bool holdStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int flags = fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
#ifdef __linux__
        // The system call itself: a library that wraps open (a preloaded one) may take a descriptor of its own
        // first, the lowest free one, which is the stream's.
        const auto opened = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/null", flags));
#else
        const int opened = open("/dev/null", flags);
#endif
        if (opened != fd) return false; // the lowest free descriptor is this one
    }
    return true;
}
#endif

// The rule is loaded, checked and started (its start hook) before any device is touched and only when it is to
// run: not for --list, nor after a refusal of the command line or of the --record file. Its stop hook runs on every
// way out after that (closeRule in main).
static bool startRule()
{
    if (settings.listDevices) return true;
    if (openRule() < 0) {
        closeOutputs();
        return false;
    }
    if (settings.ruleFile && startWatchdog() < 0) {
        std::fputs("proxsteer: cannot start the rule's watchdog thread\n", stderr);
        closeOutputs();
        return false;
    }
    return true;
}

// Everything before any device is touched: the options, the program's clock, the outputs' checks (the --record file,
// --watch's terminal), the rule, the stop handler, the view and the observers' writers. True to go on; false with the
// exit status in r.
static bool prepare(int argc, char** argv)
{
    r = parseOptions(argc, argv);
    if (r == optionsDone) return endWith(0);
    if (r == optionsRefused) return false;
    // The simulator's clock file, when it names one (clock.h), before the rule can read the time.
    if (openClock() < 0) return endWith(optionsRefused);
    // The outputs are checked before any device is touched (the record file is truncated only once the base station
    // is open), after every refusal of the command line: --watch without a terminal too.
    if (checkOutputs() < 0) return endWith(optionsRefused);
        // Lines written before the observers' writer starts (a refusal, the rule's own) reach a pipe or the journal at
        // once. The Windows C library takes _IOLBF for full buffering: there standard output is left unbuffered instead.
#ifdef _WIN32
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
#endif
    // Before the stop handler: Ctrl-C ends a start hook that never returns, as any program (no device is open).
    if (!startRule()) return endWith(optionsRefused);
    // Before the first line of the run: a stop or a reader gone away from then on is handled.
    installStopHandler();

    // The view takes over the terminal before the first line, and before any device is touched.
    if (openOutputs() < 0) return endWith(optionsRefused);
    // From here on every line, --record row and drawing is the writers'; they are ended on every way out of main.
    if (startObservers() < 0) {
        std::fputs("proxsteer: cannot start the output's writer thread\n", stderr);
        closeOutputs();
        return endWith(optionsRefused);
    }
    return true;
}

// libusb started, the base station found and opened (or --list's list printed), the --record file begun. True to
// go on; false with the exit status in r.
static bool openBaseStation()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    if (ruleEnded()) endForRule(); // a thread of the rule's ended it: no device is touched
    r = init_link();
    if (r < 0) {
        // The exit status is libusb's code (modulo 256); the line says which it was.
        sayf(Stream::err, LineKind::other,
             "proxsteer: libusb could not start (%s, %d): no USB device can be reached; check that the system's USB "
             "support is there (/dev/bus/usb on Linux)\n",
             link_error_name(r), r);
        return endWith(finish(r));
    }

    if (settings.listDevices) return endWith(finish(list_devices()));
    r = find_nrf_device();
    if (r < 0) {
        say(Stream::err, LineKind::other, "Could not find/open device\n");
        if (diagnose_open_failure() == LIBUSB_ERROR_ACCESS) say(Stream::err, LineKind::other, accessHint);
        return endWith(finish(-1));
    }

    if (startOutputs() < 0) {
        close_link();
        return endWith(finish(optionsRefused));
    }
    return true;
}

// The loop, and with --reconnect the waits for an unplugged base station after it. True with the loop's last
// result in r (0 after a stop, negative when unplugged); false with the exit status in r when a wait ended with the
// base station still away.
static bool drive()
{
    claimAndReport();
    r = avoidanceLoop();
    while (r < 0 && settings.reconnect && !ruleEnded()) {
        say(Stream::err, LineKind::other, waitingLine);
        r = reopen_link(); // after a stop while it waits, one last look: the base station may be back
        if (r < 0) {
            sayWithoutDrop(Stream::err, LineKind::other, unreachableLine);
            close_link();
            return endWith(finish(stopNotAccepted));
        }
        claimAndReport();
        r = resumeLoop(); // with the sensor and command state as the unplug left them; no cycle after a stop
    }
    return true;
}

// After the loop (its result in r): the stop packet (unless the base station is gone), its outcome said and written
// before a later signal may end the program, the interface released, the observers' last lines; the exit status in
// r. After the rule ended the program: endForRule.
static void stopAndEnd()
{
    if (ruleEnded()) endForRule();
    if (r < 0) {
        say(Stream::err, LineKind::other, "base station disconnected\n");
    } else if (stopRobots() != 0) {
        sayWithoutDrop(Stream::err, LineKind::other, stopNotAcceptedLine);
        r = stopNotAccepted;
    } else {
        r = 0;
    }
    stopOver();
    // A later signal during the stop packet asked for haste: the interface is left to the system to release.
    if (!stopHurried()) close_link();
    r = finish(r);
}

int main(int argc, char** argv)
{
#ifndef _WIN32
    if (!holdStandardStreams()) return optionsRefused;
#endif
    if (prepare(argc, argv) && openBaseStation() && drive()) stopAndEnd();
    closeRule();                   // the stop hook, after the stop packet; a crash there ends the program (endForRule)
    if (ruleEnded()) endForRule(); // a thread of the rule's ended it meanwhile
    return r;
}
