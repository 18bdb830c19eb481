// SPDX-License-Identifier: MIT
#include "device.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <endian.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace station::detail {
namespace {

constexpr const char* sysfsPath = "/sys/devices/usb1/1-1";

// The device's number on bus 1 as usbfs names it: "002".
std::string devnumText(int devnum)
{
    char text[16];
    std::snprintf(text, sizeof text, "%03d", devnum);
    return text;
}

std::string nodeOf(int devnum)
{
    return "/dev/bus/usb/001/" + devnumText(devnum);
}

// sysfs and udev description of the device at bus 1, device `devnum`: full speed, one configuration, interface 0
// with bulk OUT 0x01 and bulk IN 0x81 of 64 bytes each. A replug keeps the port (1-1) and takes a new devnum.
std::string deviceDescription(int devnum)
{
    const std::string node = nodeOf(devnum);
    std::string text = "P: /devices/usb1/1-1\n";
    text += "N: " + node.substr(std::char_traits<char>::length("/dev/")) + "\n";
    text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
    text += "E: DEVNAME=" + node + "\nE: BUSNUM=001\nE: DEVNUM=" + devnumText(devnum) + "\n";
    text += "A: busnum=1\\n\nA: devnum=" + std::to_string(devnum) + "\\n\n";
    return text + "A: bConfigurationValue=1\\n\n"
                  "A: speed=12\\n\n"
                  "H: descriptors="
                  "120100020000004015190101000100000001" // device: USB 2.0, EP0 64 bytes, 1915:0101, one configuration
                  "0902200001010080"
                  "32"                 // configuration 1: 32 bytes in all, one interface, 100 mA
                  "0904000002ff000000" // interface 0: two endpoints, vendor class
                  "07050102400000"     // endpoint 0x01: bulk OUT, 64 bytes
                  "07058102400000\n";  // endpoint 0x81: bulk IN, 64 bytes
}

// A resolved piece of the client's memory; null when the client is gone (the program died mid-request).
UMockdevIoctlData* resolve(UMockdevIoctlData* data, size_t offset, size_t length)
{
    if (!data) return nullptr;
    GError* error = nullptr;
    UMockdevIoctlData* piece = umockdev_ioctl_data_resolve(data, offset, length, &error);
    g_clear_error(&error);
    return piece;
}

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::steady_clock::now() - start;
}

// Tells the program's libusb that the device came or went, as udev does after the kernel's uevent: one libudev
// monitor message to every listening socket the preload made in the testbed (ROOT/eventN). umockdev's own
// umockdev_testbed_uevent needs the preload in the calling process and sends only ACTION, DEVPATH, SUBSYSTEM and
// SEQNUM, which libusb drops (it filters on DEVTYPE and finds a removed device by DEVNAME); this sends them all.
void announce(const std::string& root, const char* action, int devnum, unsigned sequence)
{
    const std::string properties[] = {std::string("ACTION=") + action,
                                      "DEVPATH=/devices/usb1/1-1",
                                      "SUBSYSTEM=usb",
                                      "DEVTYPE=usb_device",
                                      "DEVNAME=" + nodeOf(devnum),
                                      "BUSNUM=001",
                                      "DEVNUM=" + devnumText(devnum),
                                      "SEQNUM=" + std::to_string(sequence)};
    std::string body;
    for (const std::string& p : properties) body.append(p).push_back('\0');
    // libudev's monitor header: "libudev", magic, sizes, then the filter hashes (MurmurHash2 of "usb" and
    // "usb_device", as umockdev sends them; big-endian) and an empty tag bloom filter.
    struct Header {
        char prefix[8] = "libudev";
        uint32_t magic = htobe32(0xfeedcafe);
        uint32_t headerSize = sizeof(Header);
        uint32_t propertiesOffset = sizeof(Header);
        uint32_t propertiesLength = 0;
        uint32_t subsystemHash = htobe32(0x0577c5e5);
        uint32_t devtypeHash = htobe32(0x27f8f50c);
        uint32_t tagBloomHigh = 0, tagBloomLow = 0;
    } header;
    static_assert(sizeof(Header) == 40);
    header.propertiesLength = static_cast<uint32_t>(body.size());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        if (entry.path().filename().string().rfind("event", 0) != 0 || !entry.is_socket(ec)) continue;
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const std::string path = entry.path().string();
        if (path.size() < sizeof address.sun_path) {
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            iovec parts[2] = {{&header, sizeof header}, {body.data(), body.size()}};
            msghdr message {};
            message.msg_iov = parts;
            message.msg_iovlen = 2;
            // A listener that is gone or full misses the news, as with udev.
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) sendmsg(fd, &message, 0);
        }
        close(fd);
    }
}

} // namespace

