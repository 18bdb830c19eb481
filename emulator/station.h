// SPDX-License-Identifier: MIT
// An emulated radio base station (USB 1915:0101) for running an unmodified libusb program without hardware.
//
// The device lives in a umockdev testbed; the program runs as a child process under umockdev's preload and
// reaches the device through the real libusb. Each command packet the program sends is handed to a Behaviour,
// which decides how that OUT transfer ends and what the next IN transfer gets.
//
// Failures of the station itself (the testbed cannot be made, the program cannot be started) throw
// station::Error; what the program does, including ending badly, is reported in the RunResult.
#pragma once

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "wire.h"

namespace station {

using Bytes = std::vector<uint8_t>;

// The station's own failure: Kind::Setup (the testbed or the device cannot be made here: folder, socket path,
// umockdev) or Kind::Launch (the program cannot be started: no program given, pipes, fork). Each main maps the
// kind to an exit status of its own through its table (error.h).
using Error = tool::Error;

// Exit statuses of the station's child when it fails before the program runs; it says why on standard error.
constexpr int childCannotExecute = 127;  // the program was not found or could not be executed
constexpr int childCannotRestrict = 126; // denying access failed (the capabilities could not be dropped)
constexpr int childOrphaned = 124;       // the station was gone before the program could start

// One command packet as the device received it.
struct Packet {
    uint64_t sequence = 0;                    // 0 for the first packet of a run (counted per base station)
    int station = 0;                          // which base station received it (DeviceSetup::stations)
    std::chrono::nanoseconds time {};         // since the program was started
    int length = 0;                           // bytes in the OUT transfer
    std::chrono::nanoseconds sinceReply {-1}; // from handing the last reply to the program to this packet's
                                              // submission (-1: no reply came before it)
    std::array<uint8_t, packetSize> bytes {};
};

// How the device answers one command packet, in three named parts: what becomes of the command transfer that
// carried it, what the reply transfer gets, and when. The constructors below make only the answers that mean
// something, one for each of the script's words (script.h); the device takes each part in a place of its own.
struct Answer {
    // What the reply (IN) transfer gets.
    enum class Kind {
        Reply,   // `reply` (0 to 64 bytes)
        Timeout, // nothing: the program's own time-out fires
        Stall,   // a stall (EPIPE); the reply endpoint stays halted until the program clears it
        Unplug,  // the end as the device vanishes; every later request fails with ENODEV
        Replug,  // as Unplug, then `replugAfter` later the device comes back with a new device number
    };
    // What becomes of the command (OUT) transfer.
    enum class Command {
        Taken,      // it completes at once
        Stalled,    // it stalls (EPIPE); the command endpoint stays halted until the program clears it
        NeverTaken, // it never completes until the program discards it (its own time-out); no reply comes
    };
    // When a Reply or a Stall comes.
    enum class Timing {
        AtOnce,
        Delayed, // `delay` after the packet came
        Late,    // after the program's time-out: this packet's reply transfer gets nothing, and the next reply
                 // transfer gets this answer in place of its own packet's
    };
    Kind kind = Kind::Reply;
    Bytes reply;
    Command command = Command::Taken;
    Timing timing = Timing::AtOnce;
    std::chrono::milliseconds delay {0};       // Delayed
    std::chrono::milliseconds replugAfter {0}; // Replug

