// SPDX-License-Identifier: MIT
// A libusb client of the base station that does what its arguments say, one step each, and prints one line per
// step with libusb's result, so that a test can drive the emulated device request by request:
//   claim | release | send | recv | clear EP (hex) | exchanges N (send and recv N times, results counted)
//   reopen MS (close, then open and claim again within MS milliseconds; prints the new device address) | sleep MS
// Exit status 0 when every step ran (whatever libusb answered), 2 on a bad argument, 1 without a device.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <libusb.h>

namespace {

libusb_device_handle* openStation()
{
    return libusb_open_device_with_vid_pid(nullptr, 0x1915, 0x0101);
}

} // namespace

int main(int argc, char** argv)
{
    if (libusb_init(nullptr) < 0) return 1;
    libusb_device_handle* device = openStation();
    if (!device) {
        std::puts("no device");
        return 1;
    }
    unsigned char command[64] = {0x27};
    unsigned char reply[64];
    int moved = 0;
    for (int n = 1; n < argc; ++n) {
        const std::string step = argv[n];
        const char* value = n + 1 < argc ? argv[n + 1] : nullptr;
        if (step == "claim") {
            std::printf("claim %d\n", libusb_claim_interface(device, 0));
        } else if (step == "release") {
            std::printf("release %d\n", libusb_release_interface(device, 0));
        } else if (step == "send") {
            const int r = libusb_bulk_transfer(device, 0x01, command, sizeof command, &moved, 5000);
            std::printf("send %d\n", r);
        } else if (step == "recv") {
            const int r = libusb_bulk_transfer(device, 0x81, reply, sizeof reply, &moved, 5000);
            std::printf("recv %d %d\n", r, moved);
        } else if (step == "clear" && value) {
            const auto endpoint = static_cast<unsigned char>(std::strtoul(value, nullptr, 16));
            std::printf("clear %02x %d\n", endpoint, libusb_clear_halt(device, endpoint));
            ++n;
        } else if (step == "exchanges" && value) {
            std::map<std::pair<int, int>, int> results; // (send, recv) -> how often
            for (int k = 0, count = std::atoi(value); k < count; ++k) {
                const int s = libusb_bulk_transfer(device, 0x01, command, sizeof command, &moved, 5000);
                const int r = libusb_bulk_transfer(device, 0x81, reply, sizeof reply, &moved, 5000);
                ++results[{s, r}];
            }
            for (const auto& [pair, count] : results)
                std::printf("exchanges %d %d x%d\n", pair.first, pair.second, count);
            ++n;
        } else if (step == "reopen" && value) {
            libusb_close(device);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(value));
            device = nullptr;
            while (!device && std::chrono::steady_clock::now() < until) {
                // A new list each time: the device comes back with a new address.
                // The old device may still be listed for a moment: only one that lets itself be claimed counts.
                device = openStation();
                if (device && libusb_claim_interface(device, 0) != 0) {
                    libusb_close(device);
                    device = nullptr;
                }
                if (!device) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!device) {
                std::puts("reopen failed");
                return 0;
            }
            libusb_device* d = libusb_get_device(device);
            std::printf("reopen %03d/%03d\n", libusb_get_bus_number(d), libusb_get_device_address(d));
            ++n;
        } else if (step == "sleep" && value) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value)));
            ++n;
        } else {
            std::fprintf(stderr, "usb_client: unknown step '%s'\n", step.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    libusb_close(device);
    libusb_exit(nullptr);
    return 0;
}