Device::Device(const DeviceSetup& setup) : setup_(setup)
{
    testbed_ = umockdev_testbed_new();
    if (!testbed_) throw Error(Error::Kind::Setup, "cannot create the umockdev testbed");
    char* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root ? root : "";
    g_free(root);
    if (!setup.present) return;
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(onIoctl), this);
    currentNode_ = nodeOf(devnum_);
    try {
        plugIn(devnum_);
    } catch (...) {
        g_object_unref(handler_);
        g_object_unref(testbed_);
        throw;
    }
    if (setup.denyAccess) chmod((root_ + currentNode_).c_str(), 0000);
}

Device::~Device()
{
    for (const std::string& node : attachedNodes_) umockdev_testbed_detach_ioctl(testbed_, node.c_str(), nullptr);
    {
        std::lock_guard lock(mutex_);
        releaseAll();
    }
    if (handler_) g_object_unref(handler_);
    g_object_unref(testbed_); // removes the testbed folder
}

void Device::plugIn(int devnum)
{
    const std::string node = nodeOf(devnum);
    GError* error = nullptr;
    // The handler goes on before the device appears, as libusb's own tests do: no request can come unanswered.
    if (!umockdev_testbed_attach_ioctl(testbed_, node.c_str(), handler_, &error) ||
        !umockdev_testbed_add_from_string(testbed_, deviceDescription(devnum).c_str(), &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw Error(Error::Kind::Setup, "cannot create the emulated base station in " + root_ + ": " + message);
    }
    attachedNodes_.push_back(node);
}

std::string Device::nodePath() const
{
    std::lock_guard lock(mutex_);
    return root_ + currentNode_;
}

void Device::beginRun(RunPlan plan)
{
    std::lock_guard lock(mutex_);
    releaseAll();
    plan_ = std::move(plan);
    log_ = {};
    expectIndex_ = 0;
    stopDue_ = false;
    haveAnswer_ = false;
    replied_ = false;
    halted_[0] = halted_[1] = false;
}

RunLog Device::endRun()
{
    std::lock_guard lock(mutex_);
    releaseAll(); // URBs of a program that is gone
    if (plan_.expect && log_.unexpected.empty() && expectIndex_ < plan_.expect->size())
        log_.unexpected = "request " + std::to_string(expectIndex_ + 1) + ": expected " +
                          (*plan_.expect)[expectIndex_].describe() + ", came nothing (the program ended)";
    plan_ = {};
    RunLog log = std::move(log_);
    log_ = {};
    return log;
}

bool Device::poll(std::chrono::steady_clock::time_point now)
{
    int devnum = 0, removedDevnum = 0;
    bool remove = false;
    {
        std::lock_guard lock(mutex_);
        remove = removeDue_;
        removeDue_ = false;
        removedDevnum = devnum_;
        if (replugAt_ && now >= *replugAt_) {
            replugAt_.reset();
            // From here on requests on the old node fail with ENODEV: they no longer name the current node.
            devnum = ++devnum_;
            currentNode_ = nodeOf(devnum);
            ++generation_;
            unplugged_ = false;
            haveAnswer_ = false;
            halted_[0] = halted_[1] = false;
        }
    }
    if (remove) {
        umockdev_testbed_remove_device(testbed_, sysfsPath);
        announce(root_, "remove", removedDevnum, ++uevents_);
    }
    if (devnum != 0) {
        plugIn(devnum);
        announce(root_, "add", devnum, ++uevents_);
        std::lock_guard lock(mutex_);
        Event e;
        e.kind = Event::Kind::Replugged;
        e.devnum = devnum;
        emit(e);
    }
    std::lock_guard lock(mutex_);
    return stopDue_;
}

gboolean Device::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    return static_cast<Device*>(self)->handle(client);
}

gboolean Device::handle(UMockdevIoctlClient* client)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const char* node = umockdev_ioctl_client_get_devnode(client);
    std::lock_guard lock(mutex_);

    // A node left from before a replug, or the device after an unplug: only completions already made can
    // still be collected.
    const bool gone = unplugged_ || !node || currentNode_ != node;
    if (gone && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: capabilities(client, arg); return TRUE;
    case USBDEVFS_CLAIMINTERFACE: claim(client); return TRUE;
    case USBDEVFS_RELEASEINTERFACE: release(client); return TRUE;
    case USBDEVFS_CLEAR_HALT: clearHalt(client, arg); return TRUE;
    case USBDEVFS_RESETEP: umockdev_ioctl_client_complete(client, 0, 0); return TRUE;
    case USBDEVFS_SUBMITURB: submit(client, arg); return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: reap(client, arg); return TRUE;
    case USBDEVFS_DISCARDURB: discard(client, arg); return TRUE;
    default: return FALSE; // umockdev answers ENOTTY
    }
}

