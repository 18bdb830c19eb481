// SPDX-License-Identifier: MIT
#include "device.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <endian.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "unique_fd.h"

namespace station::detail {
namespace {

constexpr uint16_t usbRelease = 0x0200; // bcdUSB 2.00 (a full-speed device)
constexpr uint8_t manufacturerIndex = 1, productIndex = 2, serialIndex = 3;
constexpr uint16_t englishUs = 0x0409;    // the one language of the strings
constexpr uint8_t configurationValue = 1; // the only configuration
constexpr uint8_t busPowered = 0x80;      // bmAttributes: bit 7 is always set; no self power, no remote wake-up
constexpr uint8_t bulk = USB_ENDPOINT_XFER_BULK;
constexpr size_t setupSize = sizeof(usb_ctrlrequest); // a control transfer's setup stage: 8 bytes
constexpr int fifoSize = 4096;                        // bytes: one page, the smallest pipe

uint8_t low(unsigned v)
{
    return static_cast<uint8_t>(v & 0xFF);
}
uint8_t high(unsigned v)
{
    return static_cast<uint8_t>(v >> 8 & 0xFF);
}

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

// The device on port `port` of the root hub and its interface 0, as sysfs names them: "1-1", "1-1:1.0".
std::string portName(int port)
{
    return "1-" + std::to_string(port);
}
std::string sysfsPathOf(int port)
{
    return "/sys/devices/usb1/" + portName(port);
}
std::string interfacePathOf(int port)
{
    return sysfsPathOf(port) + "/" + portName(port) + ":1.0";
}

std::string hexOf(const Bytes& bytes, const char* separator = "")
{
    std::string text;
    char pair[4];
    for (size_t n = 0; n < bytes.size(); ++n) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[n]);
        if (n) text += separator;
        text += pair;
    }
    return text;
}

// The root hub of bus 1, as the kernel shows a full-speed host controller's: 1d6b:0001 with one port. It has no
// node: nothing here answers its requests.
std::string rootHubDescription(int ports)
{
    const Bytes descriptors = {USB_DT_DEVICE_SIZE,
                               USB_DT_DEVICE,
                               low(0x0110),
                               high(0x0110),
                               USB_CLASS_HUB,
                               0,
                               0,
                               packetSize,
                               low(0x1d6b),
                               high(0x1d6b),
                               low(0x0001),
                               high(0x0001),
                               low(0x0601),
                               high(0x0601),
                               3,
                               2,
                               1,
                               1,
                               USB_DT_CONFIG_SIZE,
                               USB_DT_CONFIG,
                               25,
                               0,
                               1,
                               1,
                               0,
                               0xe0,
                               0,
                               USB_DT_INTERFACE_SIZE,
                               USB_DT_INTERFACE,
                               0,
                               0,
                               1,
                               USB_CLASS_HUB,
                               0,
                               0,
                               0,
                               USB_DT_ENDPOINT_SIZE,
                               USB_DT_ENDPOINT,
                               0x81,
                               USB_ENDPOINT_XFER_INT,
                               2,
                               0,
                               255};
    return "P: /devices/usb1\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\nE: DEVNUM=001\n"
           "A: busnum=1\\n\nA: devnum=1\\n\nA: devpath=0\\n\nA: idVendor=1d6b\\n\nA: idProduct=0001\\n\n"
           "A: bcdDevice=0601\\n\nA: bDeviceClass=09\\n\nA: bDeviceSubClass=00\\n\nA: bDeviceProtocol=00\\n\n"
           "A: bMaxPacketSize0=64\\n\nA: bNumConfigurations=1\\n\nA: bNumInterfaces= 1\\n\n"
           "A: bConfigurationValue=1\\n\nA: bmAttributes=e0\\n\nA: bMaxPower=0mA\\n\nA: maxchild=" +
           std::to_string(ports) +
           "\\n\n"
           "A: speed=12\\n\nA: version= 1.10\\n\nA: manufacturer=Linux umockdev\\n\n"
           "A: product=Emulated USB 1.1 root hub\\n\nA: serial=usb1\\n\nA: authorized=1\\n\n"
           "A: rx_lanes=1\\n\nA: tx_lanes=1\\n\nA: configuration=\\n\n"
           "H: descriptors=" +
           hexOf(descriptors) +
           "\n\n"
           "P: /devices/usb1/1-0:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
           "A: bInterfaceNumber=00\\n\nA: bAlternateSetting= 0\\n\nA: bNumEndpoints=01\\n\n"
           "A: bInterfaceClass=09\\n\nA: bInterfaceSubClass=00\\n\nA: bInterfaceProtocol=00\\n\n"
           "A: ep_81/bEndpointAddress=81\\n\nA: ep_81/bmAttributes=03\\n\nA: ep_81/wMaxPacketSize=0002\\n\n"
           "A: ep_81/bInterval=ff\\n\nA: ep_81/direction=in\\n\nA: ep_81/type=Interrupt\\n\n"
           "A: ep_81/interval=255ms\\n\n";
}

