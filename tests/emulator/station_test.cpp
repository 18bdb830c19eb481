// SPDX-License-Identifier: MIT
// The emulated device as a libusb client sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "station.h"

namespace station {
namespace {

using e2e::ExitedWith;

TEST(EmulatedDevice, DescriptorsAreThoseOfTheBaseStation)
{
    Station device;
    RunOptions options;
    options.argv = {DESCRIBE_DEVICE};
    const RunResult result = device.run(options, {});
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(result.out, "device 1915:0101 usb 2.00 ep0 64 configurations 1 speed 2\n" // LIBUSB_SPEED_FULL
                          "configuration 1 interfaces 1\n"
                          "interface 0 class ff endpoints 2\n"
                          "endpoint 01 type 2 size 64\n" // bulk
                          "endpoint 81 type 2 size 64\n");
}

TEST(EmulatedDevice, AProgramThatIgnoresTheStopSignalIsKilledAndReported)
{
    std::string root;
    {
        Station device;
        root = device.rootDir();
        ASSERT_TRUE(std::filesystem::exists(root));
        RunOptions options;
        options.argv = {"/bin/sh", "-c", "trap '' TERM; exec sleep 30"};
        options.timeLimit = std::chrono::milliseconds(200);
        options.killGrace = std::chrono::milliseconds(500);
        const RunResult result = device.run(options, {});
        EXPECT_TRUE(result.stopSent);
        EXPECT_TRUE(result.killed);
        EXPECT_FALSE(result.exited);
        EXPECT_EQ(result.signal, SIGKILL);
    }
    EXPECT_FALSE(std::filesystem::exists(root)) << "the testbed folder is removed";
}

TEST(EmulatedDevice, ASignalToTheEmulatorIsPassedToTheProgram)
{
    Station device;
    RunOptions options;
    options.argv = {BLIND_CRUISE};
    const RunResult result = device.run(options, [](const Packet& p) {
        if (p.sequence == 10) raise(SIGTERM); // as if the user stopped the emulator
        return Answer::withReply(Bytes(packetSize, 0));
    });
    EXPECT_TRUE(result.interrupted);
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_FALSE(result.killed);
}

// usb_client driven step by step; the device answers packet k with answers[k], replies after the list.
RunResult clientRun(const std::vector<std::string>& steps, std::vector<Answer> answers, RunOptions options = {})
{
    Station device;
    options.argv = {USB_CLIENT};
    options.argv.insert(options.argv.end(), steps.begin(), steps.end());
    return device.run(options, [answers = std::move(answers)](const Packet& p) {
        return p.sequence < answers.size() ? answers[p.sequence] : Answer::withReply(Bytes(packetSize, 0));
    });
}

TEST(EmulatedDevice, AStallHaltsTheEndpointUntilTheProgramClearsIt)
{
    const Answer stalledOut = Answer::stalledCommand(Answer::withReply(Bytes(packetSize, 0)));
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        Answer first; // the answer to packet 0
        const char* out;
        uint64_t packets;   // that reached the device
        const char* events; // one per line
    };
    const Case cases[] = {
        {"reply stall, never cleared: stuck",
         {"claim", "exchanges", "5"},
         Answer::stall(),
         "claim 0\nexchanges 0 -9 x5\n",
         5,
         ""},
        {"reply stall, cleared",
         {"claim", "exchanges", "2", "clear", "81", "exchanges", "3"},
         Answer::stall(),
         "claim 0\nexchanges 0 -9 x2\nclear 81 0\nexchanges 0 0 x3\n",
         5,
         "clear halt on 0x81\n"},
        {"command stall, cleared",
         {"claim", "send", "recv", "send", "clear", "01", "clear", "81", "send", "recv"},
         stalledOut,
         "claim 0\nsend -9\nrecv 0 64\nsend -9\nclear 01 0\nclear 81 0\nsend 0\nrecv 0 64\n",
         2, // the packet sent while the endpoint was halted never arrived
         "clear halt on 0x01\nclear halt on 0x81 (not halted)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = clientRun(c.steps, {c.first});
        EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.packetCount, c.packets);
        std::string events;
        for (const Event& e : result.events) events += e.describe() + "\n";
        EXPECT_EQ(events, c.events);
    }
}

TEST(EmulatedDevice, AReplugBringsTheDeviceBackAtANewAddress)
{
    RunOptions options;
    std::vector<Event> seen; // through the hook, as a packet log would
    options.onEvent = [&](const Event& e) { seen.push_back(e); };
    const RunResult result = clientRun({"claim", "exchanges", "1", "send", "reopen", "5000", "exchanges", "2"},
                                       {Answer::replug(std::chrono::milliseconds(300))}, options);
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(result.out, "claim 0\n"
                          "exchanges 0 -4 x1\n" // the reply transfer ends as the device goes
                          "send -4\n"
                          "reopen 001/003\n" // a replug gives a new device number, as the kernel does
                          "exchanges 0 0 x2\n");
    EXPECT_GE(result.claims, 2);
    EXPECT_EQ(result.packetCount, 3u);
    ASSERT_EQ(result.events.size(), 2u);
    EXPECT_EQ(result.events[0].describe(), "unplugged");
    EXPECT_EQ(result.events[1].describe(), "replugged as 001/003");
    EXPECT_GE(result.events[1].time - result.events[0].time, std::chrono::milliseconds(300));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].devnum, 3);
}

