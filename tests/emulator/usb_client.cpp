// SPDX-License-Identifier: MIT
// A libusb client of the base station that does what its arguments say, one step each, and prints one line per
// step with libusb's result, so that a test can drive the emulated device request by request:
//   claim | release | send | recv | clear EP (hex) | exchanges N (send and recv N times, results counted)
//   reopen MS (close, then open and claim again within MS milliseconds; prints the new device address) | sleep MS
//   config N (set configuration) | alt N (alternate setting of interface 0) | claimif N | autoclaim (claim with
//   the kernel driver detached) | second (a second handle claims interface 0) | status | desc TYPE INDEX LEN
//   (GET_DESCRIPTOR, hex bytes printed) | control TYPE REQUEST VALUE INDEX LEN (hex) | recvinto N (a reply into
//   an N-byte buffer) | zlp (a zero-length command) | early (the reply transfer submitted before its command)
//   timeout MS (of every later transfer; 5000 at first) | recvb (recv, and the reply's first byte in hex)
//   driver (kernel driver active, then detach) | sendto EP (hex: a bulk command to that endpoint)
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
    unsigned timeout = 5000; // milliseconds, of send and recv
    for (int n = 1; n < argc; ++n) {
        const std::string step = argv[n];
        const char* value = n + 1 < argc ? argv[n + 1] : nullptr;
        if (step == "claim") {
            std::printf("claim %d\n", libusb_claim_interface(device, 0));
        } else if (step == "release") {
            std::printf("release %d\n", libusb_release_interface(device, 0));
        } else if (step == "send") {
            const int r = libusb_bulk_transfer(device, 0x01, command, sizeof command, &moved, timeout);
            std::printf("send %d\n", r);
        } else if (step == "recv") {
            const int r = libusb_bulk_transfer(device, 0x81, reply, sizeof reply, &moved, timeout);
            std::printf("recv %d %d\n", r, moved);
        } else if (step == "recvb") {
            reply[0] = 0xee;
            const int r = libusb_bulk_transfer(device, 0x81, reply, sizeof reply, &moved, timeout);
            std::printf("recvb %d %d %02x\n", r, moved, moved > 0 ? reply[0] : 0);
        } else if (step == "driver") {
            const int active = libusb_kernel_driver_active(device, 0);
            std::printf("driver %d %d\n", active, libusb_detach_kernel_driver(device, 0));
        } else if (step == "sendto" && value) {
            const auto endpoint = static_cast<unsigned char>(std::strtoul(value, nullptr, 16));
            std::printf("sendto %02x %d\n", endpoint,
                        libusb_bulk_transfer(device, endpoint, command, sizeof command, &moved, timeout));
            ++n;
        } else if (step == "timeout" && value) {
            timeout = static_cast<unsigned>(std::atoi(value));
            ++n;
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
        } else if (step == "config" && value) {
            std::printf("config %d\n", libusb_set_configuration(device, std::atoi(value)));
            ++n;
        } else if (step == "alt" && value) {
            std::printf("alt %d\n", libusb_set_interface_alt_setting(device, 0, std::atoi(value)));
            ++n;
        } else if (step == "claimif" && value) {
            std::printf("claimif %d\n", libusb_claim_interface(device, std::atoi(value)));
            ++n;
        } else if (step == "autoclaim") {
            const int detach = libusb_set_auto_detach_kernel_driver(device, 1);
            std::printf("autoclaim %d %d\n", detach, libusb_claim_interface(device, 0));
        } else if (step == "second") {
            libusb_device_handle* other = openStation();
            std::printf("second %d\n", other ? libusb_claim_interface(other, 0) : -99);
            if (other) libusb_close(other);
        } else if (step == "status") {
            unsigned char data[2] = {0xff, 0xff};
            const int r = libusb_control_transfer(device, 0x80, LIBUSB_REQUEST_GET_STATUS, 0, 0, data, 2, 1000);
            std::printf("status %d %02x%02x\n", r, data[0], data[1]);
        } else if ((step == "desc" && n + 3 < argc) || (step == "control" && n + 5 < argc)) {
            const bool raw = step == "control";
            auto word = [&](int k) { return static_cast<uint16_t>(std::strtoul(argv[n + k], nullptr, 16)); };
            const uint8_t type = raw ? static_cast<uint8_t>(word(1)) : 0x80;
            const uint8_t request =
                raw ? static_cast<uint8_t>(word(2)) : static_cast<uint8_t>(LIBUSB_REQUEST_GET_DESCRIPTOR);
            const uint16_t wValue = raw ? word(3) : static_cast<uint16_t>(word(1) << 8 | word(2));
            const uint16_t wIndex = raw                                      ? word(4)
                                    : word(1) == LIBUSB_DT_STRING && word(2) ? uint16_t {0x0409}
                                                                             : uint16_t {0};
            const uint16_t length = raw ? word(5) : word(3);
            unsigned char data[512] = {};
            const int r = libusb_control_transfer(device, type, request, wValue, wIndex, data, length, 1000);
            std::printf("%s %d", step.c_str(), r);
            for (int k = 0; k < r; ++k) std::printf("%s%02x", k ? "" : " ", data[k]);
            std::printf("\n");
            n += raw ? 5 : 3;
        } else if (step == "recvinto" && value) {
            unsigned char data[64];
            const int size = std::atoi(value);
            const int r = libusb_bulk_transfer(device, 0x81, data, size, &moved, 5000);
            std::printf("recvinto %d %d %d\n", size, r, moved);
            ++n;
        } else if (step == "zlp") {
            std::printf("zlp %d\n", libusb_bulk_transfer(device, 0x01, command, 0, &moved, 5000));
        } else if (step == "early") {
            // As asynchronous clients do: the reply transfer first, then its command.
            libusb_transfer* in = libusb_alloc_transfer(0);
            int inDone = 0;
            libusb_fill_bulk_transfer(
                in, device, 0x81, reply, sizeof reply, [](libusb_transfer* t) { *static_cast<int*>(t->user_data) = 1; },
                &inDone, 5000);
            int r = libusb_submit_transfer(in);
            const int s = libusb_bulk_transfer(device, 0x01, command, sizeof command, &moved, 5000);
            while (r == 0 && !inDone) libusb_handle_events_completed(nullptr, &inDone);
            std::printf("early %d %d %d %d\n", r, s, in->status, in->actual_length);
            libusb_free_transfer(in);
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