void Device::capabilities(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    UMockdevIoctlData* caps = resolve(arg, 0, sizeof(uint32_t));
    if (!caps) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    const uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                           USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
    std::memcpy(caps->data, &value, sizeof value);
    umockdev_ioctl_client_complete(client, 0, 0);
    g_object_unref(caps);
}

void Device::claim(UMockdevIoctlClient* client)
{
    ++log_.claims;
    if (!expected(Expectation::claim())) {
        umockdev_ioctl_client_complete(client, -1, EPROTO);
        return;
    }
    if (setup_.claimBusy)
        umockdev_ioctl_client_complete(client, -1, EBUSY);
    else
        umockdev_ioctl_client_complete(client, 0, 0);
}

void Device::release(UMockdevIoctlClient* client)
{
    if (!expected(Expectation::release())) {
        umockdev_ioctl_client_complete(client, -1, EPROTO);
        return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

void Device::clearHalt(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    UMockdevIoctlData* which = resolve(arg, 0, sizeof(unsigned int));
    if (!which) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    unsigned int endpoint = 0;
    std::memcpy(&endpoint, which->data, sizeof endpoint);
    g_object_unref(which);
    if (endpoint != commandEndpoint && endpoint != replyEndpoint) {
        umockdev_ioctl_client_complete(client, -1, ENOENT); // usbfs: no such endpoint
        return;
    }
    if (!expected(Expectation::clearHalt(static_cast<uint8_t>(endpoint)))) {
        umockdev_ioctl_client_complete(client, -1, EPROTO);
        return;
    }
    if (setup_.clearHaltFails) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return;
    }
    bool& halted = halted_[endpoint == replyEndpoint ? 1 : 0];
    Event e;
    e.kind = Event::Kind::ClearHalt;
    e.endpoint = static_cast<uint8_t>(endpoint);
    e.wasHalted = halted;
    halted = false;
    emit(e);
    umockdev_ioctl_client_complete(client, 0, 0);
}

void Device::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    Urb u;
    u.generation = generation_;
    u.urb = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!u.urb) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb urb;
    std::memcpy(&urb, u.urb->data, sizeof urb);
    if (urb.type != USBDEVFS_URB_TYPE_BULK || (urb.endpoint != commandEndpoint && urb.endpoint != replyEndpoint) ||
        urb.buffer_length < 0) {
        release(u);
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    u.buffer = resolve(u.urb, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(urb.buffer_length));
    if (!u.buffer) {
        release(u);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    u.in = urb.endpoint == replyEndpoint;
    const int index = u.in ? 1 : 0;
    if (halted_[index]) {
        // A halted endpoint moves nothing until the program clears it.
        u.status = -EPIPE;
        done_.push_back(std::move(u));
    } else if (u.in) {
        reply(std::move(u), urb);
    } else {
        command(std::move(u), urb);
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

void Device::command(Urb u, const usbdevfs_urb& urb)
{
    Packet packet;
    packet.sequence = log_.packetCount++;
    packet.time = since(plan_.start);
    packet.length = urb.buffer_length;
    if (replied_) packet.sinceReply = std::chrono::steady_clock::now() - lastReply_;
    std::memcpy(packet.bytes.data(), u.buffer->data, static_cast<size_t>(std::min(urb.buffer_length, packetSize)));
    if (plan_.record) log_.packets.push_back(packet);
    if (plan_.stopAfter != 0 && log_.packetCount == plan_.stopAfter) stopSoon();
    if (!expected(Expectation::command(packet.bytes))) {
        u.status = -EPROTO; // strict mode failed: every transfer fails until the program is stopped
        done_.push_back(std::move(u));
        return;
    }
    nextAnswer_ = plan_.behaviour ? plan_.behaviour(packet) : Answer::timeout();
    haveAnswer_ = true;
    if (nextAnswer_.stallCommand) {
        u.status = -EPIPE;
        halted_[0] = true;
    }
    done_.push_back(std::move(u)); // actual_length of an OUT transfer is set from its buffer length at reap
}

void Device::reply(Urb u, const usbdevfs_urb& urb)
{
    if (!log_.unexpected.empty()) {
        u.status = -EPROTO;
        done_.push_back(std::move(u));
        return;
    }
    const Answer answer = haveAnswer_ ? nextAnswer_ : Answer::timeout();
    haveAnswer_ = false;
    switch (answer.kind) {
    case Answer::Kind::Reply:
        u.reply = answer.reply;
        if (u.reply.size() > static_cast<size_t>(urb.buffer_length))
            u.reply.resize(static_cast<size_t>(urb.buffer_length));
        done_.push_back(std::move(u));
        break;
    case Answer::Kind::Timeout: inFlight_.push_back(std::move(u)); break;
    case Answer::Kind::Stall:
        u.status = -EPIPE;
        halted_[1] = true;
        done_.push_back(std::move(u));
        break;
    case Answer::Kind::Unplug:
    case Answer::Kind::Replug:
        u.status = -ESHUTDOWN;
        done_.push_back(std::move(u));
        vanish();
        if (answer.kind == Answer::Kind::Replug) replugAt_ = std::chrono::steady_clock::now() + answer.replugAfter;
        break;
    }
}

void Device::vanish()
{
    for (Urb& waiting : inFlight_) {
        waiting.status = -ESHUTDOWN;
        done_.push_back(std::move(waiting));
    }
    inFlight_.clear();
    unplugged_ = true;
    removeDue_ = true; // gone from the bus too, so that looking for it fails until it comes back
    Event e;
    e.kind = Event::Kind::Unplugged;
    emit(e);
    if (plan_.wake) plan_.wake();
}

void Device::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    // Completions are handed out in order; a node from before a replug only ever sees its own.
    const char* node = umockdev_ioctl_client_get_devnode(client);
    const bool current = node && currentNode_ == node;
    auto it = done_.begin();
    while (it != done_.end() && (it->generation == generation_) != current) ++it;
    if (it == done_.end()) {
        umockdev_ioctl_client_complete(client, -1, unplugged_ || !current ? ENODEV : EAGAIN);
        return;
    }
    Urb u = std::move(*it);
    done_.erase(it);
    UMockdevIoctlData* pointer = resolve(arg, 0, sizeof(void*));
    if (!pointer) {
        release(u); // the program is gone: nobody will reap this URB
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    urb->status = u.status;
    if (u.status == 0 && !u.in) {
        urb->actual_length = urb->buffer_length;
    } else {
        urb->actual_length = static_cast<int>(u.reply.size());
        if (!u.reply.empty()) std::memcpy(u.buffer->data, u.reply.data(), u.reply.size());
    }
    // The client gets its own URB's address back; the URB and its buffer are written back on completion.
    if (!umockdev_ioctl_data_set_ptr(pointer, 0, u.urb)) {
        g_object_unref(pointer);
        release(u);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    if (u.in && u.status == 0) {
        replied_ = true;
        lastReply_ = std::chrono::steady_clock::now();
    }
    g_object_unref(pointer);
    release(u);
}

void Device::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    // The argument is the client's URB address itself.
    if (!arg || !arg->data || arg->data_len < static_cast<gint>(sizeof(void*))) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return;
    }
    void* address = nullptr;
    std::memcpy(&address, arg->data, sizeof address);
    for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
        if (it->urb->client_addr != reinterpret_cast<gulong>(address)) continue;
        it->status = -ENOENT;
        done_.push_back(std::move(*it));
        inFlight_.erase(it);
        umockdev_ioctl_client_complete(client, 0, 0);
        return;
    }
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

void Device::emit(Event event)
{
    event.time = since(plan_.start);
    event.afterPackets = log_.packetCount;
    log_.events.push_back(event);
    if (plan_.onEvent) plan_.onEvent(event);
}

bool Device::expected(const Expectation& came)
{
    if (!plan_.expect || !log_.unexpected.empty()) return log_.unexpected.empty();
    const std::vector<Expectation>& list = *plan_.expect;
    const size_t n = expectIndex_++;
    if (n < list.size() && list[n].matches(came)) return true;
    log_.unexpected = "request " + std::to_string(n + 1) + ": expected " +
                      (n < list.size() ? list[n].describe() : std::string("nothing more")) + ", came " +
                      came.describe();
    stopSoon();
    return false;
}

void Device::stopSoon()
{
    stopDue_ = true;
    if (plan_.wake) plan_.wake();
}

void Device::release(Urb& u)
{
    if (u.buffer) g_object_unref(u.buffer);
    if (u.urb) g_object_unref(u.urb);
    u.buffer = u.urb = nullptr;
}

void Device::releaseAll()
{
    for (auto* queue : {&inFlight_, &done_})
        for (Urb& u : *queue) release(u);
    inFlight_.clear();
    done_.clear();
}

} // namespace station::detail