// sysfs and udev description of the device at bus 1, device `devnum`, and of its interface 0, with the attributes
// lsusb -t and usb-devices read, on port `port` of the root hub. A replug keeps the port and takes a new devnum.
std::string deviceDescription(int devnum, const std::string& serial, int port)
{
    const std::string node = nodeOf(devnum);
    char ids[160];
    std::snprintf(ids, sizeof ids,
                  "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\nA: bMaxPower=%dmA\\n\n"
                  "A: bInterfaceClass=%02x\\n\n",
                  vendorId, productId, deviceRelease, maxPowerMilliamps, interfaceClass);
    std::string text = "P: /devices/usb1/" + portName(port) + "\n";
    text += "N: " + node.substr(std::char_traits<char>::length("/dev/")) + "\n";
    text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
    text += "E: DEVNAME=" + node + "\nE: BUSNUM=001\nE: DEVNUM=" + devnumText(devnum) + "\n";
    text += "A: busnum=1\\n\nA: devnum=" + std::to_string(devnum) + "\\n\nA: devpath=" + std::to_string(port) + "\\n\n";
    text += ids;
    text += "A: bDeviceClass=00\\n\nA: bDeviceSubClass=00\\n\nA: bDeviceProtocol=00\\n\nA: bMaxPacketSize0=64\\n\n"
            "A: bNumConfigurations=1\\n\nA: bNumInterfaces= 1\\n\nA: bConfigurationValue=1\\n\n"
            "A: bmAttributes=80\\n\nA: maxchild=0\\n\nA: speed=12\\n\nA: version= 2.00\\n\nA: authorized=1\\n\n"
            "A: rx_lanes=1\\n\nA: tx_lanes=1\\n\nA: configuration=\\n\n"
            "A: manufacturer=" +
            std::string(manufacturerName) + "\\n\nA: product=" + productName + "\\n\nA: serial=" + serial + "\\n\n";
    return text + "H: descriptors=" + hexOf(Device::deviceDescriptor()) + hexOf(Device::configurationDescriptor()) +
           "\n";
}

std::string interfaceDescription(int port)
{
    char text[1200];
    std::snprintf(text, sizeof text,
                  "P: /devices/usb1/%s/%s:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
                  "A: bInterfaceNumber=%02x\\n\nA: bAlternateSetting= 0\\n\nA: bNumEndpoints=02\\n\n"
                  "A: bInterfaceClass=%02x\\n\nA: bInterfaceSubClass=00\\n\nA: bInterfaceProtocol=00\\n\n"
                  "A: authorized=1\\n\nA: supports_autosuspend=1\\n\n"
                  "A: ep_%02x/bEndpointAddress=%02x\\n\nA: ep_%02x/bmAttributes=02\\n\n"
                  "A: ep_%02x/wMaxPacketSize=%04x\\n\nA: ep_%02x/bInterval=00\\n\nA: ep_%02x/direction=out\\n\n"
                  "A: ep_%02x/type=Bulk\\n\nA: ep_%02x/interval=0ms\\n\n"
                  "A: ep_%02x/bEndpointAddress=%02x\\n\nA: ep_%02x/bmAttributes=02\\n\n"
                  "A: ep_%02x/wMaxPacketSize=%04x\\n\nA: ep_%02x/bInterval=00\\n\nA: ep_%02x/direction=in\\n\n"
                  "A: ep_%02x/type=Bulk\\n\nA: ep_%02x/interval=0ms\\n\n",
                  portName(port).c_str(), portName(port).c_str(), interfaceNumber, interfaceClass, commandEndpoint,
                  commandEndpoint, commandEndpoint, commandEndpoint, packetSize, commandEndpoint, commandEndpoint,
                  commandEndpoint, commandEndpoint, replyEndpoint, replyEndpoint, replyEndpoint, replyEndpoint,
                  packetSize, replyEndpoint, replyEndpoint, replyEndpoint, replyEndpoint);
    return text;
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
void announce(const std::string& root, const char* action, int devnum, int port, unsigned sequence)
{
    const std::string properties[] = {std::string("ACTION=") + action,
                                      "DEVPATH=/devices/usb1/" + portName(port),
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
        const UniqueFd socketFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const int fd = socketFd.get();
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
    }
}

// Whether a client whose buffer read back as all zeros is still there: a client that died in the middle of a
// request leaves umockdev's copy as it was (zeros for a fresh buffer). The URB is read again over a cleared copy:
// only a live client fills in its buffer's address.
bool stillThere(UMockdevIoctlData* urb, gulong bufferAddress)
{
    std::memset(urb->data, 0, static_cast<size_t>(urb->data_len));
    GError* error = nullptr;
    const bool read = umockdev_ioctl_data_reload(urb, &error);
    g_clear_error(&error);
    usbdevfs_urb copy;
    std::memcpy(&copy, urb->data, sizeof copy);
    return read && copy.buffer != nullptr && reinterpret_cast<gulong>(copy.buffer) != 0 && copy.buffer_length >= 0 &&
           bufferAddress != 0;
}

bool allZero(const uint8_t* bytes, size_t length)
{
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

} // namespace

void Device::After::run()
{
    if (onEvent)
        for (const Event& e : events) onEvent(e);
    if (wake) wake();
}

Bytes Device::deviceDescriptor()
{
    return {USB_DT_DEVICE_SIZE,
            USB_DT_DEVICE,
            low(usbRelease),
            high(usbRelease),
            0, // class, subclass, protocol: given by the interface
            0,
            0,
            packetSize, // endpoint 0
            low(vendorId),
            high(vendorId),
            low(productId),
            high(productId),
            low(deviceRelease),
            high(deviceRelease),
            manufacturerIndex,
            productIndex,
            serialIndex,
            1}; // configurations
}

Bytes Device::configurationDescriptor()
{
    constexpr unsigned total = USB_DT_CONFIG_SIZE + USB_DT_INTERFACE_SIZE + 2 * USB_DT_ENDPOINT_SIZE;
    return {USB_DT_CONFIG_SIZE,
            USB_DT_CONFIG,
            low(total),
            high(total),
            1, // interfaces
            configurationValue,
            0, // no string
            busPowered,
            static_cast<uint8_t>(maxPowerMilliamps / 2), // in units of 2 mA
            USB_DT_INTERFACE_SIZE,
            USB_DT_INTERFACE,
            interfaceNumber,
            0, // alternate setting
            2, // endpoints
            interfaceClass,
            0,
            0,
            0, // no string
            USB_DT_ENDPOINT_SIZE,
            USB_DT_ENDPOINT,
            commandEndpoint,
            bulk,
            low(packetSize),
            high(packetSize),
            0,
            USB_DT_ENDPOINT_SIZE,
            USB_DT_ENDPOINT,
            replyEndpoint,
            bulk,
            low(packetSize),
            high(packetSize),
            0};
}

Bytes Device::stringDescriptor(int index) const
{
    if (index == 0) return {4, USB_DT_STRING, low(englishUs), high(englishUs)};
    const std::string text = index == manufacturerIndex ? manufacturerName
                             : index == productIndex    ? productName
                             : index == serialIndex     ? setup_.serial
                                                        : "";
    if (text.empty()) return {};
    Bytes bytes = {static_cast<uint8_t>(2 + 2 * text.size()), USB_DT_STRING};
    for (char c : text) bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0}); // UTF-16LE of ASCII
    return bytes;
}