// Two programs side by side, each in a testbed of its own: the first still hears of the replug after the second
// started (in one testbed the second takes the first's uevent socket, and the first never finds the device again).
TEST(EmulatedDevice, EachProgramOfTheBusHearsOfAReplugInItsOwnTestbed)
{
    Station device({.programs = 2});
    const std::vector<std::string> roots = device.testbedRoots();
    ASSERT_EQ(roots.size(), 2u);
    ASSERT_NE(roots[0], roots[1]);
    RunOptions options;
    options.argv = {"/bin/sh",
                    "-c",
                    "UMOCKDEV_DIR=$1 \"$0\" claim sleep 500 exchanges 1 reopen 5000 exchanges 1 & a=$!; sleep 0.2; "
                    "UMOCKDEV_DIR=$2 \"$0\" sleep 1500 >/dev/null & b=$!; wait $a; wait $b",
                    USB_CLIENT,
                    roots[0],
                    roots[1]};
    const RunResult result = device.run(options, [](const Packet& p) {
        return p.sequence == 0 ? Answer::replug(std::chrono::milliseconds(300))
                               : Answer::withReply(Bytes(packetSize, 0));
    });
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(result.out, "claim 0\nexchanges 0 -4 x1\nreopen 001/003\nexchanges 0 0 x1\n");
}

// Two programs that start together, each in its own testbed, both start libusb, also when the preload's removal and
// binding of its uevent socket's name are far apart (in one testbed the second's bind would then fail).
TEST(EmulatedDevice, TwoProgramsStartingTogetherBothStartLibusb)
{
    Station device({.stations = 2, .programs = 2});
    const std::vector<std::string> roots = device.testbedRoots();
    RunOptions options;
    options.environment = {std::string("LD_PRELOAD=") + SLOW_UEVENT_BIND};
    options.argv = {"/bin/sh",
                    "-c",
                    "UMOCKDEV_DIR=$1 \"$0\" & a=$!; UMOCKDEV_DIR=$2 \"$0\" & b=$!; wait $a; ra=$?; wait $b; "
                    "echo \"ends $ra $?\"",
                    USB_CLIENT,
                    roots[0],
                    roots[1]};
    const RunResult result = device.run(options, {});
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(result.out, "ends 0 0\n") << "1: libusb could not start";
}

TEST(EmulatedDevice, StrictModeReportsTheFirstRequestThatWasNotExpected)
{
    std::array<uint8_t, packetSize> clientPacket {};
    clientPacket[0] = commandHeader;
    const std::vector<Expectation> expected = {Expectation::claim(), Expectation::command(clientPacket),
                                               Expectation::command(), Expectation::release()};
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        const char* unexpected;
        const char* out;
        bool stops;
    };
    const Case cases[] = {
        {"as expected", {"claim", "exchanges", "2", "release"}, "", "claim 0\nexchanges 0 0 x2\nrelease 0\n", false},
        {"an unlisted request",
         // The client lingers, so that the stop comes while it runs even on a loaded machine.
         {"claim", "clear", "81", "exchanges", "1", "release", "sleep", "1000"},
         "request 2: expected command packet header 27 | 0000 rgb 0,0,0 fixed 00 right 00(+0) left 00(+0) | 0000 "
         "rgb 0,0,0 fixed 00 right 00(+0) left 00(+0) | 0000 rgb 0,0,0 fixed 00 right 00(+0) left 00(+0) | 0000 "
         "rgb 0,0,0 fixed 00 right 00(+0) left 00(+0) | tail zero, came clear halt on 0x81",
         // The refused request fails and the run is stopped; until the program ends every request fails
         // (libusb: -99 for a refused ioctl, -1 for a transfer that ends in error).
         "claim 0\nclear 81 -99\nexchanges -1 -1 x1\nrelease -99\n",
         true},
        {"a request missing",
         {"claim", "exchanges", "1"},
         "request 3: expected a command packet, came nothing (the program ended)",
         "claim 0\nexchanges 0 0 x1\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.expect = expected;
        options.stopSignal = SIGCONT; // harmless: the stop is recorded and the client still runs every step
        const RunResult result = clientRun(c.steps, {}, options);
        EXPECT_EQ(result.unexpected, c.unexpected);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.stopSent, c.stops) << "the first unexpected request stops the run";
    }
}

