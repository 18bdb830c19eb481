// SPDX-License-Identifier: MIT
// The emulated device as a libusb client sees it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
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
    Answer stalledOut = Answer::withReply(Bytes(packetSize, 0));
    stalledOut.stallCommand = true;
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

} // namespace
} // namespace station