Device::Device(const DeviceSetup& setup, int index, Device* first)
    : setup_(setup), index_(index), devnum_(firstDevnum + index)
{
    if (index < static_cast<int>(setup.serials.size())) setup_.serial = setup.serials[static_cast<size_t>(index)];
    devnumStep_ = std::max(1, setup.stations);
    if (first) { // the same bus: the first one made the testbed and its root hub
        testbed_ = static_cast<UMockdevTestbed*>(g_object_ref(first->testbed_));
        root_ = first->root_;
    } else {
        makeTestbed(std::max(1, setup.stations));
    }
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

void Device::makeTestbed(int ports)
{
    testbed_ = umockdev_testbed_new();
    if (!testbed_) throw Error(Error::Kind::Setup, "cannot create the umockdev testbed");
    char* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root ? root : "";
    g_free(root);
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, rootHubDescription(ports).c_str(), &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(testbed_);
        throw Error(Error::Kind::Setup, "cannot create the emulated bus in " + root_ + ": " + message);
    }
}

Device::~Device()
{
    for (const std::string& node : attachedNodes_) umockdev_testbed_detach_ioctl(testbed_, node.c_str(), nullptr);
    {
        std::lock_guard lock(mutex_);
        releaseAll();
        if (dueTimer_) {
            g_source_destroy(dueTimer_);
            g_source_unref(dueTimer_);
        }
        if (fifo_ >= 0) close(fifo_);
    }
    if (context_) g_main_context_unref(context_);
    if (handler_) g_object_unref(handler_);
    g_object_unref(testbed_); // the last base station's removes the testbed folder
}

void Device::plugIn(int devnum)
{
    const std::string node = nodeOf(devnum);
    GError* error = nullptr;
    // The handler goes on before the device appears, as libusb's own tests do: no request can come unanswered.
    // The interface goes in after its device, so that its parent exists.
    if (!umockdev_testbed_attach_ioctl(testbed_, node.c_str(), handler_, &error) ||
        !umockdev_testbed_add_from_string(testbed_, deviceDescription(devnum, setup_.serial, index_ + 1).c_str(),
                                          &error) ||
        !umockdev_testbed_add_from_string(testbed_, interfaceDescription(index_ + 1).c_str(), &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw Error(Error::Kind::Setup, "cannot create the emulated base station in " + root_ + ": " + message);
    }
    attachedNodes_.push_back(node);
    makeNodeFifo(root_ + node);
}

// umockdev makes the node a plain file, which always polls ready: libusb, which waits for the node to be writable
// before it reaps, would ask again and again while a reply is overdue. A FIFO in its place, kept full by the
// station while nothing is to be reaped, lets libusb sleep in poll. The preload answers the ioctls over its socket
// whatever the node is.
void Device::makeNodeFifo(const std::string& path)
{
    std::lock_guard lock(mutex_);
    if (fifo_ >= 0) close(fifo_); // an old node stays empty, so writable: its handles reap ENODEV at once
    fifo_ = -1;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || unlink(path.c_str()) != 0 || mkfifo(path.c_str(), 0600) != 0 ||
        chmod(path.c_str(), st.st_mode & 07777) != 0)
        throw Error(Error::Kind::Setup, "cannot make the device node " + path + ": " + std::strerror(errno));
    fifo_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0) throw Error(Error::Kind::Setup, "cannot open the device node " + path + ": " + std::strerror(errno));
    fcntl(fifo_, F_SETPIPE_SZ, fifoSize); // the default size works too, with more to fill
    const int capacity = fcntl(fifo_, F_GETPIPE_SZ);
    fifoCapacity_ = capacity > 0 ? std::min<size_t>(static_cast<size_t>(capacity), 65536) : fifoSize;
    fifoReady_ = true; // empty
    updateReadiness();
}

void Device::updateReadiness()
{
    if (fifo_ < 0) return;
    bool ready = unplugged_;
    for (const Urb& u : done_) ready = ready || u.generation == generation_;
    if (ready == fifoReady_) return;
    // One call each way when the pipe is its one page (two for the default size, whose write fills it in part).
    static char scratch[65536];
    if (ready) {
        while (read(fifo_, scratch, sizeof scratch) == static_cast<ssize_t>(sizeof scratch)) {}
    } else {
        while (write(fifo_, scratch, fifoCapacity_) > 0 && fifoCapacity_ > fifoSize) {}
    }
    fifoReady_ = ready;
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
    behaviour_ = std::make_shared<const Behaviour>(std::move(plan.behaviour));
    plan_ = std::move(plan);
    log_ = {};
    expectIndex_ = 0;
    stopDue_ = false;
    haveAnswer_ = false;
    lateAnswer_.reset();
    replied_ = false;
    halted_[0] = halted_[1] = false;
    configuration_ = configurationValue;
    updateReadiness();
}