// A full-speed device on a Linux host (usbfs, libusb, USB 2.0 chapter 9) answers these so; each case is what a
// client nobody here wrote tries first.
TEST(EmulatedDevice, StandardRequestsAreAnsweredAsAFullSpeedDeviceAnswersThem)
{
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        const char* out;
        uint64_t packets; // command packets that reached the device
    };
    const Case cases[] = {
        {"configuration, before and after a claim",
         {"config", "1", "claim", "config", "1"},
         "config 0\nclaim 0\nconfig -6\n",
         0},
        {"claims: auto-detach, an interface that does not exist, a second handle",
         {"claimif", "1", "autoclaim", "claimif", "1", "second", "release", "second"},
         "claimif -5\nautoclaim 0 0\nclaimif -2\nsecond -6\nrelease 0\nsecond 0\n",
         0},
        {"alternate settings", {"claim", "alt", "0", "alt", "1"}, "claim 0\nalt 0\nalt -5\n", 0},
        {"no kernel driver; endpoints that do not exist",
         {"driver", "claim", "sendto", "02", "sendto", "82"},
         "driver 0 -5\nclaim 0\nsendto 02 -1\nsendto 82 -1\n",
         0},
        {"status and descriptors (lengths in hex)",
         {"status", "desc", "1", "0", "12", "desc", "2", "0", "ff", "desc", "2", "0", "9"},
         "status 2 0000\n"
         "desc 18 120100020000004015190101000101020301\n" // USB 2.00, 1915:0101, strings 1 to 3
         "desc 32 0902200001010080320904000002ff0000000705010240000007058102400000\n"
         "desc 9 090220000101008032\n", // cut to the length asked for
         0},
        {"strings",
         {"desc", "3", "0", "ff", "desc", "3", "1", "ff", "desc", "3", "3", "ff", "desc", "3", "4", "ff"},
         "desc 4 04030904\n"                                  // US English
         "desc 20 1403700072006f00780073007400650065007200\n" // "proxsteer"
         "desc 18 120345004d00550030003000300030003100\n"     // the serial number, EMU00001
         "desc -9\n",
         0},
        {"what a full-speed device does not have stalls",
         {"desc", "6",    "0", "a", "desc", "7",       "0",  "9", "desc", "f", "0",
          "5",    "desc", "a", "0", "4",    "control", "c0", "1", "0",    "0", "1"},
         "desc -9\ndesc -9\ndesc -9\ndesc -9\ncontrol -9\n",
         0},
        {"a short buffer overflows; a zero-length packet is no command",
         {"claim", "send", "recvinto", "63", "zlp", "send", "recvinto", "64"},
         "claim 0\nsend 0\nrecvinto 63 -8 63\nzlp 0\nsend 0\nrecvinto 64 0 64\n",
         2},
        {"a reply transfer submitted before its command",
         {"claim", "early", "early"},
         "claim 0\nearly 0 0 0 64\nearly 0 0 0 64\n",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = clientRun(c.steps, {});
        EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.packetCount, c.packets);
    }
}

TEST(EmulatedDevice, DelayedAndLateRepliesAndACommandThatNeverEnds)
{
    auto reply = [](uint8_t first) { return Answer::withReply(Bytes {first}); };
    const Answer delayed = Answer::delayed(std::chrono::milliseconds(150), reply(0x05)),
                 late = Answer::late(reply(0x07)), neverTaken = Answer::commandNeverTaken();
    const RunResult result = clientRun({"claim", "timeout", "400", "send", "recvb", "send", "recvb", "send", "recvb",
                                        "send", "recvb", "send", "recvb"},
                                       {delayed, late, reply(0x09), neverTaken, reply(0x0b)});
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(result.out, "claim 0\n"
                          "send 0\nrecvb 0 1 05\n"  // within the time-out, 150 ms late
                          "send 0\nrecvb -7 0 00\n" // the late one: nothing in time...
                          "send 0\nrecvb 0 1 07\n"  // ... and it is what the next request gets (not 09)
                          "send -7\nrecvb -7 0 00\n"
                          "send 0\nrecvb 0 1 0b\n");
    ASSERT_EQ(result.packets.size(), 5u);
    EXPECT_GE(result.packets[1].time - result.packets[0].time, std::chrono::milliseconds(150));
    EXPECT_GE(result.packets[2].time - result.packets[1].time, std::chrono::milliseconds(400));
}