    static Answer withReply(Bytes bytes)
    {
        Answer answer = of(Kind::Reply);
        answer.reply = std::move(bytes);
        return answer;
    }
    static Answer timeout() { return of(Kind::Timeout); }
    static Answer stall() { return of(Kind::Stall); }
    static Answer unplug() { return of(Kind::Unplug); }
    static Answer replug(std::chrono::milliseconds after)
    {
        Answer answer = of(Kind::Replug);
        answer.replugAfter = after;
        return answer;
    }
    // `answer` (a Reply or a Stall) `by` after the packet came.
    static Answer delayed(std::chrono::milliseconds by, Answer answer)
    {
        answer.timing = Timing::Delayed;
        answer.delay = by;
        return answer;
    }
    // `answer` (a Reply or a Stall) after the program's time-out.
    static Answer late(Answer answer)
    {
        answer.timing = Timing::Late;
        answer.delay = {};
        return answer;
    }
    // The command transfer stalls; the reply transfer gets `answer` (any but commandNeverTaken).
    static Answer stalledCommand(Answer answer)
    {
        answer.command = Command::Stalled;
        return answer;
    }
    static Answer commandNeverTaken()
    {
        Answer answer = of(Kind::Timeout);
        answer.command = Command::NeverTaken;
        return answer;
    }

private:
    static Answer of(Kind kind)
    {
        Answer answer;
        answer.kind = kind;
        return answer;
    }
};

// Called once per command packet, in order, one packet at a time: with several base stations each answers on a
// thread of its own, but never two calls at once.
using Behaviour = std::function<Answer(const Packet&)>;

// What the device saw besides command packets.
struct Event {
    enum class Kind {
        ClearHalt, // the program cleared the halt of `endpoint` (USBDEVFS_CLEAR_HALT)
        Unplugged, // the device vanished
        Replugged, // the device came back as bus 1, device `devnum`
        Request,   // a request the program's own traffic never makes (a control transfer, a configuration, a
                   // zero-length packet): `text` says which and how it ended
    };
    Kind kind = Kind::ClearHalt;
    std::chrono::nanoseconds time {}; // since the program was started
    int station = 0;                  // which base station saw it
    uint64_t afterPackets = 0;        // command packets that base station received before it
    uint8_t endpoint = 0;             // ClearHalt
    bool wasHalted = false;           // ClearHalt: the endpoint was halted
    int devnum = 0;                   // Replugged
    std::string text;                 // Request
    std::string describe() const;     // "clear halt on 0x81", "unplugged", "replugged as 001/003"
};
// Called on the emulator's threads (a replug: on the thread that called run), in order with the packets, and never
// at the same time as another call of the hook or of the behaviour.
using EventHook = std::function<void(const Event&)>;

// Strict mode: one request the program is expected to make. Transfers on the reply endpoint, reaps and discards
// are how libusb works and are never listed.
struct Expectation {
    enum class Request { Claim, Release, Command, ClearHalt };
    Request request = Request::Command;
    std::optional<std::array<uint8_t, packetSize>> bytes; // Command: these 64 bytes (any when empty)
    uint8_t endpoint = 0;                                 // ClearHalt