RunLog Device::endRun()
{
    std::lock_guard lock(mutex_);
    releaseAll(); // URBs of a program that is gone
    updateReadiness();
    if (plan_.expect && log_.unexpected.empty() && expectIndex_ < plan_.expect->size())
        log_.unexpected = "request " + std::to_string(expectIndex_ + 1) + ": expected " +
                          (*plan_.expect)[expectIndex_].describe() + ", came nothing (the program ended)";
    plan_ = {};
    behaviour_.reset();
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
            devnum = devnum_ += devnumStep_; // never another base station's number
            currentNode_ = nodeOf(devnum);
            ++generation_;
            haveAnswer_ = false;
            lateAnswer_.reset();
            halted_[0] = halted_[1] = false;
            configuration_ = configurationValue;
            owner_ = nullptr; // a new device: no claim carries over
        }
    }
    if (remove) {
        // Its bus link first, or the replug cannot add it.
        umockdev_testbed_remove_device(testbed_, interfacePathOf(index_ + 1).c_str());
        umockdev_testbed_remove_device(testbed_, sysfsPathOf(index_ + 1).c_str());
        announce(root_, "remove", removedDevnum, index_ + 1, ++uevents_);
    }
    if (devnum != 0) {
        plugIn(devnum);
        {
            std::lock_guard lock(mutex_);
            unplugged_ = false; // only now: until the new node is a FIFO, the old one must stay writable
            updateReadiness();
        }
        announce(root_, "add", devnum, index_ + 1, ++uevents_);
        After after;
        {
            std::lock_guard lock(mutex_);
            Event e;
            e.kind = Event::Kind::Replugged;
            e.devnum = devnum;
            emit(e, after);
        }
        after.run();
    }
    std::lock_guard lock(mutex_);
    return stopDue_;
}

gboolean Device::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    return static_cast<Device*>(self)->handle(client);
}

// A handle was closed (or its program died): as the kernel does on close, its claim ends and its URBs go.
void Device::onClientNotify(GObject* object, GParamSpec*, gpointer self)
{
    auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
    if (umockdev_ioctl_client_get_connected(client)) return;
    auto& d = *static_cast<Device*>(self);
    bool watched = false;
    std::vector<Urb> dropped;
    {
        std::lock_guard lock(d.mutex_);
        if (d.owner_ == client) d.owner_ = nullptr;
        const auto at = std::find(d.watched_.begin(), d.watched_.end(), client);
        watched = at != d.watched_.end();
        if (watched) d.watched_.erase(at);
        // Its URBs end with it, as the kernel kills a closed handle's: a later command must not answer them.
        for (auto* queue : {&d.inFlight_, &d.done_})
            for (auto it = queue->begin(); it != queue->end();) {
                if (it->client == client) {
                    dropped.push_back(std::move(*it));
                    it = queue->erase(it);
                } else {
                    ++it;
                }
            }
        d.updateReadiness();
    }
    for (Urb& u : dropped) d.release(u);
    if (!watched) return;
    g_signal_handlers_disconnect_by_func(client, reinterpret_cast<gpointer>(onClientNotify), self);
    g_object_unref(client);
}

void Device::pruneClosed()
{
    // umockdev 0.17 does not always tell a closed connection (notify::connected): ask each handle seen instead.
    for (auto it = watched_.begin(); it != watched_.end();) {
        UMockdevIoctlClient* client = *it;
        if (umockdev_ioctl_client_get_connected(client)) {
            ++it;
            continue;
        }
        if (owner_ == client) owner_ = nullptr;
        for (auto* queue : {&inFlight_, &done_})
            for (auto u = queue->begin(); u != queue->end();) {
                if (u->client == client) {
                    release(*u);
                    u = queue->erase(u);
                } else {
                    ++u;
                }
            }
        g_signal_handlers_disconnect_by_func(client, reinterpret_cast<gpointer>(onClientNotify), this);
        g_object_unref(client);
        it = watched_.erase(it);
    }
}

void Device::watch(UMockdevIoctlClient* client)
{
    if (std::find(watched_.begin(), watched_.end(), client) != watched_.end()) return;
    watched_.push_back(client);
    g_object_ref(client);
    g_signal_connect(client, "notify::connected", G_CALLBACK(onClientNotify), this);
}

gboolean Device::handle(UMockdevIoctlClient* client)
{
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const char* node = umockdev_ioctl_client_get_devnode(client);
    bool gone = false;
    {
        std::lock_guard lock(mutex_);
        if (!context_) context_ = g_main_context_ref_thread_default();
        // A node left from before a replug, or the device after an unplug: only completions already made can
        // still be collected.
        gone = unplugged_ || !node || currentNode_ != node;
    }
    if (gone && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: capabilities(client, arg); return TRUE;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: claim(client, arg, request); return TRUE;
    case USBDEVFS_RELEASEINTERFACE: releaseInterface(client, arg); return TRUE;
    case USBDEVFS_SETCONFIGURATION: setConfiguration(client, arg); return TRUE;
    case USBDEVFS_SETINTERFACE: setInterface(client, arg); return TRUE;
    case USBDEVFS_GETDRIVER: getDriver(client, arg); return TRUE;
    case USBDEVFS_IOCTL: driverIoctl(client, arg); return TRUE;
    case USBDEVFS_GET_SPEED: umockdev_ioctl_client_complete(client, USB_SPEED_FULL, 0); return TRUE;
    case USBDEVFS_CLEAR_HALT: clearHalt(client, arg); return TRUE;
    case USBDEVFS_RESETEP: umockdev_ioctl_client_complete(client, 0, 0); return TRUE;
    case USBDEVFS_RESET: {
        std::lock_guard lock(mutex_);
        halted_[0] = halted_[1] = false;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_CONTROL: control(client, arg); return TRUE;
    case USBDEVFS_SUBMITURB: submit(client, arg); return TRUE;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: reap(client, arg); return TRUE;
    case USBDEVFS_DISCARDURB: discard(client, arg); return TRUE;
    default: return FALSE; // umockdev answers ENOTTY
    }
}

void Device::capabilities(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    g_autoptr(UMockdevIoctlData) caps = resolve(arg, 0, sizeof(uint32_t));
    if (!caps) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    const uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                           USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
    std::memcpy(caps->data, &value, sizeof value);
    umockdev_ioctl_client_complete(client, 0, 0);
}

int Device::checkInterface(UMockdevIoctlClient* client, unsigned interface, bool claiming)
{
    pruneClosed();                       // a claim ends when its handle's program has gone
    if (interface >= 32) return -EINVAL; // usbfs keeps a 32-bit set of claims per handle
    if (interface != interfaceNumber || configuration_ == 0) return -ENOENT;
    if (owner_ == client) return 0;
    // --busy refuses the claim only: the program's transfers still reach the device (they always have).
    if (setup_.claimBusy) return claiming ? -EBUSY : 0;
    if (owner_) return -EBUSY;
    owner_ = client;
    watch(client);
    return 0;
}

// Reads the first 32-bit word of the argument (an interface or configuration number); false when it cannot be read.
static bool readWord(UMockdevIoctlData* arg, size_t length, unsigned& value, Bytes* rest = nullptr)
{
    g_autoptr(UMockdevIoctlData) data = resolve(arg, 0, length);
    if (!data) return false;
    std::memcpy(&value, data->data, sizeof value);
    if (rest) rest->assign(data->data, data->data + length);
    return true;
}

void Device::claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg, gulong request)
{
    // USBDEVFS_DISCONNECT_CLAIM (libusb's auto-detach) starts with the interface number too; no kernel driver is
    // bound here, so it only claims.
    unsigned interface = 0;
    if (!readWord(arg, request == USBDEVFS_CLAIMINTERFACE ? sizeof(unsigned) : sizeof(usbdevfs_disconnect_claim),
                  interface)) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    After after;
    int r = 0;
    {
        std::lock_guard lock(mutex_);
        ++log_.claims;
        if (!expected(Expectation::claim(), after))
            r = -EPROTO;
        else if (request == USBDEVFS_DISCONNECT_CLAIM && interface != interfaceNumber)
            r = -EINVAL; // usbfs looks the interface up first here (libusb: -2, not -5)
        else
            r = checkInterface(client, interface, true);
    }
    after.run();
    umockdev_ioctl_client_complete(client, r ? -1 : 0, -r);
}

