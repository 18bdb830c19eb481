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

// The root hub's descriptors as the kernel makes a full-speed host controller's: device 1d6b:0001 (USB 1.10, hub
// class), its configuration (self powered, remote wake-up), its interface and its one interrupt endpoint.
Bytes rootHubDescriptors()
{
    constexpr uint16_t usb11 = 0x0110, linuxFoundation = 0x1d6b, fullSpeedHub = 0x0001, kernelRelease = 0x0601;
    constexpr uint8_t manufacturer = 3, product = 2, serial = 1, selfPoweredWakeUp = 0xe0, statusEndpoint = 0x81;
    constexpr uint8_t statusPacketSize = 2, statusInterval = 255; // bytes; ms
    constexpr unsigned total = USB_DT_CONFIG_SIZE + USB_DT_INTERFACE_SIZE + USB_DT_ENDPOINT_SIZE;
    Bytes bytes = {USB_DT_DEVICE_SIZE,
                   USB_DT_DEVICE,
                   low(usb11),
                   high(usb11),
                   USB_CLASS_HUB,
                   0,
                   0,
                   packetSize,
                   low(linuxFoundation),
                   high(linuxFoundation),
                   low(fullSpeedHub),
                   high(fullSpeedHub),
                   low(kernelRelease),
                   high(kernelRelease),
                   manufacturer,
                   product,
                   serial,
                   1};
    const Bytes configuration = {
        USB_DT_CONFIG_SIZE, USB_DT_CONFIG, low(total), high(total), 1, 1, 0, selfPoweredWakeUp, 0};
    const Bytes interface = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 1, USB_CLASS_HUB, 0, 0, 0};
    const Bytes endpoint = {USB_DT_ENDPOINT_SIZE,  USB_DT_ENDPOINT,  statusEndpoint,
                            USB_ENDPOINT_XFER_INT, statusPacketSize, 0,
                            statusInterval};
    for (const Bytes* part : {&configuration, &interface, &endpoint})
        bytes.insert(bytes.end(), part->begin(), part->end());
    return bytes;
}

// The root hub of bus 1 with `ports` ports, and its interface, in sysfs and udev. It has no node: nothing here
// answers its requests.
std::string rootHubDescription(int ports)
{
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
           hexOf(rootHubDescriptors()) +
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

// usbfs's checks of a URB before anything goes out: 0, or the errno it refuses the submission with.
int refusalOf(const usbdevfs_urb& urb)
{
    const bool isControl = urb.type == USBDEVFS_URB_TYPE_CONTROL;
    if (urb.buffer_length < 0) return EINVAL;
    if (isControl ? urb.endpoint != 0 : urb.endpoint == 0 || urb.endpoint == 0x80)
        return EINVAL; // a transfer type the endpoint does not have
    if (!isControl && urb.endpoint != commandEndpoint && urb.endpoint != replyEndpoint)
        return ENOENT;                                                   // usbfs: no such endpoint
    if (!isControl && urb.type != USBDEVFS_URB_TYPE_BULK) return EINVAL; // both endpoints are bulk
    if (isControl && static_cast<size_t>(urb.buffer_length) < setupSize) return EINVAL;
    return 0;
}

} // namespace