    static Expectation claim() { return {Request::Claim, {}, 0}; }
    static Expectation release() { return {Request::Release, {}, 0}; }
    static Expectation command() { return {Request::Command, {}, 0}; }
    static Expectation command(const std::array<uint8_t, packetSize>& b) { return {Request::Command, b, 0}; }
    static Expectation clearHalt(uint8_t endpoint) { return {Request::ClearHalt, {}, endpoint}; }
    bool matches(const Expectation& came) const;
    std::string describe() const; // "claim interface 0", "command packet 27 00 ...", "clear halt on 0x81"
};

// The emulated base station's strings (string descriptors 1 to 3, and sysfs).
constexpr const char* manufacturerName = "proxsteer";
constexpr const char* productName = "Emulated radio base station";
constexpr const char* defaultSerial = "EMU00001";
// The serial numbers of several base stations with none given: "EMU00001" for station 0, "EMU00002", ...
std::string numberedSerial(int station);
constexpr size_t maxSerialLength = 126; // a string descriptor holds 2 + 2 bytes per character, at most 255
constexpr int maxStations = 8;          // base stations on one emulated bus

// What the program finds when it starts.
struct DeviceSetup {
    bool present = true;                // false: an empty bus
    bool claimBusy = false;             // claiming interface 0 fails with EBUSY (another program holds it)
    bool denyAccess = false;            // the device node cannot be opened by the program (see checkDenyAccess)
    bool clearHaltFails = false;        // USBDEVFS_CLEAR_HALT fails with EIO and the endpoint stays halted
    std::string serial = defaultSerial; // the serial number string descriptor (and sysfs `serial`)
    // Several base stations on the one bus (up to maxStations): station k (from 0) at port k + 1, device number
    // 2 + k, serial serials[k] (`serial` when there is none), each answering with its own copy of the behaviour.
    int stations = 1;
    std::vector<std::string> serials {};
    // Programs that use the bus side by side (1 to maxStations; the simulator starts one per base station): each
    // needs a testbed of its own (testbedRoots), with every base station in it. Two programs in one testbed take
    // each other's uevent socket, which umockdev's preload names after a descriptor number: the second's libusb then
    // fails to start (LIBUSB_ERROR_OTHER), or the first never hears of a replug.
    int programs = 1;
    // The station's threads and its program share the CPU the station runs on when it is made: an exchange is
    // nine socket round trips between them, about twice as fast without cross-CPU wake-ups. Set on the calling
    // thread before the device's threads start (affinity is per thread and inherited).
    bool pinToOneCpu = true;
};

// How long a program may take to end after the stop signal before it is killed (SIGKILL to its group). Twice
// proxsteer's longest stop path and more: a reply in flight given up (20 ms), then the stop packet's attempts
// (6 s at most, each transfer waiting out up to its 5 s time-out), then the release: about 6.05 s.
constexpr std::chrono::milliseconds stopGrace {12'000};
// What is left in the program's group once it has ended gets SIGTERM, then SIGKILL this much later.
constexpr std::chrono::milliseconds leftoverGrace {5'000};

struct RunOptions {
    std::vector<std::string> argv;                // program and arguments
    std::chrono::milliseconds timeLimit {10'000}; // wall-clock time after which the stop signal is sent
    uint64_t stopAfterPackets = 0;                // send the stop signal after this many packets (0: never; with
                                                  // several base stations, once one of them has had this many)
    int stopSignal = SIGTERM;
    std::chrono::milliseconds killGrace {stopGrace}; // after the stop signal, then SIGKILL; what the program left
                                                     // in its group gets at most leftoverGrace after its end
    bool recordPackets = true;                       // keep every packet in the result
    bool echoOutput = false;                         // also copy the program's output to ours as it comes
    bool mergeOutput = false;                        // standard error into `out` too, in the order written
    bool passTerminal = false; // the program gets our standard input, output and error and, when they are a
                               // terminal, becomes its foreground process group for the run (`out` and `err`
                               // stay empty; Ctrl-C at the terminal then reaches the program alone)
    size_t keepOutput = 0; // bytes of each of `out` and `err` kept (0: all of them): the first half and the last, with
                           // one line between them that says how many bytes were cut there
    std::vector<std::string> environment;           // extra NAME=value entries; LD_PRELOAD is added to the preload
    EventHook onEvent;                              // optional
    std::optional<std::vector<Expectation>> expect; // strict mode: every listed request in order and no other;
                                                    // the first that differs stops the run
};

struct RunResult {
    std::string out, err;     // the program's standard output and standard error (see RunOptions::keepOutput)
    uint64_t outCut = 0;      // bytes of standard output not kept in `out`
    uint64_t errCut = 0;      // bytes of standard error not kept in `err`
    bool exited = false;      // it ended by itself with `status`
    int status = -1;          // exit status, when exited
    int signal = 0;           // the signal that ended it, when not exited
    bool stopSent = false;    // the stop signal was sent
    bool killed = false;      // it had not ended killGrace after the stop signal and was killed
    bool interrupted = false; // the emulator itself got SIGINT, SIGTERM or SIGHUP and passed it on
    bool groupKilled = false; // processes the program left in its group were still there after killGrace
    uint64_t packetCount = 0; // command packets received
    int claims = 0;           // requests to claim an interface
    std::vector<Packet> packets;
    std::vector<Event> events;
    std::string unexpected;          // strict mode: "request N: expected ..., came ..." (empty: all as expected)
    double seconds = 0;              // wall-clock run time
    std::string describeEnd() const; // "exit status 0", "ended by signal 9 (Killed)", ...
};

// One Station at a time in a process: while it lives it forwards SIGINT, SIGTERM and SIGHUP to its program,
// each signal once; one that comes while no program runs goes to the next program as it starts (signals.h: a tool
// that makes a signals::Forwarding first thing catches them from its start).
class Station {
public:
    explicit Station(DeviceSetup setup = {}); // throws Error
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Starts the program against the device and returns once it and its process group have ended. Throws Error.
    RunResult run(const RunOptions& options, Behaviour behaviour);

    // Asks a running program to stop with the run's stop signal; safe from the behaviour.
    void requestStop();
    // Sends a signal to the running program now; safe from the behaviour.
    void sendSignal(int signal);
    // The running program's process id (also its process group's), 0 when none runs.
    static int programPid();

    // The testbed's root folder (removed when the Station is destroyed): the first program's.
    std::string rootDir() const;
    // Every program's testbed folder (DeviceSetup::programs), the first program's first: the program the station
    // starts gets the first as UMOCKDEV_DIR; a program that it starts in turn to share the bus gets its own.
    std::vector<std::string> testbedRoots() const;
    // Checks that access can be denied here: as root the program keeps root but loses CAP_DAC_OVERRIDE and
    // CAP_DAC_READ_SEARCH, which needs CAP_SETPCAP. Throws Error (Setup) saying what is missing.
    static void checkDenyAccess();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

// Checks the folder the testbed will be made in (TMPDIR, else /tmp): umockdev ends the process with SIGTRAP when it
// cannot make its folder there. Throws Error (Setup) naming the folder and what to do.
void checkTemporaryFolder();

// The path of `name` in the folder of the running executable (where the build and the install put proxsteer).
std::string programBeside(const std::string& name);

} // namespace station