void Device::releaseInterface(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    unsigned interface = 0;
    if (!readWord(arg, sizeof(unsigned), interface)) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    After after;
    int r = 0;
    {
        std::lock_guard lock(mutex_);
        if (!expected(Expectation::release(), after))
            r = -EPROTO;
        else if (interface >= 32)
            r = -EINVAL;
        else if (interface != interfaceNumber)
            r = -ENOENT;
        else if (owner_ != client)
            r = -EINVAL; // usbfs: not claimed by this handle
        else
            owner_ = nullptr; // the handle stays watched: its URBs go when it closes
    }
    after.run();
    umockdev_ioctl_client_complete(client, r ? -1 : 0, -r);
}

void Device::setConfiguration(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    unsigned value = 0;
    if (!readWord(arg, sizeof(unsigned), value)) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    const int asked = static_cast<int>(value); // -1 (libusb) and 0 both unconfigure
    After after;
    int r = 0;
    {
        std::lock_guard lock(mutex_);
        if (owner_)
            r = -EBUSY; // usbfs touches no configuration while an interface is claimed
        else if (asked != configurationValue && asked != 0 && asked != -1)
            r = -EINVAL;
        else
            configuration_ = asked == configurationValue ? configurationValue : 0;
        Event e;
        e.kind = Event::Kind::Request;
        e.text = "set configuration " + std::to_string(asked) + (r ? std::string(": ") + std::strerror(-r) : "");
        emit(e, after);
    }
    after.run();
    umockdev_ioctl_client_complete(client, r ? -1 : 0, -r);
}

void Device::setInterface(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    Bytes data;
    unsigned interface = 0;
    if (!readWord(arg, sizeof(usbdevfs_setinterface), interface, &data)) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_setinterface s;
    std::memcpy(&s, data.data(), sizeof s);
    int r = 0;
    {
        std::lock_guard lock(mutex_);
        r = checkInterface(client, s.interface);
        if (r == 0 && s.altsetting != 0) r = -EINVAL; // one alternate setting
        if (r == 0) halted_[0] = halted_[1] = false;  // a new setting resets the endpoints' state
    }
    umockdev_ioctl_client_complete(client, r ? -1 : 0, -r);
}

void Device::getDriver(UMockdevIoctlClient* client, UMockdevIoctlData*)
{
    umockdev_ioctl_client_complete(client, -1, ENODATA); // no kernel driver is bound to the interface
}

void Device::driverIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    Bytes data;
    unsigned first = 0;
    if (!readWord(arg, sizeof(usbdevfs_ioctl), first, &data)) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_ioctl io;
    std::memcpy(&io, data.data(), sizeof io);
    if (io.ifno != interfaceNumber)
        umockdev_ioctl_client_complete(client, -1, EINVAL);
    else if (io.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT))
        umockdev_ioctl_client_complete(client, -1, ENODATA); // no driver to detach
    else if (io.ioctl_code == static_cast<int>(USBDEVFS_CONNECT))
        umockdev_ioctl_client_complete(client, 0, 0);
    else
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
}

void Device::clearHalt(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    unsigned int endpoint = 0;
    if (!readWord(arg, sizeof endpoint, endpoint)) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    if (endpoint != commandEndpoint && endpoint != replyEndpoint) {
        umockdev_ioctl_client_complete(client, -1, ENOENT); // usbfs: no such endpoint
        return;
    }
    After after;
    int r = 0;
    {
        std::lock_guard lock(mutex_);
        if (!expected(Expectation::clearHalt(static_cast<uint8_t>(endpoint)), after)) {
            r = -EPROTO;
        } else if (setup_.clearHaltFails) {
            r = -EIO;
        } else {
            bool& halted = halted_[endpoint == replyEndpoint ? 1 : 0];
            Event e;
            e.kind = Event::Kind::ClearHalt;
            e.endpoint = static_cast<uint8_t>(endpoint);
            e.wasHalted = halted;
            halted = false;
            emit(e, after);
        }
    }
    after.run();
    umockdev_ioctl_client_complete(client, r ? -1 : 0, -r);
}