void Device::After::run()
{
    if (onEvent && !events.empty()) {
        const std::lock_guard oneAtATime(*hookLock);
        for (const Event& e : events) onEvent(e);
    }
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

struct Device::Bus {
    struct Unref {
        void operator()(gpointer object) const { g_object_unref(object); }
    };
    // One testbed per program that uses the bus, each with every base station: umockdev's preload names a
    // program's uevent socket ROOT/eventN after its descriptor number N, which two copies of one program share, so
    // in one testbed the second would take the first's socket (or fail to bind it: libusb_init then fails with
    // LIBUSB_ERROR_OTHER).
    std::vector<std::unique_ptr<UMockdevTestbed, Unref>> testbeds;
    std::vector<std::string> roots;
};

Device::Device(const DeviceSetup& setup, int index, Device* first)
    : setup_(setup), index_(index), devnum_(firstDevnum + index)
{
    if (index < static_cast<int>(setup.serials.size())) setup_.serial = setup.serials[static_cast<size_t>(index)];
    devnumStep_ = std::max(1, setup.stations);
    if (first) { // the same bus: the first one made the testbeds and their root hubs
        bus_ = first->bus_;
        behaviourLock_ = first->behaviourLock_;
    } else {
        bus_ = std::make_shared<Bus>();
        for (int k = 0; k < std::clamp(setup.programs, 1, maxStations); ++k) makeTestbed(std::max(1, setup.stations));
        behaviourLock_ = std::make_shared<std::mutex>();
    }
    if (!setup.present) return;
    server_ = std::make_unique<IoctlServer>([this](IoctlClient& client) { handle(client); },
                                            [this](IoctlClient& client) { onClosed(client); }, [this] { onDue(); });
    currentNode_ = nodeOf(devnum_);
    plugIn(devnum_);
    if (setup.denyAccess)
        for (const std::string& root : bus_->roots) chmod((root + currentNode_).c_str(), 0000);
}

const std::vector<std::string>& Device::roots() const
{
    return bus_->roots;
}

void Device::makeTestbed(int ports)
{
    bus_->testbeds.emplace_back(umockdev_testbed_new());
    UMockdevTestbed* testbed = bus_->testbeds.back().get();
    if (!testbed) throw Error(Error::Kind::Setup, "cannot create the umockdev testbed");
    g_autofree char* folder = umockdev_testbed_get_root_dir(testbed);
    const std::string root = folder ? folder : "";
    bus_->roots.push_back(root);
    g_autoptr(GError) error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, rootHubDescription(ports).c_str(), &error))
        throw Error(Error::Kind::Setup,
                    "cannot create the emulated bus in " + root + ": " + (error ? error->message : "unknown error"));
}

// The server goes first (the last member), then the queues with their URBs, the nodes' FIFOs and the bus: the last
// base station's removes the testbeds' folders.
Device::~Device() = default;

void Device::plugIn(int devnum)
{
    const std::string node = nodeOf(devnum);
    // The node is answered before the device appears, as libusb's own tests do: no request can come unanswered.
    // The socket is where umockdev's preload looks for a node's ioctls. The interface goes in after its device,
    // so that its parent exists.
    for (size_t k = 0; k < bus_->roots.size(); ++k) {
        const std::string& root = bus_->roots[k];
        UMockdevTestbed* testbed = bus_->testbeds[k].get();
        server_->listen(node, root + "/ioctl" + node);
        g_autoptr(GError) error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed, deviceDescription(devnum, setup_.serial, index_ + 1).c_str(),
                                              &error) ||
            !umockdev_testbed_add_from_string(testbed, interfaceDescription(index_ + 1).c_str(), &error))
            throw Error(Error::Kind::Setup, "cannot create the emulated base station in " + root + ": " +
                                                (error ? error->message : "unknown error"));
    }
    makeNodeFifos(node);
}

// umockdev makes the node a plain file, which always polls ready: libusb, which waits for the node to be writable
// before it reaps, would ask again and again while a reply is overdue. A FIFO in its place, kept full by the
// station while nothing is to be reaped, lets libusb sleep in poll. The preload answers the ioctls over its socket
// whatever the node is.
void Device::makeNodeFifos(const std::string& node)
{
    std::lock_guard lock(mutex_);
    fifos_.clear(); // an old node stays empty, so writable: its handles reap ENODEV at once
    for (const std::string& root : bus_->roots) {
        const std::string path = root + node;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || unlink(path.c_str()) != 0 || mkfifo(path.c_str(), 0600) != 0 ||
            chmod(path.c_str(), st.st_mode & 07777) != 0)
            throw Error(Error::Kind::Setup, "cannot make the device node " + path + ": " + std::strerror(errno));
        UniqueFd fifo(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fifo) throw Error(Error::Kind::Setup, "cannot open the device node " + path + ": " + std::strerror(errno));
        fcntl(fifo.get(), F_SETPIPE_SZ, fifoSize); // the default size works too, with more to fill
        const int capacity = fcntl(fifo.get(), F_GETPIPE_SZ);
        fifoCapacity_ = capacity > 0 ? std::min<size_t>(static_cast<size_t>(capacity), 65536) : fifoSize;
        fifos_.push_back(std::move(fifo));
    }
    fifoReady_ = true; // empty
    updateReadiness();
}

void Device::updateReadiness()
{
    if (fifos_.empty()) return;
    bool ready = unplugged_;
    for (const Urb& u : done_) ready = ready || u.generation == generation_;
    if (ready == fifoReady_) return;
    for (const UniqueFd& fifo : fifos_) setFifoReady(fifo.get(), ready);
    fifoReady_ = ready;
}

