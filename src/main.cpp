// SPDX-License-Identifier: MIT
// proxsteer: steers four robots away from obstacles through the radio base station.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "link.h"
#include "loop.h"
#include "options.h"
#include "record.h"
#include "rules.h"
#include "watch.h"

static const char accessHint[] = "The base station is attached but access to it was denied: install the udev rule\n"
                                 "(see PERMISSIONS in \"man proxsteer\") and plug the base station in again.\n";
static const char waitingLine[] = "base station disconnected: waiting for it to be plugged in again\n";

static void claimAndReport()
{
    r = claim_interface();
    if (r < 0)
        std::fprintf(stderr, "usb_claim_interface error %d\n", r);
    else
        std::puts("claimed interface");
}

int main(int argc, char** argv)
{
    r = parseOptions(argc, argv);
    if (r == optionsDone) return 0;
    if (r == optionsRefused) return optionsRefused;
    // The rule is loaded and started before any device is touched; its stop hook runs on every way out after that.
    if (openRule() < 0) return optionsRefused;
    std::atexit(closeRule);
    // The record file is opened before any device is touched; it is closed on every way out of main.
    if (openRecord() < 0) return optionsRefused;
    std::atexit(closeRecord);
    // Before the first line: a stop or a reader gone away from then on is handled.
    installStopHandler();
    // Progress lines reach a pipe or the journal at once, in order with standard error. The Windows C library
    // takes _IOLBF for full buffering: there standard output is left unbuffered instead.
#ifdef _WIN32
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
#endif

    // The view takes over the terminal before the first line, and before any device is touched.
    if (openWatch() < 0) return optionsRefused;
    std::atexit(closeWatch);

    std::srand(static_cast<unsigned>(std::time(nullptr)));

    r = init_link();
    if (r < 0) {
        // The exit status is libusb's code (modulo 256); the line says which it was.
        std::fprintf(stderr,
                     "proxsteer: libusb could not start (%s, %d): no USB device can be reached; check that the "
                     "system's USB support is there (/dev/bus/usb on Linux)\n",
                     link_error_name(r), r);
        return r;
    }

    r = find_nrf_device();
    if (r < 0) {
        std::fputs("Could not find/open device\n", stderr);
        if (diagnose_open_failure() == LIBUSB_ERROR_ACCESS) std::fputs(accessHint, stderr);
        return -1;
    }

    claimAndReport();

    r = avoidanceLoop();
    while (r < 0 && reconnect) {
        std::fputs(waitingLine, stderr);
        r = reopen_link();
        if (r < 0) {
            close_link(); // stopped while waiting: no robot can be reached to halt
            closeRecord();
            return recordLost ? recordIncomplete : 0;
        }
        claimAndReport();
        r = resumeLoop(); // with the sensor and command state as the unplug left them
    }
    if (r < 0) {
        std::fputs("base station disconnected\n", stderr);
    } else {
        stopRobots();
        r = 0;
    }
    close_link();
    // The robots are halted either way; a recording that lost rows must not look complete to whoever ran it.
    closeRecord();
    if (r == 0 && recordLost) r = recordIncomplete;
    if (ruleCrashSignal != 0) r = reportRuleCrash(r >= 0); // after the stop packet
    return r;
}