int Device::answerControl(const usb_ctrlrequest& setup, Bytes& data, UMockdevIoctlClient* client, After& after)
{
    const unsigned length = setup.wLength;
    const unsigned value = setup.wValue, index = setup.wIndex;
    const bool in = setup.bRequestType & USB_DIR_IN;
    const unsigned type = setup.bRequestType & USB_TYPE_MASK, recipient = setup.bRequestType & USB_RECIP_MASK;
    int status = -EPIPE; // what the device does not know it stalls
    Bytes answer;
    // usbfs's checks before anything goes out: a request for an interface or endpoint names one that exists, and
    // the handle may use its interface (it claims it when free).
    if (type != USB_TYPE_VENDOR && recipient == USB_RECIP_INTERFACE) {
        if (const int r = checkInterface(client, index & 0xFF); r != 0) return r;
    } else if (type != USB_TYPE_VENDOR && recipient == USB_RECIP_ENDPOINT && (index & 0x7F) != 0) {
        const unsigned ep = index & 0xFF;
        if (ep != commandEndpoint && ep != replyEndpoint) return -ENOENT;
        if (const int r = checkInterface(client, interfaceNumber); r != 0) return r;
    }
    const bool haltFeature = recipient == USB_RECIP_ENDPOINT && value == USB_ENDPOINT_HALT;
    if (type == USB_TYPE_STANDARD) switch (setup.bRequest) {
        case USB_REQ_GET_STATUS:
            if (in && length >= 2) {
                const bool halted =
                    recipient == USB_RECIP_ENDPOINT && (((index & 0xFF) == commandEndpoint && halted_[0]) ||
                                                        ((index & 0xFF) == replyEndpoint && halted_[1]));
                answer = {static_cast<uint8_t>(halted ? 1 : 0), 0}; // bus powered, no remote wake-up
                status = 0;
            }
            break;
        case USB_REQ_CLEAR_FEATURE:
        case USB_REQ_SET_FEATURE:
            if (!in && haltFeature && (index & 0x7F) != 0) {
                halted_[(index & 0xFF) == replyEndpoint ? 1 : 0] = setup.bRequest == USB_REQ_SET_FEATURE;
                status = 0;
            }
            break;
        case USB_REQ_GET_DESCRIPTOR:
            if (in && recipient == USB_RECIP_DEVICE) {
                // A full-speed device has no device qualifier, other-speed configuration, BOS or debug descriptor.
                const unsigned kind = value >> 8, which = value & 0xFF;
                if (kind == USB_DT_DEVICE && which == 0) answer = deviceDescriptor();
                if (kind == USB_DT_CONFIG && which == 0) answer = configurationDescriptor();
                if (kind == USB_DT_STRING) answer = stringDescriptor(static_cast<int>(which));
                if (!answer.empty()) status = 0;
            }
            break;
        case USB_REQ_GET_CONFIGURATION:
            if (in && recipient == USB_RECIP_DEVICE) answer = {static_cast<uint8_t>(configuration_)}, status = 0;
            break;
        case USB_REQ_GET_INTERFACE:
            if (in && recipient == USB_RECIP_INTERFACE) answer = {0}, status = 0;
            break;
        case USB_REQ_SET_CONFIGURATION:
            if (!in && recipient == USB_RECIP_DEVICE && value <= configurationValue)
                configuration_ = static_cast<int>(value), status = 0;
            break;
        case USB_REQ_SET_INTERFACE:
            if (!in && recipient == USB_RECIP_INTERFACE && value == 0) status = 0;
            break;
        default: break;
        }
    if (status == 0 && in) {
        if (answer.size() > length) answer.resize(length);
        data = std::move(answer);
    } else if (status == 0) {
        data.resize(length); // the device took the data stage
    } else {
        data.clear();
    }
    char text[96];
    std::snprintf(text, sizeof text, "control %02x %02x %04x %04x %u: %s", setup.bRequestType, setup.bRequest, value,
                  index, length, status == 0 ? (std::to_string(data.size()) + " bytes").c_str() : "stall");
    Event e;
    e.kind = Event::Kind::Request;
    e.text = text;
    emit(e, after);
    return status;
}

void Device::control(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    g_autoptr(UMockdevIoctlData) transfer = resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
    if (!transfer) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_ctrltransfer c;
    std::memcpy(&c, transfer->data, sizeof c);
    g_autoptr(UMockdevIoctlData) buffer =
        c.wLength ? resolve(transfer, offsetof(usbdevfs_ctrltransfer, data), c.wLength) : nullptr;
    if (c.wLength && !buffer) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    const usb_ctrlrequest setup = {c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength};
    Bytes data;
    After after;
    int status = 0;
    {
        std::lock_guard lock(mutex_);
        status = answerControl(setup, data, client, after);
    }
    after.run();
    if (status == 0 && (c.bRequestType & USB_DIR_IN) && !data.empty())
        std::memcpy(buffer->data, data.data(), data.size());
    // A synchronous control transfer returns the bytes moved.
    umockdev_ioctl_client_complete(client, status ? -1 : static_cast<long>(data.size()), -status);
}