void Device::setFifoReady(int fifo, bool ready) const
{
    // One call each way when the pipe is its one page (two for the default size, whose write fills it in part).
    static thread_local char scratch[65536];
    if (ready)
        while (read(fifo, scratch, sizeof scratch) == static_cast<ssize_t>(sizeof scratch)) {}
    else
        while (write(fifo, scratch, fifoCapacity_) > 0 && fifoCapacity_ > fifoSize) {}
}

std::string Device::nodePath() const
{
    std::lock_guard lock(mutex_);
    return bus_->roots.front() + currentNode_;
}

void Device::beginRun(RunPlan plan)
{
    std::lock_guard lock(mutex_);
    dropAll();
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
    dropAll(); // URBs of a program that is gone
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
        ++uevents_;
        for (size_t k = 0; k < bus_->roots.size(); ++k) {
            umockdev_testbed_remove_device(bus_->testbeds[k].get(), interfacePathOf(index_ + 1).c_str());
            umockdev_testbed_remove_device(bus_->testbeds[k].get(), sysfsPathOf(index_ + 1).c_str());
            announce(bus_->roots[k], "remove", removedDevnum, index_ + 1, uevents_);
        }
    }
    if (devnum != 0) {
        plugIn(devnum);
        {
            std::lock_guard lock(mutex_);
            unplugged_ = false; // only now: until the new node is a FIFO, the old one must stay writable
            updateReadiness();
        }
        ++uevents_;
        for (const std::string& root : bus_->roots) announce(root, "add", devnum, index_ + 1, uevents_);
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

void Device::onClosed(IoctlClient& client)
{
    std::lock_guard lock(mutex_);
    if (owner_ == &client) owner_ = nullptr;
    // Its URBs end with it, as the kernel kills a closed handle's: a later command must not answer them.
    for (auto* queue : {&inFlight_, &done_})
        std::erase_if(*queue, [&client](const Urb& u) { return u.client == &client; });
    updateReadiness();
}

void Device::handle(IoctlClient& client)
{
    const unsigned long request = client.request();
    bool gone = false;
    {
        std::lock_guard lock(mutex_);
        // A node left from before a replug, or the device after an unplug: only completions already made can
        // still be collected.
        gone = unplugged_ || currentNode_ != client.node();
    }
    if (gone && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
        client.complete(-1, ENODEV);
        return;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: capabilities(client); return;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: claim(client); return;
    case USBDEVFS_RELEASEINTERFACE: releaseInterface(client); return;
    case USBDEVFS_SETCONFIGURATION: setConfiguration(client); return;
    case USBDEVFS_SETINTERFACE: setInterface(client); return;
    case USBDEVFS_GETDRIVER: client.complete(-1, ENODATA); return; // no kernel driver is bound to the interface
    case USBDEVFS_IOCTL: driverIoctl(client); return;
    case USBDEVFS_GET_SPEED: client.complete(USB_SPEED_FULL, 0); return;
    case USBDEVFS_CLEAR_HALT: clearHalt(client); return;
    case USBDEVFS_RESETEP: client.complete(0, 0); return;
    case USBDEVFS_RESET: reset(client); return;
    case USBDEVFS_CONTROL: control(client); return;
    case USBDEVFS_SUBMITURB: submit(client); return;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: reap(client); return;
    case USBDEVFS_DISCARDURB: discard(client); return;
    default: return; // the server answers ENOTTY
    }
}

void Device::reset(IoctlClient& client)
{
    {
        std::lock_guard lock(mutex_);
        halted_[0] = halted_[1] = false;
    }
    client.complete(0, 0);
}

void Device::capabilities(IoctlClient& client)
{
    const MemoryPtr caps = client.read(client.argument(), sizeof(uint32_t));
    if (!caps) {
        client.complete(-1, EFAULT);
        return;
    }
    const uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                           USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
    std::memcpy(caps->data(), &value, sizeof value);
    client.complete(0, 0, {caps.get()});
}

int Device::checkInterface(IoctlClient* client, unsigned interface)
{
    if (interface >= 32) return -EINVAL; // usbfs keeps a 32-bit set of claims per handle
    if (interface != interfaceNumber || configuration_ == 0) return -ENOENT;
    if (owner_ == client) return 0;
    // Another program holds the interface (--busy, or another handle here): usbfs refuses the claim and every URB
    // on its endpoints with EBUSY (a URB on an interface its handle did not claim claims it first), which libusb
    // reports as -6 for the claim and -1 (LIBUSB_ERROR_IO) at each transfer's submit.
    if (setup_.claimBusy || owner_) return -EBUSY;
    owner_ = client;
    return 0;
}

// Reads the first 32-bit word of the argument (an interface or configuration number); false when it cannot be read.
static bool readWord(IoctlClient& client, size_t length, unsigned& value, Bytes* rest = nullptr)
{
    const MemoryPtr data = client.read(client.argument(), length);
    if (!data) return false;
    std::memcpy(&value, data->data(), sizeof value);
    if (rest) rest->assign(data->data(), data->data() + length);
    return true;
}

void Device::claim(IoctlClient& client)
{
    // USBDEVFS_DISCONNECT_CLAIM (libusb's auto-detach) starts with the interface number too; no kernel driver is
    // bound here, so it only claims.
    const unsigned long request = client.request();
    unsigned interface = 0;
    if (!readWord(client, request == USBDEVFS_CLAIMINTERFACE ? sizeof(unsigned) : sizeof(usbdevfs_disconnect_claim),
                  interface)) {
        client.complete(-1, EFAULT);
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
            r = checkInterface(&client, interface);
    }
    after.run();
    client.complete(r ? -1 : 0, -r);
}

void Device::releaseInterface(IoctlClient& client)
{
    unsigned interface = 0;
    if (!readWord(client, sizeof(unsigned), interface)) {
        client.complete(-1, EFAULT);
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
        else if (owner_ != &client)
            r = -EINVAL; // usbfs: not claimed by this handle
        else
            owner_ = nullptr; // the handle stays watched: its URBs go when it closes
    }
    after.run();
    client.complete(r ? -1 : 0, -r);
}

void Device::setConfiguration(IoctlClient& client)
{
    unsigned value = 0;
    if (!readWord(client, sizeof(unsigned), value)) {
        client.complete(-1, EFAULT);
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
    client.complete(r ? -1 : 0, -r);
}

void Device::setInterface(IoctlClient& client)
{
    Bytes data;
    unsigned interface = 0;
    if (!readWord(client, sizeof(usbdevfs_setinterface), interface, &data)) {
        client.complete(-1, EFAULT);
        return;
    }
    usbdevfs_setinterface s;
    std::memcpy(&s, data.data(), sizeof s);
    int r = 0;
    {
        std::lock_guard lock(mutex_);
        r = checkInterface(&client, s.interface);
        if (r == 0 && s.altsetting != 0) r = -EINVAL; // one alternate setting
        if (r == 0) halted_[0] = halted_[1] = false;  // a new setting resets the endpoints' state
    }
    client.complete(r ? -1 : 0, -r);
}

void Device::driverIoctl(IoctlClient& client)
{
    Bytes data;
    unsigned first = 0;
    if (!readWord(client, sizeof(usbdevfs_ioctl), first, &data)) {
        client.complete(-1, EFAULT);
        return;
    }
    usbdevfs_ioctl io;
    std::memcpy(&io, data.data(), sizeof io);
    if (io.ifno != interfaceNumber)
        client.complete(-1, EINVAL);
    else if (io.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT))
        client.complete(-1, ENODATA); // no driver to detach
    else if (io.ioctl_code == static_cast<int>(USBDEVFS_CONNECT))
        client.complete(0, 0);
    else
        client.complete(-1, ENOTTY);
}

void Device::clearHalt(IoctlClient& client)
{
    unsigned int endpoint = 0;
    if (!readWord(client, sizeof endpoint, endpoint)) {
        client.complete(-1, EFAULT);
        return;
    }
    if (endpoint != commandEndpoint && endpoint != replyEndpoint) {
        client.complete(-1, ENOENT); // usbfs: no such endpoint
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
    client.complete(r ? -1 : 0, -r);
}

int Device::answerControl(const usb_ctrlrequest& setup, Bytes& data, IoctlClient* client, After& after)
{
    if (const int r = checkControlTarget(setup, client); r != 0) return r;
    const unsigned length = setup.wLength;
    const bool in = setup.bRequestType & USB_DIR_IN;
    // What the device does not know it stalls; an OUT's data stage it takes whole.
    const std::optional<Bytes> answer =
        (setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD ? answerStandard(setup) : std::nullopt;
    const int status = answer ? 0 : -EPIPE;
    if (!answer)
        data.clear();
    else if (in)
        data.assign(answer->begin(), answer->begin() + std::min<size_t>(answer->size(), length));
    else
        data.assign(length, 0);
    char text[96];
    std::snprintf(text, sizeof text, "control %02x %02x %04x %04x %u: %s", setup.bRequestType, setup.bRequest,
                  setup.wValue, setup.wIndex, length,
                  status == 0 ? (std::to_string(data.size()) + " bytes").c_str() : "stall");
    Event e;
    e.kind = Event::Kind::Request;
    e.text = text;
    emit(e, after);
    return status;
}

int Device::checkControlTarget(const usb_ctrlrequest& setup, IoctlClient* client)
{
    // usbfs's checks before anything goes out: a request for an interface or endpoint names one that exists, and
    // the handle may use its interface (it claims it when free). A vendor request goes out as it is.
    const unsigned recipient = setup.bRequestType & USB_RECIP_MASK, index = setup.wIndex;
    if ((setup.bRequestType & USB_TYPE_MASK) == USB_TYPE_VENDOR) return 0;
    if (recipient == USB_RECIP_INTERFACE) return checkInterface(client, index & 0xFF);
    if (recipient != USB_RECIP_ENDPOINT || (index & 0x7F) == 0) return 0;
    const unsigned endpoint = index & 0xFF;
    if (endpoint != commandEndpoint && endpoint != replyEndpoint) return -ENOENT;
    return checkInterface(client, interfaceNumber);
}

std::optional<Bytes> Device::answerStandard(const usb_ctrlrequest& setup)
{
    // The standard requests a full-speed device answers (USB 2.0, chapter 9), each with its answer: the data
    // stage of an IN, empty for an OUT; none (a stall) for a form of it the device does not have.
    struct Standard {
        uint8_t request;
        std::optional<Bytes> (Device::*answer)(const usb_ctrlrequest&);
    };
    static constexpr Standard requests[] = {
        {USB_REQ_GET_STATUS, &Device::getStatus},
        {USB_REQ_CLEAR_FEATURE, &Device::haltFeature},
        {USB_REQ_SET_FEATURE, &Device::haltFeature},
        {USB_REQ_GET_DESCRIPTOR, &Device::getDescriptor},
        {USB_REQ_GET_CONFIGURATION, &Device::getConfiguration},
        {USB_REQ_GET_INTERFACE, &Device::getInterface},
        {USB_REQ_SET_CONFIGURATION, &Device::setConfigurationRequest},
        {USB_REQ_SET_INTERFACE, &Device::setInterfaceRequest},
    };
    for (const Standard& s : requests)
        if (s.request == setup.bRequest) return (this->*s.answer)(setup);
    return std::nullopt;
}

namespace {

bool isIn(const usb_ctrlrequest& setup)
{
    return setup.bRequestType & USB_DIR_IN;
}
bool isFor(const usb_ctrlrequest& setup, unsigned recipient)
{
    return (setup.bRequestType & USB_RECIP_MASK) == recipient;
}

} // namespace

std::optional<Bytes> Device::getStatus(const usb_ctrlrequest& setup)
{
    if (!isIn(setup) || setup.wLength < 2) return std::nullopt;
    const unsigned endpoint = setup.wIndex & 0xFF;
    const bool halted = isFor(setup, USB_RECIP_ENDPOINT) &&
                        ((endpoint == commandEndpoint && halted_[0]) || (endpoint == replyEndpoint && halted_[1]));
    return Bytes {static_cast<uint8_t>(halted ? 1 : 0), 0}; // bus powered, no remote wake-up
}

std::optional<Bytes> Device::haltFeature(const usb_ctrlrequest& setup)
{
    // CLEAR_FEATURE and SET_FEATURE: the one feature is an endpoint's halt.
    if (isIn(setup) || !isFor(setup, USB_RECIP_ENDPOINT) || setup.wValue != USB_ENDPOINT_HALT ||
        (setup.wIndex & 0x7F) == 0)
        return std::nullopt;
    halted_[(setup.wIndex & 0xFF) == replyEndpoint ? 1 : 0] = setup.bRequest == USB_REQ_SET_FEATURE;
    return Bytes {};
}

std::optional<Bytes> Device::getDescriptor(const usb_ctrlrequest& setup)
{
    if (!isIn(setup) || !isFor(setup, USB_RECIP_DEVICE)) return std::nullopt;
    // A full-speed device has no device qualifier, other-speed configuration, BOS or debug descriptor.
    const unsigned kind = setup.wValue >> 8, which = setup.wValue & 0xFF;
    Bytes answer;
    if (kind == USB_DT_DEVICE && which == 0) answer = deviceDescriptor();
    if (kind == USB_DT_CONFIG && which == 0) answer = configurationDescriptor();
    if (kind == USB_DT_STRING) answer = stringDescriptor(static_cast<int>(which));
    if (answer.empty()) return std::nullopt;
    return answer;
}

std::optional<Bytes> Device::getConfiguration(const usb_ctrlrequest& setup)
{
    if (!isIn(setup) || !isFor(setup, USB_RECIP_DEVICE)) return std::nullopt;
    return Bytes {static_cast<uint8_t>(configuration_)};
}

std::optional<Bytes> Device::getInterface(const usb_ctrlrequest& setup)
{
    if (!isIn(setup) || !isFor(setup, USB_RECIP_INTERFACE)) return std::nullopt;
    return Bytes {0}; // the one alternate setting
}

std::optional<Bytes> Device::setConfigurationRequest(const usb_ctrlrequest& setup)
{
    if (isIn(setup) || !isFor(setup, USB_RECIP_DEVICE) || setup.wValue > configurationValue) return std::nullopt;
    configuration_ = setup.wValue;
    return Bytes {};
}

std::optional<Bytes> Device::setInterfaceRequest(const usb_ctrlrequest& setup)
{
    if (isIn(setup) || !isFor(setup, USB_RECIP_INTERFACE) || setup.wValue != 0) return std::nullopt;
    return Bytes {};
}

void Device::control(IoctlClient& client)
{
    const MemoryPtr transfer = client.read(client.argument(), sizeof(usbdevfs_ctrltransfer));
    if (!transfer) {
        client.complete(-1, EFAULT);
        return;
    }
    usbdevfs_ctrltransfer c;
    std::memcpy(&c, transfer->data(), sizeof c);
    const bool in = c.bRequestType & USB_DIR_IN;
    // An IN's buffer is only written: it is not read first.
    MemoryPtr buffer;
    if (c.wLength && in) {
        buffer = std::make_shared<ClientMemory>();
        buffer->address = reinterpret_cast<uintptr_t>(c.data);
    } else if (c.wLength && !(buffer = client.read(reinterpret_cast<uintptr_t>(c.data), c.wLength))) {
        client.complete(-1, EFAULT);
        return;
    }
    const usb_ctrlrequest setup = {c.bRequestType, c.bRequest, c.wValue, c.wIndex, c.wLength};
    Bytes data;
    After after;
    int status = 0;
    {
        std::lock_guard lock(mutex_);
        status = answerControl(setup, data, &client, after);
    }
    after.run();
    if (status == 0 && in && !data.empty()) buffer->bytes = data;
    // A synchronous control transfer returns the bytes moved.
    client.complete(status ? -1 : static_cast<long>(data.size()), -status,
                    {status == 0 && in ? buffer.get() : nullptr});
}

void Device::submit(IoctlClient& client)
{
    Urb u;
    u.urb = client.read(client.argument(), sizeof(usbdevfs_urb));
    if (!u.urb) {
        client.complete(-1, EFAULT);
        return;
    }
    usbdevfs_urb urb;
    std::memcpy(&urb, u.urb->data(), sizeof urb);
    const bool isControl = urb.type == USBDEVFS_URB_TYPE_CONTROL;
    u.in = !isControl && urb.endpoint == replyEndpoint;
    u.length = urb.buffer_length;
    int refused = refusalOf(urb);
    if (!refused && urb.buffer_length > 0) {
        const auto address = reinterpret_cast<uintptr_t>(urb.buffer);
        if (u.in) { // a bulk IN's buffer is only written: it is not read first
            u.buffer = std::make_shared<ClientMemory>();
            u.buffer->address = address;
        } else if (!(u.buffer = client.read(address, static_cast<size_t>(urb.buffer_length)))) {
            refused = EFAULT; // the program died in the middle of the request
        }
    }
    if (refused) {
        client.complete(-1, refused);
        return;
    }
    After after;
    int result = 0;
    {
        std::unique_lock lock(mutex_);
        u.generation = generation_;
        u.client = &client;
        result = isControl ? submitControl(std::move(u), after) : submitBulk(std::move(u), after, lock);
        updateReadiness();
    }
    after.run();
    client.complete(result ? -1 : 0, -result);
}

int Device::submitControl(Urb u, After& after)
{
    usb_ctrlrequest setup;
    std::memcpy(&setup, u.buffer->data(), setupSize);
    if (setup.wLength > static_cast<size_t>(u.length) - setupSize) return -EINVAL;
    Bytes data;
    u.status = answerControl(setup, data, u.client, after);
    if (u.status == 0 && (setup.bRequestType & USB_DIR_IN)) {
        u.reply.assign(u.buffer->data(), u.buffer->data() + setupSize);
        u.reply.insert(u.reply.end(), data.begin(), data.end());
    }
    u.actual = static_cast<int>(data.size());
    u.in = true;                                             // written back like an IN transfer
    if (u.status < 0 && u.status != -EPIPE) return u.status; // refused at submit
    done_.push_back(std::move(u));
    return 0;
}

int Device::submitBulk(Urb u, After& after, std::unique_lock<std::mutex>& lock)
{
    if (const int r = checkInterface(u.client, interfaceNumber); r != 0) return r;
    if (halted_[u.in ? 1 : 0]) {
        // A halted endpoint moves nothing until the program clears it.
        u.status = -EPIPE;
        done_.push_back(std::move(u));
    } else if (u.in) {
        reply(std::move(u), after);
    } else if (u.length == 0) {
        u.actual = 0;
        done_.push_back(std::move(u));
        Event e;
        e.kind = Event::Kind::Request;
        e.text = "zero-length packet on 0x01";
        emit(e, after);
    } else {
        u.actual = u.length;
        command(std::move(u), after, lock); // unlocks while the behaviour runs
    }
    return 0;
}

// The behaviour runs without the device's lock (it may take its time, or write a log); requests come one at a time
// on the server's thread, so nothing else of the program's is answered meanwhile. The bus's stations call it one at
// a time (behaviourLock_), taken only once the device's lock is let go.
Answer Device::ask(const Packet& packet, std::unique_lock<std::mutex>& lock)
{
    const std::shared_ptr<const Behaviour> behaviour = behaviour_;
    lock.unlock();
    Answer answer = Answer::timeout();
    {
        const std::lock_guard oneAtATime(*behaviourLock_);
        if (behaviour && *behaviour) answer = (*behaviour)(packet);
    }
    lock.lock();
    return answer;
}

void Device::command(Urb u, After& after, std::unique_lock<std::mutex>& lock)
{
    Packet packet;
    packet.sequence = log_.packetCount++;
    packet.station = index_;
    packet.time = since(plan_.start);
    packet.length = u.length;
    if (replied_) packet.sinceReply = std::chrono::steady_clock::now() - lastReply_;
    std::memcpy(packet.bytes.data(), u.buffer->data(), static_cast<size_t>(std::min(u.length, packetSize)));
    if (plan_.record) log_.packets.push_back(packet);
    if (plan_.stopAfter != 0 && log_.packetCount == plan_.stopAfter) stopSoon(after);
    if (!expected(Expectation::command(packet.bytes), after)) {
        u.status = -EPROTO; // strict mode failed: every transfer fails until the program is stopped
        done_.push_back(std::move(u));
        return;
    }
    const Answer own = ask(packet, lock);
    const auto now = std::chrono::steady_clock::now();
    takeCommand(std::move(u), own.command);
    // What this packet's reply transfer gets: a late answer of the packet before takes its place, and this one may
    // be late in turn.
    Answer forReply = lateAnswer_ ? arrivedLate(*lateAnswer_) : replyOfItsOwnPacket(own);
    lateAnswer_.reset();
    if (own.timing == Answer::Timing::Late) lateAnswer_ = own;
    const auto due = forReply.timing == Answer::Timing::Delayed ? now + forReply.delay : now;
    // A reply transfer submitted before its command (as asynchronous clients do) gets the answer now.
    for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
        if (!it->in || it->due != std::chrono::steady_clock::time_point {}) continue;
        if (forReply.kind == Answer::Kind::Timeout) return;
        Urb waiting = std::move(*it);
        inFlight_.erase(it);
        if (due > now) waiting.due = due;
        complete(std::move(waiting), forReply, after);
        if (due > now) scheduleDue();
        return;
    }
    nextAnswer_ = std::move(forReply);
    answerDue_ = due;
    haveAnswer_ = true;
}

void Device::takeCommand(Urb u, Answer::Command command)
{
    switch (command) {
    case Answer::Command::Taken: break; // actual_length of an OUT transfer is its buffer length
    case Answer::Command::Stalled:
        u.status = -EPIPE;
        halted_[0] = true;
        break;
    case Answer::Command::NeverTaken:
        inFlight_.push_back(std::move(u)); // ends when the program discards it
        return;
    }
    done_.push_back(std::move(u));
}

Answer Device::replyOfItsOwnPacket(const Answer& answer)
{
    const bool none = answer.command == Answer::Command::NeverTaken || answer.timing == Answer::Timing::Late;
    return none ? Answer::timeout() : answer;
}

Answer Device::arrivedLate(Answer answer)
{
    answer.timing = Answer::Timing::AtOnce; // it is there when the next reply transfer comes
    answer.delay = {};
    answer.command = Answer::Command::Taken; // its command was its own packet's
    return answer;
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
    std::chrono::steady_clock::time_point first {};
    for (const Urb& u : inFlight_)
        if (u.due != std::chrono::steady_clock::time_point {} &&
            (first == std::chrono::steady_clock::time_point {} || u.due < first))
            first = u.due;
    server_->wakeAt(first);
}

void Device::onDue()
{
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
        if (it->due != std::chrono::steady_clock::time_point {} && it->due <= now) {
            done_.push_back(std::move(*it));
            it = inFlight_.erase(it);
        } else {
            ++it;
        }
    }
    scheduleDue();
    updateReadiness();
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

void Device::reap(IoctlClient& client)
{
    Urb u;
    int error = 0;
    {
        std::lock_guard lock(mutex_);
        error = takeDone(client, u);
        updateReadiness();
    }
    if (error) {
        client.complete(-1, error);
        return;
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.urb->data());
    urb->status = u.status;
    // A bulk IN moved its reply (cut to the buffer on an overflow); an OUT or a control transfer what it says.
    urb->actual_length = u.actual < 0 ? static_cast<int>(u.reply.size()) : u.status == 0 ? u.actual : 0;
    std::vector<const ClientMemory*> writes = {u.urb.get()};
    if (!u.reply.empty() && u.buffer) {
        u.buffer->bytes = u.reply;
        writes.push_back(u.buffer.get());
    }
    // The client gets its own URB's address back, in the pointer its argument names (written, never read).
    ClientMemory pointer;
    pointer.address = client.argument();
    pointer.bytes.resize(sizeof u.urb->address);
    std::memcpy(pointer.data(), &u.urb->address, sizeof u.urb->address);
    writes.push_back(&pointer);
    client.complete(0, 0, writes);
}

int Device::takeDone(const IoctlClient& client, Urb& u)
{
    // Completions are handed out in order, each to the handle that submitted it (two programs may have the node
    // open at once: one reading the serial number while the other steers); a node from before a replug only
    // ever sees its own.
    const bool current = currentNode_ == client.node();
    const auto it = std::find_if(done_.begin(), done_.end(), [&](const Urb& d) {
        return d.client == &client && (d.generation == generation_) == current;
    });
    if (it == done_.end()) return unplugged_ || !current ? ENODEV : EAGAIN;
    u = std::move(*it);
    done_.erase(it);
    if (u.in && u.status == 0) {
        replied_ = true;
        lastReply_ = std::chrono::steady_clock::now();
    }
    return 0;
}

void Device::discard(IoctlClient& client)
{
    // The argument is the client's URB address itself.
    const uintptr_t address = client.argument();
    bool found = false;
    {
        std::lock_guard lock(mutex_);
        for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
            if (it->urb->address != address) continue;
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
    client.complete(found ? 0 : -1, found ? 0 : EINVAL);
}

void Device::emit(Event event, After& after)
{
    event.time = since(plan_.start);
    event.station = index_;
    event.afterPackets = log_.packetCount;
    log_.events.push_back(event);
    if (plan_.onEvent) {
        after.onEvent = plan_.onEvent;
        after.hookLock = behaviourLock_;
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

void Device::dropAll()
{
    inFlight_.clear();
    done_.clear();
    owner_ = nullptr;
}

} // namespace station::detail
