// proxsteer: steers four robots away from obstacles through the radio base station.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "link.h"
#include "loop.h"

static const char usageText[] =
    "Usage: proxsteer [--help] [--version]\n"
    "\n"
    "Drives four robots (addresses 0x0C80 to 0x0C83) through the radio base station\n"
    "(USB 1915:0101): they cruise and turn away from obstacles seen by their front\n"
    "proximity sensors. Runs until stopped with Ctrl-C or SIGTERM, which halts the\n"
    "robots before the program ends; a second signal ends it at once.\n"
    "\n"
    "Exit status: 0 after a stop; 255 when the base station cannot be opened or was\n"
    "unplugged; the libusb error code (as an unsigned byte) when libusb cannot start.\n";

static const char accessHint[] =
    "The base station is attached but access to it was denied: install the udev rule\n"
    "(see \"Permissions\" in README.md) and plug the base station in again.\n";

int main(int argc, char** argv)
{
    for (int n = 1; n < argc; ++n) {
        if (std::strcmp(argv[n], "--help") == 0 || std::strcmp(argv[n], "-h") == 0) {
            std::fputs(usageText, stdout);
            return 0;
        }
        if (std::strcmp(argv[n], "--version") == 0) {
            std::puts("proxsteer " PROXSTEER_VERSION);
            return 0;
        }
    }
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