void Device::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    Urb u;
    u.urb = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!u.urb) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    usbdevfs_urb urb;
    std::memcpy(&urb, u.urb->data, sizeof urb);
    const bool isControl = urb.type == USBDEVFS_URB_TYPE_CONTROL;
    int refused = 0;
    if (urb.buffer_length < 0)
        refused = EINVAL;
    else if (isControl ? urb.endpoint != 0 : urb.endpoint == 0 || urb.endpoint == 0x80)
        refused = EINVAL; // a transfer type the endpoint does not have
    else if (!isControl && urb.endpoint != commandEndpoint && urb.endpoint != replyEndpoint)
        refused = ENOENT; // usbfs: no such endpoint
    else if (!isControl && urb.type != USBDEVFS_URB_TYPE_BULK)
        refused = EINVAL; // both endpoints are bulk
    else if (isControl && static_cast<size_t>(urb.buffer_length) < setupSize)
        refused = EINVAL;
    if (!refused && urb.buffer_length > 0) {
        u.buffer = resolve(u.urb, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(urb.buffer_length));
        if (!u.buffer) refused = EFAULT;
    }
    const bool in = isControl ? false : urb.endpoint == replyEndpoint;
    // A request whose data cannot be read (the program died in the middle of it) is dropped: no packet is made of
    // the zeros umockdev left in its place.
    if (!refused && !in && u.buffer && allZero(u.buffer->data, static_cast<size_t>(urb.buffer_length)) &&
        !stillThere(u.urb, u.buffer->client_addr))
        refused = EFAULT;
    if (refused) {
        release(u);
        umockdev_ioctl_client_complete(client, -1, refused);
        return;
    }
    u.in = in;
    u.length = urb.buffer_length;
    After after;
    int result = 0;
    {
        std::unique_lock lock(mutex_);
        u.generation = generation_;
        u.client = client;
        watch(client);
        if (const int r = isControl ? 0 : checkInterface(client, interfaceNumber); r != 0) {
            result = r;
        } else if (isControl) {
            usb_ctrlrequest setup;
            std::memcpy(&setup, u.buffer->data, setupSize);
            Bytes data;
            if (setup.wLength > static_cast<size_t>(urb.buffer_length) - setupSize) {
                result = -EINVAL;
            } else {
                u.status = answerControl(setup, data, client, after);
                if (u.status == 0 && (setup.bRequestType & USB_DIR_IN)) {
                    u.reply.assign(u.buffer->data, u.buffer->data + setupSize);
                    u.reply.insert(u.reply.end(), data.begin(), data.end());
                }
                u.actual = static_cast<int>(data.size());
                u.in = true; // written back like an IN transfer
                if (u.status < 0 && u.status != -EPIPE)
                    result = u.status; // refused at submit
                else
                    done_.push_back(std::move(u));
            }
        } else if (halted_[in ? 1 : 0]) {
            // A halted endpoint moves nothing until the program clears it.
            u.status = -EPIPE;
            done_.push_back(std::move(u));
        } else if (in) {
            reply(std::move(u), after);
        } else if (urb.buffer_length == 0) {
            u.actual = 0;
            done_.push_back(std::move(u));
            Event e;
            e.kind = Event::Kind::Request;
            e.text = "zero-length packet on 0x01";
            emit(e, after);
        } else {
            u.actual = urb.buffer_length;
            command(std::move(u), urb, after, lock); // unlocks while the behaviour runs
        }
        updateReadiness();
    }
    after.run();
    if (result) {
        release(u);
        umockdev_ioctl_client_complete(client, -1, -result);
        return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
}

void Device::command(Urb u, const usbdevfs_urb& urb, After& after, std::unique_lock<std::mutex>& lock)
{
    Packet packet;
    packet.sequence = log_.packetCount++;
    packet.station = index_;
    packet.time = since(plan_.start);
    packet.length = urb.buffer_length;
    if (replied_) packet.sinceReply = std::chrono::steady_clock::now() - lastReply_;
    std::memcpy(packet.bytes.data(), u.buffer->data, static_cast<size_t>(std::min(urb.buffer_length, packetSize)));
    if (plan_.record) log_.packets.push_back(packet);
    if (plan_.stopAfter != 0 && log_.packetCount == plan_.stopAfter) stopSoon(after);
    if (!expected(Expectation::command(packet.bytes), after)) {
        u.status = -EPROTO; // strict mode failed: every transfer fails until the program is stopped
        done_.push_back(std::move(u));
        return;
    }
    // The behaviour runs without the lock (it may take its time, or write a log); requests come one at a time on
    // umockdev's thread, so nothing else of the program's is answered meanwhile.
    const std::shared_ptr<const Behaviour> behaviour = behaviour_;
    lock.unlock();
    const Answer own = behaviour && *behaviour ? (*behaviour)(packet) : Answer::timeout();
    lock.lock();
    const auto now = std::chrono::steady_clock::now();
    // A late answer of the packet before takes this packet's place; this one may be late in turn.
    std::optional<Answer> previous = std::move(lateAnswer_);
    lateAnswer_.reset();
    if (own.late) {
        lateAnswer_ = own;
        lateAnswer_->late = false;
        lateAnswer_->delay = {};
    }
    Answer forReply = previous ? *previous : own.late || own.commandTimeout ? Answer::timeout() : own;
    if (own.stallCommand) {
        u.status = -EPIPE;
        halted_[0] = true;
    }
    if (own.commandTimeout)
        inFlight_.push_back(std::move(u)); // the base station never takes it: ends when the program discards it
    else
        done_.push_back(std::move(u)); // actual_length of an OUT transfer is its buffer length
    // A reply transfer submitted before its command (as asynchronous clients do) gets the answer now.
    for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
        if (!it->in || it->due != std::chrono::steady_clock::time_point {}) continue;
        if (forReply.kind == Answer::Kind::Timeout) return;
        Urb waiting = std::move(*it);
        inFlight_.erase(it);
        if (forReply.delay.count() > 0) {
            waiting.due = now + forReply.delay;
            complete(std::move(waiting), forReply, after);
            scheduleDue();
        } else {
            complete(std::move(waiting), forReply, after);
        }
        return;
    }
    nextAnswer_ = std::move(forReply);
    answerDue_ = now + nextAnswer_.delay;
    haveAnswer_ = true;
}

void Device::reply(Urb u, After& after)
{
    if (!log_.unexpected.empty()) {
        u.status = -EPROTO;
        done_.push_back(std::move(u));
        return;
    }
    if (!haveAnswer_) {
        inFlight_.push_back(std::move(u)); // until a command packet comes, or the program's time-out
        return;
    }
    const Answer answer = std::move(nextAnswer_);
    haveAnswer_ = false;
    if (answer.kind == Answer::Kind::Timeout) {
        inFlight_.push_back(std::move(u));
        return;
    }
    if (std::chrono::steady_clock::now() < answerDue_) u.due = answerDue_;
    const bool delayed = u.due != std::chrono::steady_clock::time_point {};
    complete(std::move(u), answer, after);
    if (delayed) scheduleDue();
}

