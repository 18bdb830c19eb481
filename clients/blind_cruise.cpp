// SPDX-License-Identifier: MIT
// A blind controller: one 64-byte command packet out, one 64-byte reply in, and nothing else, until SIGTERM or
// SIGINT. The packet drives every robot straight ahead at cruise speed; no sensor is ever read. It is the libusb
// twin of the link benchmarks (the least a libusb program can do per exchange; usbfs_floor is the same without
// libusb) and, in an arena with walls, the stand-in that must run into something. It keeps its own copy of the
// wire facts, apart from the tool side's wire.h, so that the acceptance tests do not lean on it.
#include <csignal>
#include <cstdio>

#include <libusb.h>

namespace {

volatile std::sig_atomic_t stop = 0;
void onSignal(int)
{
    stop = 1;
}

} // namespace

int main()
{
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    if (libusb_init(nullptr) < 0) return 1;
    libusb_device_handle* device = libusb_open_device_with_vid_pid(nullptr, 0x1915, 0x0101);
    if (!device || libusb_claim_interface(device, 0) < 0) {
        std::fputs("blind_cruise: no base station\n", stderr);
        return 1;
    }
    unsigned char command[64] = {0x27};
    for (int block = 0; block < 4; ++block) {
        unsigned char* b = command + 1 + 8 * block;
        b[3] = 0x04;
        b[4] = b[5] = 0x9E; // +30 on both wheels
        b[6] = 0x0C;
        b[7] = static_cast<unsigned char>(0x80 + block);
    }
    unsigned char reply[64];
    int moved = 0;
    while (!stop) {
        libusb_bulk_transfer(device, 0x01, command, sizeof command, &moved, 5000);
        libusb_bulk_transfer(device, 0x81, reply, sizeof reply, &moved, 5000);
    }
    libusb_release_interface(device, 0);
    libusb_close(device);
    libusb_exit(nullptr);
    return 0;
}
