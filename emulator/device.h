// SPDX-License-Identifier: MIT
// The emulated base station itself, as usbfs shows it to a libusb program: a umockdev testbed with one USB device
// (1915:0101, bulk OUT 0x01 and bulk IN 0x81) whose ioctls are answered here. Private to the station.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include "station.h"

namespace station::detail {

// What one run asks of the device; set before the program starts.
struct RunPlan {
    Behaviour behaviour;
    EventHook onEvent;
    std::function<void()> wake; // wakes the run loop (a stop became due); async-signal-safe
    bool record = true;
    uint64_t stopAfter = 0;                         // packets; 0: never
    std::optional<std::vector<Expectation>> expect; // strict mode: the requests the program must make, in order
    std::chrono::steady_clock::time_point start;
};

// What the device saw during one run.
struct RunLog {
    std::vector<Packet> packets;
    std::vector<Event> events;
    uint64_t packetCount = 0;
    int claims = 0;
    std::string unexpected; // strict mode: the first request that was not the one expected
};

class Device {
public:
    // Creates the testbed in a folder of its own and, when `setup.present`, the device in it. Throws Error.
    explicit Device(const DeviceSetup& setup);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& root() const { return root_; }
    // The device node's path inside the testbed (it changes with every replug).
    std::string nodePath() const;

    void beginRun(RunPlan plan);
    RunLog endRun(); // also drops every URB of the program, which is gone

    // Called by the run loop on the main thread: the work that must not happen on umockdev's worker thread
    // (a due replug). Returns true when the run should stop (the stop-after count was reached, or strict mode
    // met an unexpected request).
    bool poll(std::chrono::steady_clock::time_point now);

private:
    struct Urb {
        UMockdevIoctlData* urb = nullptr;    // the client's struct usbdevfs_urb (we hold a reference)
        UMockdevIoctlData* buffer = nullptr; // its data buffer, a child of urb
        bool in = false;
        int generation = 0; // which plug-in of the device it was submitted to
        // How it ends, once it is done:
        int status = 0;
        Bytes reply;
    };

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    gboolean handle(UMockdevIoctlClient* client);
    void capabilities(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void claim(UMockdevIoctlClient* client);
    void release(UMockdevIoctlClient* client);
    void clearHalt(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void command(Urb u, const usbdevfs_urb& urb); // an OUT transfer: one command packet
    void reply(Urb u, const usbdevfs_urb& urb);   // an IN transfer: the answer to the last packet
    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void vanish(); // the device is unplugged: every URB in flight ends, later requests fail with ENODEV
    void emit(Event event);
    void stopSoon();                        // the run should stop: tells the run loop at once
    bool expected(const Expectation& came); // strict mode: checks the next expectation; false when it differs
    void release(Urb& u);
    void releaseAll();
    void plugIn(int devnum); // adds the device at bus 1, `devnum`, and answers its node (main thread)

    DeviceSetup setup_;
    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string root_;
    std::vector<std::string> attachedNodes_; // every node the handler answers (old ones fail with ENODEV)

    mutable std::mutex mutex_; // guards everything below: the ioctl handler runs on umockdev's worker thread
    RunPlan plan_;
    RunLog log_;
    size_t expectIndex_ = 0;
    bool stopDue_ = false;
    int devnum_ = 2;
    unsigned uevents_ = 0; // sequence numbers of the uevents sent (main thread)
    int generation_ = 0;
    std::string currentNode_; // "/dev/bus/usb/001/002"
    bool haveAnswer_ = false;
    Answer nextAnswer_;
    bool unplugged_ = false;
    bool removeDue_ = false; // unplugged: the run loop takes the device off the bus
    std::optional<std::chrono::steady_clock::time_point> replugAt_;
    bool halted_[2] = {false, false}; // [0] command endpoint 0x01, [1] reply endpoint 0x81
    bool replied_ = false;
    std::chrono::steady_clock::time_point lastReply_; // when the last IN completion was handed over
    std::deque<Urb> inFlight_; // submitted, not yet answered (only IN transfers answered with a time-out wait)
    std::deque<Urb> done_;     // answered, waiting to be reaped
};

} // namespace station::detail
