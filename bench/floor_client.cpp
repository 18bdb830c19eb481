// The floor: the least a libusb program can do per exchange with the base station, one 64-byte bulk OUT and one
// 64-byte bulk IN, and nothing else. Runs until SIGTERM or SIGINT.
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
        std::fputs("floor client: no base station\n", stderr);
        return 1;
    }
    unsigned char command[64] = {0x27}, reply[64];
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
