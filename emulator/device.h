// SPDX-License-Identifier: MIT
// The emulated base station itself, as usbfs shows it to a libusb program: a umockdev testbed with one USB device
// (1915:0101, bulk OUT 0x01 and bulk IN 0x81) whose ioctls are answered here. Private to the station.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <linux/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include "station.h"

namespace station::detail {

constexpr int firstDevnum = 2; // the first base station's device number on bus 1 (the root hub is 1)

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
    // Base station `index` (0 for the first) of `setup.stations` on bus 1: the first creates the testbed in a
    // folder of its own, the others join `first`'s. When `setup.present`, the device is plugged in at port
    // index + 1 as device firstDevnum + index. Throws Error.
    explicit Device(const DeviceSetup& setup, int index = 0, Device* first = nullptr);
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

    // The bytes of the device descriptor, the configuration (with its interface and endpoints) and string `index`
    // (0: the language list) as the device sends them; empty for a string it does not have.
    static Bytes deviceDescriptor();
    static Bytes configurationDescriptor();
    Bytes stringDescriptor(int index) const;

private:
    struct Urb {
        UMockdevIoctlData* urb = nullptr;    // the client's struct usbdevfs_urb (we hold a reference)
        UMockdevIoctlData* buffer = nullptr; // its data buffer, a child of urb (null for zero length)
        bool in = false;
        int generation = 0;                           // which plug-in of the device it was submitted to
        std::chrono::steady_clock::time_point due {}; // an IN answered with a delay: when it ends
        // How it ends, once it is done:
        int status = 0;
        Bytes reply;
        int actual = -1; // bytes moved when not the reply's size (an OUT: its length; a control IN: its data)
        int length = 0;  // the buffer's
        UMockdevIoctlClient* client = nullptr; // the handle it came from (identity only: see watched_)
        Urb() = default;
        Urb(Urb&& o) noexcept { *this = std::move(o); }
        Urb& operator=(Urb&& o) noexcept
        {
            std::swap(urb, o.urb); // the moved-from one keeps ours (none, when new): it never releases twice
            std::swap(buffer, o.buffer);
            in = o.in;
            generation = o.generation;
            due = o.due;
            status = o.status;
            reply = std::move(o.reply);
            actual = o.actual;
            length = o.length;
            client = o.client;
            return *this;
        }
    };

    // What a request found under the lock and does after it: umockdev calls and callbacks never run under it.
    struct After {
        std::vector<Event> events;
        std::function<void(const Event&)> onEvent;
        std::function<void()> wake;
        void run();
    };

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void onClientNotify(GObject* client, GParamSpec*, gpointer self);
    void watch(UMockdevIoctlClient* client); // under the lock
    void pruneClosed(); // forgets handles whose connection has closed: their claim and URBs (under the lock)
    gboolean handle(UMockdevIoctlClient* client);
    void capabilities(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg, gulong request);
    void releaseInterface(UMockdevIoctlClient* client, UMockdevIoctlData* arg); // USBDEVFS_RELEASEINTERFACE
    void setConfiguration(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void setInterface(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void getDriver(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void driverIoctl(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void clearHalt(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void control(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);

    // A control request's answer: its status (0, -EPIPE for a stall, another -errno refused at submit) and the
    // bytes of its data stage (IN) or what the device took (OUT). Under the lock.
    int answerControl(const usb_ctrlrequest& setup, Bytes& data, UMockdevIoctlClient* client, After& after);
    // usbfs's check that an interface can be used by `client` (claims it when free): 0 or -errno. Under the lock.
    int checkInterface(UMockdevIoctlClient* client, unsigned interface, bool claiming = false);
    // An OUT transfer: one command packet; unlocks `lock` while the behaviour runs.
    void command(Urb u, const usbdevfs_urb& urb, After& after, std::unique_lock<std::mutex>& lock);
    void reply(Urb u, After& after);                          // an IN transfer: the answer to the last packet
    void complete(Urb u, const Answer& answer, After& after); // ends an IN transfer with `answer`
    void vanish(After& after); // the device is unplugged: every URB in flight ends, later requests fail with ENODEV
    void emit(Event event, After& after);
    void stopSoon(After& after);                          // the run should stop: tells the run loop at once
    bool expected(const Expectation& came, After& after); // strict mode: checks the next expectation
    void release(Urb& u); // lets go of the URB's data and buffer objects; the URB is not completed
    void releaseAll();
    void makeTestbed(int ports); // the testbed and its root hub with `ports` ports
    void plugIn(int devnum);     // adds the device at bus 1, `devnum`, and answers its node (main thread)
    void makeNodeFifo(const std::string& path);
    void updateReadiness(); // the node polls writable exactly while a completion waits (or the device is gone)
    void scheduleDue();     // a timer on umockdev's thread for the earliest delayed reply
    static gboolean onDue(gpointer self);

    DeviceSetup setup_;
    UMockdevTestbed* testbed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string root_;
    std::vector<std::string> attachedNodes_; // every node the handler answers (old ones fail with ENODEV)

    mutable std::mutex mutex_; // guards everything below: the ioctl handler runs on umockdev's worker thread
    RunPlan plan_;
    std::shared_ptr<const Behaviour> behaviour_; // the plan's, called without the lock
    RunLog log_;
    size_t expectIndex_ = 0;
    bool stopDue_ = false;
    int index_ = 0;        // which base station on the bus
    int devnum_ = 2;       // firstDevnum + index_, then one more lap of the bus's stations with every replug
    int devnumStep_ = 1;   // the number of base stations on the bus
    unsigned uevents_ = 0; // sequence numbers of the uevents sent (main thread)
    int generation_ = 0;
    std::string currentNode_; // "/dev/bus/usb/001/002"
    bool haveAnswer_ = false;
    Answer nextAnswer_;
    std::optional<Answer> lateAnswer_;                   // `late`: what the next reply transfer gets instead
    std::chrono::steady_clock::time_point answerDue_ {}; // when the next reply may end (a delayed answer)
    bool unplugged_ = false;
    bool removeDue_ = false; // unplugged: the run loop takes the device off the bus
    std::optional<std::chrono::steady_clock::time_point> replugAt_;
    bool halted_[2] = {false, false};           // [0] command endpoint 0x01, [1] reply endpoint 0x81
    int configuration_ = 1;                     // bConfigurationValue; 0: unconfigured
    UMockdevIoctlClient* owner_ = nullptr;      // the open handle that claimed interface 0 (watched), if any
    std::vector<UMockdevIoctlClient*> watched_; // handles seen (referenced): claim and URBs go when they close
    bool replied_ = false;
    std::chrono::steady_clock::time_point lastReply_; // when the last IN completion was handed over
    std::deque<Urb> inFlight_; // submitted, not yet answered (waiting for a packet, a delay or a discard)
    std::deque<Urb> done_;     // answered, waiting to be reaped
    int fifo_ = -1;            // the station's end of the current node (a FIFO): full while nothing is to reap
    bool fifoReady_ = false;
    size_t fifoCapacity_ = 0;         // bytes
    GMainContext* context_ = nullptr; // umockdev's thread's, for the delay timer (seen on the first request)
    GSource* dueTimer_ = nullptr;
};

} // namespace station::detail