void Device::complete(Urb u, const Answer& answer, After& after)
{
    switch (answer.kind) {
    case Answer::Kind::Reply:
        u.reply = answer.reply;
        if (u.reply.size() > static_cast<size_t>(u.length)) {
            u.reply.resize(static_cast<size_t>(u.length));
            u.status = -EOVERFLOW; // the packet was longer than the buffer: babble
        }
        break;
    case Answer::Kind::Timeout: break; // not given here
    case Answer::Kind::Stall:
        u.status = -EPIPE;
        halted_[1] = true;
        break;
    case Answer::Kind::Unplug:
    case Answer::Kind::Replug: u.status = -ESHUTDOWN; break;
    }
    const bool delayed = u.due != std::chrono::steady_clock::time_point {};
    if (delayed)
        inFlight_.push_back(std::move(u));
    else
        done_.push_back(std::move(u));
    if (answer.kind == Answer::Kind::Unplug || answer.kind == Answer::Kind::Replug) {
        vanish(after);
        if (answer.kind == Answer::Kind::Replug) replugAt_ = std::chrono::steady_clock::now() + answer.replugAfter;
    }
}

void Device::scheduleDue()
{
    if (!context_) return;
    std::chrono::steady_clock::time_point first {};
    for (const Urb& u : inFlight_)
        if (u.due != std::chrono::steady_clock::time_point {} &&
            (first == std::chrono::steady_clock::time_point {} || u.due < first))
            first = u.due;
    if (dueTimer_) {
        g_source_destroy(dueTimer_);
        g_source_unref(dueTimer_);
        dueTimer_ = nullptr;
    }
    if (first == std::chrono::steady_clock::time_point {}) return;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - std::chrono::steady_clock::now());
    dueTimer_ = g_timeout_source_new(static_cast<guint>(std::max<long>(0, wait.count())));
    g_source_set_callback(dueTimer_, onDue, this, nullptr);
    g_source_attach(dueTimer_, context_);
}

gboolean Device::onDue(gpointer self)
{
    auto& d = *static_cast<Device*>(self);
    std::lock_guard lock(d.mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = d.inFlight_.begin(); it != d.inFlight_.end();) {
        if (it->due != std::chrono::steady_clock::time_point {} && it->due <= now) {
            d.done_.push_back(std::move(*it));
            it = d.inFlight_.erase(it);
        } else {
            ++it;
        }
    }
    if (d.dueTimer_ == g_main_current_source()) {
        g_source_unref(d.dueTimer_);
        d.dueTimer_ = nullptr;
    }
    d.scheduleDue();
    d.updateReadiness();
    return G_SOURCE_REMOVE;
}

void Device::vanish(After& after)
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
    emit(e, after);
    after.wake = plan_.wake;
}

void Device::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    // Completions are handed out in order, each to the handle that submitted it (two programs may have the node
    // open at once: one reading the serial number while the other steers); a node from before a replug only
    // ever sees its own.
    const char* node = umockdev_ioctl_client_get_devnode(client);
    Urb u;
    int error = 0;
    {
        std::lock_guard lock(mutex_);
        const bool current = node && currentNode_ == node;
        auto it = done_.begin();
        while (it != done_.end() && (it->client != client || (it->generation == generation_) != current)) ++it;
        if (it == done_.end()) {
            error = unplugged_ || !current ? ENODEV : EAGAIN;
        } else {
            u = std::move(*it);
            done_.erase(it);
            if (u.in && u.status == 0) {
                replied_ = true;
                lastReply_ = std::chrono::steady_clock::now();
            }
        }
        updateReadiness();
    }
    if (error) {
        umockdev_ioctl_client_complete(client, -1, error);
        return;
    }
    g_autoptr(UMockdevIoctlData) pointer = resolve(arg, 0, sizeof(void*));
    if (!pointer) {
        release(u); // the program is gone: nobody will reap this URB
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
    urb->status = u.status;
    // A bulk IN moved its reply (cut to the buffer on an overflow); an OUT or a control transfer what it says.
    urb->actual_length = u.actual < 0 ? static_cast<int>(u.reply.size()) : u.status == 0 ? u.actual : 0;
    if (!u.reply.empty() && u.buffer) std::memcpy(u.buffer->data, u.reply.data(), u.reply.size());
    // The client gets its own URB's address back; the URB and its buffer are written back on completion.
    if (!umockdev_ioctl_data_set_ptr(pointer, 0, u.urb)) {
        release(u);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    umockdev_ioctl_client_complete(client, 0, 0);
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
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
            if (it->urb->client_addr != reinterpret_cast<gulong>(address)) continue;
            it->status = -ENOENT;
            it->reply.clear();
            it->actual = 0;
            done_.push_back(std::move(*it));
            inFlight_.erase(it);
            found = true;
            break;
        }
        updateReadiness();
    }
    umockdev_ioctl_client_complete(client, found ? 0 : -1, found ? 0 : EINVAL);
}

void Device::emit(Event event, After& after)
{
    event.time = since(plan_.start);
    event.station = index_;
    event.afterPackets = log_.packetCount;
    log_.events.push_back(event);
    if (plan_.onEvent) {
        after.onEvent = plan_.onEvent;
        after.events.push_back(std::move(event));
    }
}

bool Device::expected(const Expectation& came, After& after)
{
    if (!plan_.expect || !log_.unexpected.empty()) return log_.unexpected.empty();
    const std::vector<Expectation>& list = *plan_.expect;
    const size_t n = expectIndex_++;
    if (n < list.size() && list[n].matches(came)) return true;
    log_.unexpected = "request " + std::to_string(n + 1) + ": expected " +
                      (n < list.size() ? list[n].describe() : std::string("nothing more")) + ", came " +
                      came.describe();
    stopSoon(after);
    return false;
}

void Device::stopSoon(After& after)
{
    stopDue_ = true;
    after.wake = plan_.wake;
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
    owner_ = nullptr;
    for (UMockdevIoctlClient* client : watched_) {
        g_signal_handlers_disconnect_by_func(client, reinterpret_cast<gpointer>(onClientNotify), this);
        g_object_unref(client);
    }
    watched_.clear();
}

} // namespace station::detail
