// SPDX-License-Identifier: MIT
// The emulated base station itself, as usbfs shows it to a libusb program: a umockdev testbed with one USB device
// (1915:0101, bulk OUT 0x01 and bulk IN 0x81) whose ioctls are answered here, on the thread of its ioctl server
// (ioctl_server.h). Private to the station.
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

#include "ioctl_server.h"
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
    // Base station `index` (0 for the first) of `setup.stations` on bus 1: the first creates the bus, one testbed
    // per program (`setup.programs`) each in a folder of its own, the others join `first`'s. When `setup.present`,
    // the device is plugged in at port index + 1 as device firstDevnum + index, in every testbed. Throws Error.
    explicit Device(const DeviceSetup& setup, int index = 0, Device* first = nullptr);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The testbeds' folders, the first program's first.
    const std::vector<std::string>& roots() const;
    // The device node's path inside the first testbed (it changes with every replug).
    std::string nodePath() const;

    void beginRun(RunPlan plan);
    RunLog endRun(); // also drops every URB of the program, which is gone

    // Called by the run loop on the main thread: the work that must not happen on the ioctl server's thread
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
        MemoryPtr urb;    // the client's struct usbdevfs_urb
        MemoryPtr buffer; // its data buffer (null for zero length)
        bool in = false;
        int generation = 0;                           // which plug-in of the device it was submitted to
        std::chrono::steady_clock::time_point due {}; // an IN answered with a delay: when it ends
        // How it ends, once it is done:
        int status = 0;
        Bytes reply;
        int actual = -1; // bytes moved when not the reply's size (an OUT: its length; a control IN: its data)
        int length = 0;  // the buffer's
        IoctlClient* client = nullptr; // the handle it came from (its URBs go when it closes)
    };

    // What a request found under the lock and does after it: umockdev calls and callbacks never run under it.
    struct After {
        std::vector<Event> events;
        std::function<void(const Event&)> onEvent;
        std::shared_ptr<std::mutex> hookLock; // the bus's behaviourLock_: the hook, like the behaviour, one at a time
        std::function<void()> wake;
        void run();
    };

    void onClosed(IoctlClient& client); // as the kernel does on close: the handle's claim ends, its URBs go
    void handle(IoctlClient& client);
    void reset(IoctlClient& client); // USBDEVFS_RESET: the endpoints' halts end
    void capabilities(IoctlClient& client);
    void claim(IoctlClient& client);
    void releaseInterface(IoctlClient& client); // USBDEVFS_RELEASEINTERFACE
    void setConfiguration(IoctlClient& client);
    void setInterface(IoctlClient& client);
    void driverIoctl(IoctlClient& client);
    void clearHalt(IoctlClient& client);
    void control(IoctlClient& client);
    void submit(IoctlClient& client);
    void reap(IoctlClient& client);
    void discard(IoctlClient& client);
    // The oldest completion for `client` into `u`: 0, or the errno of a reap that finds none. Under the lock.
    int takeDone(const IoctlClient& client, Urb& u);

    // A control request's answer: its status (0, -EPIPE for a stall, another -errno refused at submit) and the
    // bytes of its data stage (IN) or what the device took (OUT). Under the lock.
    int answerControl(const usb_ctrlrequest& setup, Bytes& data, IoctlClient* client, After& after);
    // usbfs's checks of a control request's interface or endpoint: 0 or -errno. Under the lock.
    int checkControlTarget(const usb_ctrlrequest& setup, IoctlClient* client);
    // A standard request's answer: the data stage of an IN (empty for an OUT), none for a stall. Under the lock.
    std::optional<Bytes> answerStandard(const usb_ctrlrequest& setup);
    std::optional<Bytes> getStatus(const usb_ctrlrequest& setup);
    std::optional<Bytes> haltFeature(const usb_ctrlrequest& setup); // CLEAR_FEATURE, SET_FEATURE
    std::optional<Bytes> getDescriptor(const usb_ctrlrequest& setup);
    std::optional<Bytes> getConfiguration(const usb_ctrlrequest& setup);
    std::optional<Bytes> getInterface(const usb_ctrlrequest& setup);
    std::optional<Bytes> setConfigurationRequest(const usb_ctrlrequest& setup); // as a control transfer
    std::optional<Bytes> setInterfaceRequest(const usb_ctrlrequest& setup);     // as a control transfer
    // usbfs's check that an interface can be used by `client` (claims it when free): 0 or -errno. Under the lock.
    int checkInterface(IoctlClient* client, unsigned interface);
    // A control URB: answered at once (0), or refused at submit (-errno). Under the lock.
    int submitControl(Urb u, After& after);
    // A bulk URB: 0 (queued or answered), or refused at submit (-errno). Under the lock; may unlock `lock`.
    int submitBulk(Urb u, After& after, std::unique_lock<std::mutex>& lock);
    // An OUT transfer: one command packet; unlocks `lock` while the behaviour runs.
    Answer ask(const Packet& packet, std::unique_lock<std::mutex>& lock); // the behaviour, the lock let go
    void command(Urb u, After& after, std::unique_lock<std::mutex>& lock);
    void takeCommand(Urb u, Answer::Command command); // how the OUT transfer of a packet ends
    // What the reply transfer of an answer's own packet gets (nothing when it is late or its command never taken),
    // and a late answer as the next reply transfer gets it.
    static Answer replyOfItsOwnPacket(const Answer& answer);
    static Answer arrivedLate(Answer answer);
    void reply(Urb u, After& after);                          // an IN transfer: the answer to the last packet
    void complete(Urb u, const Answer& answer, After& after); // ends an IN transfer with `answer`
    void vanish(After& after); // the device is unplugged: every URB in flight ends, later requests fail with ENODEV
    void emit(Event event, After& after);
    void stopSoon(After& after);                          // the run should stop: tells the run loop at once
    bool expected(const Expectation& came, After& after); // strict mode: checks the next expectation
    void dropAll();                                       // every URB and claim: the program is gone
    void makeTestbed(int ports);                          // the testbed and its root hub with `ports` ports
    void plugIn(int devnum); // adds the device at bus 1, `devnum`, and answers its node (main thread)
    void makeNodeFifos(const std::string& node); // in every testbed
    void updateReadiness(); // the node polls writable exactly while a completion waits (or the device is gone)
    void setFifoReady(int fifo, bool ready) const; // emptied (polls writable) or filled
    void scheduleDue();                            // the server's timer for the earliest delayed reply
    void onDue();                                  // delayed replies whose time has come are done

    DeviceSetup setup_;
    // What the base stations of one bus share; the last one to go removes the testbeds' folders.
    struct Bus;
    std::shared_ptr<Bus> bus_;
    // The bus's behaviour lock: each station answers on its own server thread, but a run's behaviour is called for
    // one packet at a time, as it is written (the simulator's world, a test's counters).
    std::shared_ptr<std::mutex> behaviourLock_;

    mutable std::mutex mutex_; // guards everything below: the ioctl handler runs on the server's thread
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
    bool halted_[2] = {false, false}; // [0] command endpoint 0x01, [1] reply endpoint 0x81
    int configuration_ = 1;           // bConfigurationValue; 0: unconfigured
    IoctlClient* owner_ = nullptr;    // the open handle that claimed interface 0, if any
    bool replied_ = false;
    std::chrono::steady_clock::time_point lastReply_; // when the last IN completion was handed over
    std::deque<Urb> inFlight_;    // submitted, not yet answered (waiting for a packet, a delay or a discard)
    std::deque<Urb> done_;        // answered, waiting to be reaped
    std::vector<UniqueFd> fifos_; // the station's end of the current node in each testbed (a FIFO): full while
                                  // nothing is to reap
    bool fifoReady_ = false;
    size_t fifoCapacity_ = 0; // bytes
    // Last: it goes first, so that no request is answered while the rest goes. It answers every node the device
    // had (the old ones fail with ENODEV).
    std::unique_ptr<IoctlServer> server_;
};

} // namespace station::detail
