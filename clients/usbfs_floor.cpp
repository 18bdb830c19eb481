// SPDX-License-Identifier: MIT
// The floor of the link benchmarks: the same blind exchange as blind_cruise (one 64-byte command packet out, one
// 64-byte reply in, nothing else) with no libusb at all. It drives usbfs itself: finds the base station in sysfs,
// opens its node, claims interface 0 and for each transfer submits one URB and reaps it. What a libusb client costs
// above this is libusb's own. Runs until SIGTERM or SIGINT; exit 0 then, 1 when there is no base station.
//
// It takes the wire from the tool side's wire.h; blind_cruise, the acceptance tests' stand-in, keeps its own copy.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "unique_fd.h"
#include "wire.h"

namespace {

volatile std::sig_atomic_t stop = 0;
void onSignal(int)
{
    stop = 1;
}

std::string readAttribute(const std::string& dir, const char* name)
{
    std::ifstream in(dir + "/" + name);
    std::string value;
    std::getline(in, value);
    return value;
}

// The node of the first 1915:0101 device, from the device descriptor that sysfs shows ("" when none).
std::string findStation()
{
    const std::string root = "/sys/bus/usb/devices";
    DIR* dir = opendir(root.c_str());
    if (!dir) return "";
    std::string node;
    while (dirent* entry = readdir(dir)) {
        const std::string path = root + "/" + entry->d_name;
        std::ifstream in(path + "/descriptors", std::ios::binary);
        unsigned char device[18] {};
        if (!in.read(reinterpret_cast<char*>(device), sizeof device)) continue;
        if ((device[8] | device[9] << 8) != station::vendorId || (device[10] | device[11] << 8) != station::productId)
            continue;
        const int bus = std::atoi(readAttribute(path, "busnum").c_str());
        const int address = std::atoi(readAttribute(path, "devnum").c_str());
        char name[64];
        std::snprintf(name, sizeof name, "/dev/bus/usb/%03d/%03d", bus, address);
        node = name;
        break;
    }
    closedir(dir);
    return node;
}

// One bulk transfer: submit, then reap until our URB is back. Returns its status (0 or -errno).
int transfer(int fd, unsigned char endpoint, unsigned char* buffer, int length)
{
    usbdevfs_urb urb {};
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = endpoint;
    urb.buffer = buffer;
    urb.buffer_length = length;
    if (ioctl(fd, USBDEVFS_SUBMITURB, &urb) != 0) return -errno;
    for (;;) {
        void* done = nullptr;
        if (ioctl(fd, USBDEVFS_REAPURB, &done) == 0) {
            if (done == &urb) return urb.status;
            continue;
        }
        // Under umockdev the node is a plain file and a reap never blocks: nothing done yet is EAGAIN. The
        // benchmark's device answers at once, so there is no time-out here.
        if (errno == EINTR || errno == EAGAIN) continue;
        return -errno;
    }
}

} // namespace

int main()
{
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    const std::string node = findStation();
    const station::UniqueFd nodeFd(node.empty() ? -1 : open(node.c_str(), O_RDWR | O_CLOEXEC));
    const int fd = nodeFd.get();
    unsigned int interface = 0;
    if (fd < 0 || ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) != 0) {
        std::fputs("usbfs_floor: no base station\n", stderr);
        return 1;
    }
    // Every robot straight ahead at +30, as blind_cruise drives them.
    std::array<station::RobotCommand, station::blockCount> blocks;
    for (int k = 0; k < station::blockCount; ++k) {
        station::RobotCommand& c = blocks[static_cast<size_t>(k)];
        c.rightByte = c.leftByte = station::wheelByte(30);
        c.address = station::defaultRobotAddress + k;
    }
    station::Packet64 command = station::commandPacket(blocks);
    station::Packet64 reply {};
    while (!stop) {
        transfer(fd, station::commandEndpoint, command.data(), station::packetSize);
        transfer(fd, station::replyEndpoint, reply.data(), station::packetSize);
    }
    ioctl(fd, USBDEVFS_RELEASEINTERFACE, &interface);
    return 0;
}
