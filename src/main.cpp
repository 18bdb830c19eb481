// SPDX-License-Identifier: MIT
// proxsteer: steers four robots away from obstacles through the radio base station.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

#include "clock.h"
#include "link.h"
#include "loop.h"
#include "observe.h"
#include "options.h"
#include "record.h"
#include "rules.h"
#include "watch.h"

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

// Ends the program with `status` once the observers have written out what is queued (at most observersDrainWait).
// A writer stuck on a blocked reader cannot be waited for, nor can the C library's exit, which flushes the streams
// the writer may hold: then the program ends with _exit, its status the same.
static int finish(int status)
{
    if (!endObservers()) _exit(status);
    // The robots are halted; a recording that lost rows must not look complete to whoever ran it.
    if (status == 0 && recordLost) status = recordIncomplete;
    return status;
}

// Ends the program here with exit status `status` (in r, as every step of main below leaves it): false.
static bool endWith(int32_t status)
{
    r = status;
    return false;
}

// Everything before any device is touched: the options, the program's clock, the rule, the --record file, the stop handler, the view and
// the observers' writer. True to go on; false with the exit status in r.
static bool prepare(int argc, char** argv)
{
    r = parseOptions(argc, argv);
    if (r == optionsDone) return endWith(0);
    if (r == optionsRefused) return false;
    // The simulator's clock file, when it names one (clock.h), before the rule can read the time.
    if (openClock() < 0) return endWith(optionsRefused);
    // The rule is loaded and started before any device is touched; its stop hook runs on every way out after that.
    if (openRule() < 0) return endWith(optionsRefused);
    std::atexit(closeRule);
    // The record file is checked before any device is touched, and truncated only once the base station is open.
    if (openRecord() < 0) return endWith(optionsRefused);
    // Before the first line: a stop or a reader gone away from then on is handled.
    installStopHandler();
    // Lines written before the observers' writer starts (the usage, a refusal) reach a pipe or the journal at once.
    // The Windows C library takes _IOLBF for full buffering: there standard output is left unbuffered instead.
#ifdef _WIN32
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
#endif

    // The view takes over the terminal before the first line, and before any device is touched.
    if (openWatch() < 0) {
        closeRecord();
        return endWith(optionsRefused);
    }
    // From here on every line, --record row and drawing is the writer's; it is ended on every way out of main.
    if (startObservers() < 0) {
        std::fputs("proxsteer: cannot start the output's writer thread\n", stderr);
        closeWatch();
        closeRecord();
        return endWith(optionsRefused);
    }
    std::atexit([] { endObservers(); });
    return true;
}

// libusb started, the base station found and opened (or --list's list printed), the --record file begun. True to
// go on; false with the exit status in r.
static bool openBaseStation()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    r = init_link();
    if (r < 0) {
        // The exit status is libusb's code (modulo 256); the line says which it was.
        sayf(Stream::err, LineKind::other,
             "proxsteer: libusb could not start (%s, %d): no USB device can be reached; check that the system's USB "
             "support is there (/dev/bus/usb on Linux)\n",
             link_error_name(r), r);
        return endWith(finish(r));
    }

    if (listDevices) return endWith(list_devices());
    r = find_nrf_device();
    if (r < 0) {
        say(Stream::err, LineKind::other, "Could not find/open device\n");
        if (diagnose_open_failure() == LIBUSB_ERROR_ACCESS) say(Stream::err, LineKind::other, accessHint);
        return endWith(finish(-1));
    }

    if (startRecording() < 0) {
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
    while (r < 0 && reconnect) {
        say(Stream::err, LineKind::other, waitingLine);
        r = reopen_link(); // after a stop while it waits, one last look: the base station may be back
        if (r < 0) {
            say(Stream::err, LineKind::other, unreachableLine);
            close_link();
            return endWith(finish(stopNotAccepted));
        }
        claimAndReport();
        r = resumeLoop(); // with the sensor and command state as the unplug left them; no cycle after a stop
    }
    return true;
}

// After the loop (its result in r): the stop packet (unless the base station is gone), the interface released, the
// observers' last lines, a rule's crash reported; the exit status in r.
static void stopAndEnd()
{
    if (r < 0) {
        say(Stream::err, LineKind::other, "base station disconnected\n");
    } else if (stopRobots() != 0) {
        say(Stream::err, LineKind::other, stopNotAcceptedLine);
        r = stopNotAccepted;
    } else {
        r = 0;
    }
    // A later signal during the stop packet asked for haste: the interface is left to the system to release.
    if (!stopHurried()) close_link();
    const bool stopAccepted = r == 0;
    r = finish(r);
    if (ruleCrashSignal != 0) r = reportRuleCrash(stopAccepted); // after the stop packet and the writer's last lines
}

int main(int argc, char** argv)
{
    if (prepare(argc, argv) && openBaseStation() && drive()) stopAndEnd();
    return r;
}