TEST(EmulatedDevice, RequestsOfOtherClientsAreEventsOfTheirOwn)
{
    const RunResult result = clientRun({"config", "1", "claim", "zlp", "desc", "6", "0", "a"}, {});
    std::string events;
    for (const Event& e : result.events) events += e.describe() + "\n";
    EXPECT_EQ(events, "set configuration 1\nzero-length packet on 0x01\ncontrol 80 06 0600 0000 10: stall\n");
}

TEST(EmulatedDevice, AClaimEndsWithItsProgram)
{
    // The kernel ends a claim when its handle closes; the station sees the handle's connection end once the
    // program has gone.
    Station device;
    RunOptions options;
    const std::string client = USB_CLIENT;
    options.argv = {"/bin/sh", "-c", client + " claim timeout 100 recv; " + client + " claim send recv"};
    const RunResult result = device.run(options, [](const Packet&) { return Answer::withReply({3}); });
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(result.out, "claim 0\nrecv -7 0\nclaim 0\nsend 0\nrecv 0 1\n");
}

TEST(EmulatedDevice, TheSerialNumberIsTheOneSet)
{
    Station device({.serial = "LAB-2"});
    RunOptions options;
    options.argv = {USB_CLIENT, "desc", "3", "3", "ff"};
    const RunResult result = device.run(options, {});
    EXPECT_EQ(result.out, "desc 12 0c034c00410042002d003200\n");
}

TEST(EmulatedDevice, TheProgramListsAndChoosesTheBaseStationBySerialOrAddress)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* out;  // all of it ("" to skip)
        uint64_t packets; // at least (0: none)
    };
    const Case cases[] = {
        {"list", {"--list"}, 0, "001:002 LAB-7\n", 0},
        {"by address", {"--device", "001:002"}, 0, "", 3},
        {"an address with no base station", {"--device", "1:3"}, 255, "", 0},
        {"by serial number", {"--serial", "LAB-7"}, 0, "", 3},
        {"a serial number nobody has", {"--serial", "LAB-8"}, 255, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station device({.serial = "LAB-7"});
        RunOptions options;
        options.argv = {PROXSTEER_BINARY};
        options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
        options.stopAfterPackets = 3;
        const RunResult result = device.run(options, [](const Packet&) { return Answer::withReply({3}); });
        EXPECT_PRED_FORMAT2(ExitedWith, result, c.status);
        if (*c.out) {
            EXPECT_EQ(result.out, c.out);
        }
        if (c.packets) {
            EXPECT_GE(result.packetCount, c.packets);
        } else {
            EXPECT_EQ(result.packetCount, 0u);
        }
        if (c.status == 255) {
            EXPECT_NE(result.err.find("Could not find/open device"), std::string::npos) << result.err;
        }
    }
}

