// An emulated radio base station (USB 1915:0101) for running an unmodified libusb program without hardware.
//
// The device lives in a umockdev testbed; the program runs as a child process under umockdev's preload and
// reaches the device through the real libusb. Each command packet the program sends is handed to a Behaviour,
// which decides how that OUT transfer ends and what the next IN transfer gets.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wire.h"

namespace station {

using Bytes = std::vector<uint8_t>;

// One command packet as the device received it.
struct Packet {
    uint64_t sequence = 0;                    // 0 for the first packet of a run
    std::chrono::nanoseconds time {};         // since the program was started
    int length = 0;                           // bytes in the OUT transfer
    std::chrono::nanoseconds sinceReply {-1}; // from handing the last reply to the program to this packet's
                                              // submission (-1: no reply came before it)
    std::array<uint8_t, packetSize> bytes {};
};

// How the device answers one command packet.
struct Answer {
    enum class Kind {
        Reply,   // the next IN transfer completes with `reply` (0 to 64 bytes)
        Timeout, // the next IN transfer never completes: the program's own time-out fires
        Stall,   // the next IN transfer ends with a stall (EPIPE)
        Unplug,  // the next IN transfer ends as the device vanishes; every later request fails with ENODEV
    };
    Kind kind = Kind::Reply;
    Bytes reply;
    bool stallCommand = false; // the OUT transfer that carried the packet ends with a stall

    static Answer withReply(Bytes bytes) { return {Kind::Reply, std::move(bytes), false}; }
    static Answer timeout() { return {Kind::Timeout, {}, false}; }
    static Answer stall() { return {Kind::Stall, {}, false}; }
    static Answer unplug() { return {Kind::Unplug, {}, false}; }
};

// Called on the emulator's worker thread, once per command packet, in order.
using Behaviour = std::function<Answer(const Packet&)>;

// What the program finds when it starts.
struct DeviceSetup {
    bool present = true;     // false: an empty bus
    bool claimBusy = false;  // claiming interface 0 fails with EBUSY (another program holds it)
    bool denyAccess = false; // the device node cannot be opened by the program (it runs unprivileged)
};

struct RunOptions {
    std::vector<std::string> argv;                // program and arguments
    std::chrono::milliseconds timeLimit {10'000}; // wall-clock time after which the stop signal is sent
    uint64_t stopAfterPackets = 0;                // send the stop signal after this many packets (0: never)
    int stopSignal = SIGTERM;
    std::chrono::milliseconds killGrace {5'000}; // after the stop signal, then SIGKILL
    bool recordPackets = true;                   // keep every packet in the result
    bool echoOutput = false;                     // also copy the program's output to ours as it comes
    bool mergeOutput = false;                    // standard error into `out` too, in the order written
    std::vector<std::string> environment;        // extra NAME=value entries; LD_PRELOAD is added to the preload
};

struct RunResult {
    std::string out, err;     // the program's standard output and standard error
    bool exited = false;      // it ended by itself with `status`
    int status = -1;          // exit status, when exited
    int signal = 0;           // the signal that ended it, when not exited
    bool stopSent = false;    // the stop signal was sent
    bool killed = false;      // it had not ended killGrace after the stop signal and was killed
    bool interrupted = false; // the emulator itself got SIGINT, SIGTERM or SIGHUP and passed it on
    uint64_t packetCount = 0; // command packets received
    int claims = 0;           // requests to claim an interface
    std::vector<Packet> packets;
    double seconds = 0;              // wall-clock run time
    std::string describeEnd() const; // "exit status 0", "killed by signal 9", ...
};

// One Station at a time in a process: while it lives it forwards SIGINT, SIGTERM and SIGHUP to its program.
class Station {
public:
    explicit Station(DeviceSetup setup = {});
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Starts the program against the device and returns once it has ended.
    RunResult run(const RunOptions& options, Behaviour behaviour);

    // Asks a running program to stop with the run's stop signal; safe from the behaviour.
    void requestStop();
    // Sends a signal to the running program now; safe from the behaviour.
    void sendSignal(int signal);
    // The running program's process id, 0 when none runs.
    static int programPid();

    // The testbed's root folder (removed when the Station is destroyed).
    std::string rootDir() const;
    // Whether access can be denied here: the program must run unprivileged (as nobody when we are root).
    static bool canDenyAccess(std::string* why);

    struct Device; // the testbed and the URB bookkeeping

private:
    std::unique_ptr<Device> device_;
};

// The path of `name` in the folder of the running executable (where the build and the install put proxsteer).
std::string programBeside(const std::string& name);

} // namespace station
