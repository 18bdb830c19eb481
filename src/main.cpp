// proxsteer: steers four robots away from obstacles through the radio base station.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "link.h"
#include "loop.h"
#include "options.h"

static const char accessHint[] = "The base station is attached but access to it was denied: install the udev rule\n"
                                 "(see \"Permissions\" in README.md) and plug the base station in again.\n";

int main(int argc, char** argv)
{
    r = parseOptions(argc, argv);
    if (r == optionsDone) return 0;
    if (r == optionsRefused) return optionsRefused;
    // Progress lines reach a pipe or the journal at once, in order with standard error.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::srand(static_cast<unsigned>(std::time(nullptr)));

    r = init_link();
    if (r < 0) return r;

    r = find_nrf_device();
    if (r < 0) {
        std::fputs("Could not find/open device\n", stderr);
        if (diagnose_open_failure() == LIBUSB_ERROR_ACCESS) std::fputs(accessHint, stderr);
        return -1;
    }

    r = claim_interface();
    if (r < 0)
        std::fprintf(stderr, "usb_claim_interface error %d\n", r);
    else
        std::puts("claimed interface");

    installStopHandler();
    r = avoidanceLoop();
    if (r < 0) {
        std::fputs("base station disconnected\n", stderr);
    } else {
        stopRobots();
        r = 0;
    }
    close_link();
    return r;
}