TEST(EmulatedDevice, SeveralBaseStationsAreEachADeviceOfItsOwn)
{
    Station device({.stations = 3, .serials = {"EMU00001", "EMU00002", "EMU00003"}});
    RunOptions options;
    options.argv = {PROXSTEER_BINARY, "--list"};
    const RunResult result = device.run(options, {});
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    std::vector<std::string> lines;
    for (size_t begin = 0, end; (end = result.out.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(result.out.substr(begin, end - begin));
    // In bus order; the one a plain run opens is marked (which one that is, is libusb's order).
    for (std::string& line : lines)
        if (line.ends_with(" (default)")) line.resize(line.size() - std::strlen(" (default)"));
    EXPECT_EQ(lines, (std::vector<std::string> {"001:002 EMU00001", "001:003 EMU00002", "001:004 EMU00003"}))
        << result.out;
}

// Two programs side by side, each choosing its base station by serial number: each station sees one claim and
// its own packets, numbered from 0, ending with its program's stop packet.
TEST(EmulatedDevice, TwoProgramsEachSteerThroughTheirOwnBaseStation)
{
    Station device({.stations = 2, .serials = {"LAB-1", "LAB-2"}, .programs = 2});
    RunOptions options;
    const std::string program = PROXSTEER_BINARY;
    const std::vector<std::string> testbeds = device.testbedRoots();
    ASSERT_EQ(testbeds.size(), 2u);
    // Each in a testbed of its own. The shell passes the stop signal on to both and reports how each ended (a wait
    // cut short by the trap is waited again).
    options.argv = {"/bin/sh",
                    "-c",
                    "UMOCKDEV_DIR=$1 \"$0\" --serial LAB-1 & a=$!; UMOCKDEV_DIR=$2 \"$0\" --serial LAB-2 & b=$!; "
                    "trap 'kill -TERM $a $b' TERM; "
                    "wait $a; ra=$?; [ $ra -gt 128 ] && { wait $a; ra=$?; }; wait $b; rb=$?; echo \"ends $ra $rb\"",
                    program,
                    testbeds[0],
                    testbeds[1]};
    options.stopAfterPackets = 300; // on either station
    // Each station answers on a thread of its own, but the behaviour is called one packet at a time: a call that
    // finds another inside (held there 200 us) counts.
    std::atomic<int> inside {0}, overlapped {0};
    const RunResult result = device.run(options, [&](const Packet&) {
        if (inside.fetch_add(1) != 0) ++overlapped;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
        return Answer::withReply(Bytes(packetSize, 0));
    });
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(overlapped.load(), 0) << "calls of the behaviour at the same time";
    EXPECT_NE(result.out.find("ends 0 0\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.claims, 2);
    for (int station = 0; station < 2; ++station) {
        SCOPED_TRACE("station " + std::to_string(station));
        std::vector<Packet> own;
        for (const Packet& p : result.packets)
            if (p.station == station) own.push_back(p);
        ASSERT_GE(own.size(), 2u);
        for (size_t k = 0; k < own.size(); ++k) ASSERT_EQ(own[k].sequence, k) << "each station counts its own";
        for (int block = 0; block < 4; ++block) {
            EXPECT_EQ(e2e::rightSpeedByte(own.back(), block), 0x80) << "the last packet stops robot " << block;
            EXPECT_EQ(e2e::leftSpeedByte(own.back(), block), 0x80) << "the last packet stops robot " << block;
        }
        EXPECT_EQ(e2e::rightSpeedByte(own.front()), 0x9E) << "the first one drives them";
    }
}

// The same device through tools nobody here wrote, where they are installed: their errors would be on the output.
TEST(EmulatedDevice, LsusbAndUsbDevicesSeeTheDeviceAndItsBus)
{
    if (std::system("command -v lsusb >/dev/null && command -v usb-devices >/dev/null") != 0)
        GTEST_SKIP() << "lsusb and usb-devices are not installed (Debian: usbutils)";
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> lines; // each found in the output
    };
    const Case cases[] = {
        {{"lsusb"},
         {"Bus 001 Device 002: ID 1915:0101 proxsteer Emulated radio base station\n",
          "Bus 001 Device 001: ID 1d6b:0001"}},
        {{"lsusb", "-t"}, {"Bus 01.Port 1: Dev 1, Class=root_hub", "|__ Port 1: Dev 2, If 0, Class=", ", 12M\n"}},
        {{"lsusb", "-v", "-d", "1915:0101"},
         {"iSerial                 3 EMU00001\n", "bEndpointAddress     0x81  EP 1 IN\n",
          "Device Status:     0x0000\n"}},
        {{"usb-devices"},
         {"P:  Vendor=1915 ProdID=0101 Rev=01.00\n", "S:  SerialNumber=EMU00001\n",
          "I:  If#= 0 Alt= 0 #EPs= 2 Cls=ff(vend.) Sub=00 Prot=00 Driver=(none)\n",
          "E:  Ad=81(I) Atr=02(Bulk) MxPS=  64 Ivl=0ms\n",
          "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=12  MxCh= 0\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        Station device;
        RunOptions options;
        options.argv = c.argv;
        options.mergeOutput = true;
        const RunResult result = device.run(options, {});
        EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
        for (const std::string& line : c.lines)
            EXPECT_NE(result.out.find(line), std::string::npos) << line << "\nin:\n" << result.out;
        for (const char* bad : {"rror", "No such file", "annot", "ouldn't"})
            EXPECT_EQ(result.out.find(bad), std::string::npos) << bad << "\nin:\n" << result.out;
    }
}

} // namespace
} // namespace station
