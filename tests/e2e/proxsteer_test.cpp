// SPDX-License-Identifier: MIT
// The real proxsteer binary against the emulated base station, through the real libusb.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "e2e.h"
#include "script.h"
#include "test_support.h"

namespace e2e {
namespace {

using station::RunResult;

std::string hexOf(const Packet& p)
{
    return station::hex(p.bytes.data(), station::packetSize);
}

// The stop packet: header intact, both wheels of every block at speed 0.
void expectStopPacket(const Packet& p)
{
    EXPECT_EQ(p.bytes[0], station::commandHeader);
    for (int block = 0; block < 4; ++block) {
        EXPECT_EQ(rightSpeedByte(p, block), 0x80) << "block " << block;
        EXPECT_EQ(leftSpeedByte(p, block), 0x80) << "block " << block;
    }
}

TEST(Startup, ClaimsTheInterfaceAndSendsTheFirstPacketByteForByte)
{
    const RunResult result = run(scripted({}), 1);
    EXPECT_EQ(result.out, "claimed interface\n");
    ASSERT_GE(result.packets.size(), 1u);
    const Packet& first = result.packets[0];
    EXPECT_EQ(first.length, 64);
    EXPECT_EQ(hexOf(first), "27 "
                            "00 00 00 04 9e 9e 0c 80 " // block 0: colour not drawn yet, cruise speed both wheels
                            "01 00 00 04 9e 9e 0c 81 " // blocks 1 to 3 ramp red, blue, green with the counter (1)
                            "00 01 00 04 9e 9e 0c 82 "
                            "00 00 01 04 9e 9e 0c 83 "
                            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                            "00 00");
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
}

TEST(Steering, WorkedValuesThroughTheWire)
{
    struct Row {
        uint16_t ahead, frontRight, frontLeft;
        uint8_t rspeed, lspeed;
    };
    const Row rows[] = {
        {0, 0, 0, 0x9E, 0x9E},    {0, 300, 0, 0x9E, 0x80}, {0, 0, 450, 0x0F, 0x9E},
        {1000, 0, 0, 0x14, 0x14}, {7, 96, 0, 0x9E, 0x95},  {0, 5000, 0, 0x9E, 0x1E},
    };
    // Cycle k's first exchange gets row k as a type 3 reply; its second exchange, which carries the new
    // speeds, gets a reply without sensor data.
    std::vector<Answer> answers;
    for (const Row& row : rows) {
        answers.push_back(Answer::withReply(proximity(row.ahead, row.frontRight, row.frontLeft)));
        answers.push_back(Answer::withReply(reply(0)));
    }
    const RunResult result = run(scripted(answers), 2 * std::size(rows));
    ASSERT_GE(result.packets.size(), 2 * std::size(rows));
    for (size_t k = 0; k < std::size(rows); ++k) {
        SCOPED_TRACE(testing::Message() << "row " << k);
        const Packet& second = result.packets[2 * k + 1];
        EXPECT_EQ(cycleOf(second), cycleOf(result.packets[2 * k])) << "the row is answered in its own cycle";
        for (int block = 0; block < 4; ++block) {
            EXPECT_EQ(rightSpeedByte(second, block), rows[k].rspeed) << "block " << block;
            EXPECT_EQ(leftSpeedByte(second, block), rows[k].lspeed) << "block " << block;
        }
    }
}

TEST(Cycle, OnlyRepliesWithSensorDataBringTheSecondExchange)
{
    // The first exchange of cycle c gets a reply of type types[c - 1], every second exchange a type 0 reply.
    const std::vector<uint8_t> types = {0, 1, 2, 3, 4, 5, 6, 7, 0x80, 0xFF};
    auto previousCycle = std::make_shared<int>(-1);
    auto behaviour = [&types, previousCycle](const Packet& p) {
        const bool second = cycleOf(p) == *previousCycle;
        *previousCycle = cycleOf(p);
        const size_t c = static_cast<size_t>(cycleOf(p)) - 1;
        return Answer::withReply(reply(second || c >= types.size() ? 0 : types[c]));
    };
    const RunResult result = run(behaviour, 20);
    std::map<int, int> exchanges; // per cycle
    for (const Packet& p : result.packets)
        if (p.sequence + 1 < result.packetCount) ++exchanges[cycleOf(p)]; // the last one may be the stop packet
    for (size_t c = 1; c <= types.size(); ++c) {
        if (!exchanges.count(static_cast<int>(c))) break;
        EXPECT_EQ(exchanges[static_cast<int>(c)], types[c - 1] <= 2 ? 1 : 2) << "reply type " << int(types[c - 1]);
    }
    EXPECT_GE(exchanges.size(), 8u);
}

TEST(Cycle, ColourIsDrawnEveryHundredCyclesAndTheCounterWraps)
{
    // Replies without sensor data: one packet per cycle, so packet k belongs to cycle k + 1.
    const RunResult result = run(scripted({}), 260);
    ASSERT_GE(result.packets.size(), 250u);
    auto colour = [](const Packet& p) {
        const station::RobotCommand block0 = station::robotCommand(p.bytes.data(), 0);
        return std::array<int, 3> {block0.red, block0.blue, block0.green};
    };
    bool someColourShown = false;
    for (size_t k = 0; k < 250; ++k) {
        const Packet& p = result.packets[k];
        ASSERT_EQ(cycleOf(p), static_cast<int>((k + 1) % 100)) << "packet " << k;
        if (k < 99) {
            EXPECT_EQ(colour(p), (std::array<int, 3> {0, 0, 0})) << "no colour before cycle 100, packet " << k;
            continue;
        }
        // Drawn in cycles 100 and 200, before their first exchange, and held in between.
        const Packet& drawnIn = result.packets[k < 199 ? 99 : 199];
        EXPECT_EQ(colour(p), colour(drawnIn)) << "packet " << k;
        for (int value : colour(p)) EXPECT_LT(value, 100);
        if (colour(p) != std::array<int, 3> {0, 0, 0}) someColourShown = true;
    }
    EXPECT_TRUE(someColourShown) << "two draws of 0, 0, 0 in a row";
}

TEST(Faults, EachIsReportedInOrderAndTheLoopGoesOn)
{
    const Bytes staleTrap =
        reply(4, {0, 0, 0, 0xe8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0xe8, 0x03}); // 1000 in bytes 4 and 13-14
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        const char* lines; // all of the program's output, both streams in the order written
        int nextCycle;     // the cycle of packet `answers.size()`: the loop went on
    };
    const Answer stalledOut = Answer::stalledCommand(Answer::withReply(reply(0)));
    const Case cases[] = {
        {"reply time-out", {Answer::timeout()}, "claimed interface\nbulk read error -7\nreceive error!\n", 2},
        {"reply stall", {Answer::stall()}, "claimed interface\nbulk read error -9\nreceive error!\n", 2},
        {"command stall", {stalledOut}, "claimed interface\nbulk write error -9\nsend error!\n", 2},
        // A short type 3 reply is not decoded: bytes an earlier reply left behind would read as an obstacle.
        {"short reply",
         {Answer::withReply(staleTrap), Answer::withReply(staleTrap), Answer::withReply({3, 0, 0})},
         "claimed interface\nshort read (3)\nreceive error!\n",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run(scripted(c.answers), c.answers.size() + 2);
        EXPECT_EQ(result.out, c.lines);
        ASSERT_GT(result.packets.size(), c.answers.size());
        const Packet& next = result.packets[c.answers.size()];
        EXPECT_EQ(cycleOf(next), c.nextCycle);
        EXPECT_EQ(rightSpeedByte(next), 0x9E);
        EXPECT_EQ(leftSpeedByte(next), 0x9E);
        EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    }
}

TEST(Faults, StartUp)
{
    Launch how;
    how.setup.present = false;
    how.options.mergeOutput = false;
    const RunResult result = run(how, scripted({}));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Could not find/open device\n");
    EXPECT_EQ(result.packetCount, 0u);
    EXPECT_PRED_FORMAT2(ExitedWith, result, 255);
}

// Another program holds interface 0 (the station's --busy): as on a Linux host, the claim fails with -6 and every
// transfer with -1 at its submit, so that no packet reaches the base station, not even the stop packet.
TEST(Faults, AnInterfaceAnotherProgramHoldsRefusesTheClaimAndEveryTransfer)
{
    Launch how;
    how.setup.claimBusy = true;
    how.options.mergeOutput = false;
    how.options.timeLimit = std::chrono::milliseconds(300);
    how.options.killGrace = std::chrono::milliseconds(8000);
    const RunResult result = run(how, scripted({}));
    EXPECT_EQ(result.packetCount, 0u);
    EXPECT_EQ(result.claims, 1);
    EXPECT_PRED_FORMAT2(ExitedWith, result, 4) << "the stop packet was not accepted";
    EXPECT_EQ(result.err.rfind("usb_claim_interface error -6\nbulk write error -1\nbulk read error -1\n", 0), 0u)
        << result.err.substr(0, 300);
    EXPECT_EQ(result.out.rfind("send error!\nreceive error!\n", 0), 0u) << result.out.substr(0, 300);
    EXPECT_NE(result.err.find("the stop packet was not accepted: the robots may still be driving"), std::string::npos)
        << result.err.substr(result.err.size() > 300 ? result.err.size() - 300 : 0);
}

// Under systemd: standard error is the journal's stream when JOURNAL_STREAM names its device and inode; here a file
// stands in for the stream. Standard output's lines never carry a prefix.
TEST(Faults, ErrorLinesCarryTheJournalsErrorPriorityOnlyOnTheStreamJournalStreamNames)
{
    const testsupport::TemporaryFolder folder("proxsteer-journal");
    const std::string errors = folder.at("stderr");
    const auto streamOf = [](const std::string& path, int inodeOffset) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + static_cast<ino_t>(inodeOffset));
    };
    struct Case {
        const char* name;
        int inodeOffset; // 0: JOURNAL_STREAM names the file
        bool present;    // a base station: "claimed interface" on standard output; none: a line on standard error
        const char* err;
    };
    const Case cases[] = {
        {"the journal's stream", 0, false, "<3>Could not find/open device\n"},
        {"another stream", 1, false, "Could not find/open device\n"},
        {"the journal's stream, a run", 0, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(errors).close(); // empty, its inode kept
        Launch how;
        how.setup.present = c.present;
        how.options.mergeOutput = false;
        how.options.stopAfterPackets = 3;
        how.options.environment = {"JOURNAL_STREAM=" + streamOf(errors, c.inodeOffset)};
        const std::string program = how.options.argv.at(0);
        how.options.argv = {"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", program, errors};
        const RunResult result = run(how, scripted({}));
        std::ifstream in(errors);
        const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(result.out, c.present ? "claimed interface\n" : "");
        EXPECT_PRED_FORMAT2(ExitedWith, result, c.present ? 0 : 255);
    }
    // A value that is no device and inode.
    std::ofstream(errors).close();
    Launch how;
    how.setup.present = false;
    how.options.mergeOutput = false;
    how.options.environment = {"JOURNAL_STREAM=" + streamOf(errors, 0) + "x"};
    how.options.argv = {"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", how.options.argv.at(0), errors};
    run(how, scripted({}));
    std::ifstream in(errors);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "Could not find/open device\n");
}

TEST(Faults, LibusbThatCannotStartIsNamedAndItsCodeIsTheStatus)
{
    // LD_PRELOAD splits its list at spaces and colons, which a build folder's path may hold: the library is
    // preloaded from a copy in a folder of the test's own.
    const testsupport::TemporaryFolder folder("proxsteer-preload");
    const std::filesystem::path shim = folder.path() / "libusb_init_fails.so";
    std::filesystem::copy_file(LIBUSB_INIT_FAILS, shim);
    Launch how;
    how.options.mergeOutput = false;
    how.options.environment = {"LD_PRELOAD=" + shim.string()};
    const RunResult result = run(how, scripted({}));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "proxsteer: libusb could not start (LIBUSB_ERROR_OTHER, -99): no USB device can be reached; "
                          "check that the system's USB support is there (/dev/bus/usb on Linux)\n");
    EXPECT_EQ(result.claims, 0);
    EXPECT_PRED_FORMAT2(ExitedWith, result, 256 - 99) << "libusb's code modulo 256";
}

TEST(Faults, AccessDeniedPointsToThePermissions)
{
    try {
        station::Station::checkDenyAccess();
    } catch (const station::Error& e) {
        GTEST_SKIP() << "access cannot be denied here: " << e.what();
    }
    Launch how;
    how.setup.denyAccess = true;
    how.options.mergeOutput = false;
    const RunResult result = run(how, scripted({}));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Could not find/open device\n"
                          "The base station is attached but access to it was denied: install the udev rule\n"
                          "(see PERMISSIONS in \"man proxsteer\") and plug the base station in again.\n");
    EXPECT_EQ(result.packetCount, 0u);
    EXPECT_PRED_FORMAT2(ExitedWith, result, 255);
}

TEST(Faults, AStalledEndpointIsClearedAndTheLinkRecovers)
{
    // The emulated endpoint stays halted until cleared: without the clear every later transfer on it would stall.
    const Answer stalledOut = Answer::stalledCommand(Answer::withReply(proximity(0, 0, 0)));
    struct Case {
        const char* name;
        Answer stall;
        uint8_t endpoint;
        const char* lines; // all of the program's output, both streams in the order written
    };
    const Case cases[] = {
        {"reply stall", Answer::stall(), 0x81, "claimed interface\nbulk read error -9\nreceive error!\n"},
        {"command stall", stalledOut, 0x01, "claimed interface\nbulk write error -9\nsend error!\n"},
    };
    constexpr uint64_t stalledPacket = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Answer> answers(stalledPacket, Answer::withReply(proximity(0, 300, 0)));
        answers.push_back(c.stall);
        const RunResult result = run(scripted(answers, Answer::withReply(proximity(0, 300, 0))), 30);
        EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
        EXPECT_EQ(result.out, c.lines);
        ASSERT_EQ(result.events.size(), 1u);
        const station::Event& clear = result.events[0];
        EXPECT_EQ(clear.kind, station::Event::Kind::ClearHalt);
        EXPECT_EQ(clear.endpoint, c.endpoint);
        EXPECT_TRUE(clear.wasHalted);
        EXPECT_EQ(clear.afterPackets, stalledPacket + 1) << "cleared before the next transfer";
        // The loop steers on after the stall: cycles of two exchanges, the second carrying the left wheel's stop
        // for the obstacle on the right.
        int speedUpdates = 0;
        for (size_t k = stalledPacket + 2; k + 1 < result.packets.size(); ++k) {
            if (cycleOf(result.packets[k]) != cycleOf(result.packets[k - 1])) continue;
            ++speedUpdates;
            EXPECT_EQ(leftSpeedByte(result.packets[k]), 0x80) << "packet " << k;
        }
        EXPECT_GE(speedUpdates, 10);
    }
}

TEST(Faults, AStallThatCannotBeClearedIsReportedOnceAndTheLoopGoesOn)
{
    Launch how;
    how.setup.clearHaltFails = true;
    how.options.stopAfterPackets = 8;
    const RunResult result = run(how, scripted({Answer::withReply(reply(0)), Answer::stall()}));
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    // Every later reply transfer meets the halted endpoint; the failed clear is said once, after the first.
    const std::string stalled = "bulk read error -9\nreceive error!\n";
    std::string lines = "claimed interface\nbulk read error -9\n"
                        "the base station's endpoint 0x81 stalled and clearing the stall failed (libusb error -99): "
                        "its transfers may keep failing; unplug the base station and plug it in again\n"
                        "receive error!\n";
    for (uint64_t k = 2; k + 1 < result.packetCount; ++k) lines += stalled;
    EXPECT_EQ(result.out, lines);
    ASSERT_GE(result.packets.size(), 9u);
    expectStopPacket(result.packets.back());
}

TEST(Faults, UnplugEndsTheProgramWithStatus255)
{
    Launch how;
    const RunResult result = run(how, scripted({Answer::withReply(proximity(0, 0, 0)), Answer::unplug()}));
    EXPECT_EQ(result.out, "claimed interface\nbulk read error -4\nreceive error!\nbase station disconnected\n");
    EXPECT_PRED_FORMAT2(ExitedWith, result, 255);
    EXPECT_EQ(result.packetCount, 2u) << "no packet after the unplug";
    EXPECT_FALSE(result.stopSent);
}

TEST(Reconnect, AReturningBaseStationIsClaimedAgainAndTheLoopGoesOnWhereItWas)
{
    // Cycle 1 sees an obstacle on the right (the left wheel stops); the reply to its second packet is the unplug.
    // After the return, a type 4 reply brings a speed update from the readings kept from before.
    Launch how;
    how.options.argv.push_back("--reconnect");
    how.options.stopAfterPackets = 6;
    const RunResult result =
        run(how, scripted({Answer::withReply(proximity(0, 300, 0)), Answer::replug(std::chrono::milliseconds(700))},
                          Answer::withReply(reply(4))));
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(result.out, "claimed interface\nbulk read error -4\nreceive error!\n"
                          "base station disconnected: waiting for it to be plugged in again\nclaimed interface\n");
    EXPECT_EQ(result.claims, 2);
    ASSERT_GE(result.events.size(), 2u);
    EXPECT_EQ(result.events[0].kind, station::Event::Kind::Unplugged);
    EXPECT_EQ(result.events[1].kind, station::Event::Kind::Replugged);
    ASSERT_GE(result.packets.size(), 5u);
    const Packet& before = result.packets[1];
    const Packet& after = result.packets[2];
    EXPECT_GE(after.time - before.time, std::chrono::milliseconds(700)) << "the packet after the return";
    EXPECT_EQ(cycleOf(after), cycleOf(before) + 1) << "the counter goes on";
    EXPECT_EQ(leftSpeedByte(after), 0x80) << "the speeds of before the unplug";
    EXPECT_EQ(leftSpeedByte(result.packets[3]), 0x80) << "steered from the readings of before the unplug";
    expectStopPacket(result.packets.back());
}

// The base station comes back at another device number: --device's choice is found again by the serial number it
// had, not looked for at the old address for ever.
TEST(Reconnect, ABaseStationChosenByItsAddressIsFoundAgainByItsSerialNumber)
{
    Launch how;
    how.options.argv.insert(how.options.argv.end(), {"--device", "001:002", "--reconnect"});
    how.options.stopAfterPackets = 6;
    const RunResult result =
        run(how, scripted({Answer::withReply(reply(0)), Answer::replug(std::chrono::milliseconds(300))}));
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(result.out, "claimed interface\nbulk read error -4\nreceive error!\n"
                          "base station disconnected: waiting for it to be plugged in again\nclaimed interface\n");
    EXPECT_EQ(result.claims, 2);
    const auto back = std::find_if(result.events.begin(), result.events.end(),
                                   [](const station::Event& e) { return e.kind == station::Event::Kind::Replugged; });
    ASSERT_NE(back, result.events.end());
    EXPECT_NE(back->devnum, 2) << "it came back at another address";
    ASSERT_GE(result.packets.size(), 6u);
    expectStopPacket(result.packets.back());
}

TEST(Reconnect, AStopWhileWaitingLooksOnceMoreThenSaysTheRobotsCouldNotBeReached)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Launch how;
        how.options.argv.push_back("--reconnect");
        how.options.stopSignal = sig;
        how.options.timeLimit = std::chrono::milliseconds(1500); // then the stop signal, while it waits
        // Room for a slow build's exit on a loaded machine; a hang still fails. The sanitizer build's leak check is
        // off for this program: at this exit, with fifteen sanitized runs side by side, it held the process under
        // ptrace, running, for more than a minute in 3 of 15 runs (never with the check off; the other reconnect
        // tests run the same paths with it).
        how.options.killGrace = std::chrono::milliseconds(8000);
        how.options.environment.push_back("LSAN_OPTIONS=detect_leaks=0");
        const RunResult result = run(how, scripted({Answer::withReply(reply(0)), Answer::unplug()}));
        EXPECT_PRED_FORMAT2(ExitedWith, result, 4);
        EXPECT_FALSE(result.killed);
        EXPECT_EQ(result.out, "claimed interface\nbulk read error -4\nreceive error!\n"
                              "base station disconnected: waiting for it to be plugged in again\n"
                              "the base station is still unplugged: the robots could not be reached to stop them "
                              "and may still be driving\n");
        EXPECT_EQ(result.packetCount, 2u) << "no stop packet: there is no base station";
    }
}

TEST(Reconnect, AStopJustAfterTheBaseStationCameBackStillSendsTheStopPacket)
{
    // The base station is back 100 ms after the unplug and the stop comes with it, from the station's own hook as it
    // announces the return: well before the program's next look (500 ms after the unplug), so the last look after the
    // stop is what finds it. (The stop once came 60 ms after the return from a thread of its own; on a loaded machine
    // that thread overslept the 140 ms left before the look, the look found the station, and a cycle went out
    // before the stop: 1 failure in 52 full runs.)
    station::Station device;
    Launch how;
    how.options.argv.push_back("--reconnect");
    how.options.onEvent = [&](const station::Event& e) {
        if (e.kind == station::Event::Kind::Replugged) device.sendSignal(SIGTERM);
    };
    const RunResult result = device.run(
        how.options, scripted({Answer::withReply(reply(0)), Answer::replug(std::chrono::milliseconds(100))}));
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(result.out, "claimed interface\nbulk read error -4\nreceive error!\n"
                          "base station disconnected: waiting for it to be plugged in again\nclaimed interface\n");
    ASSERT_EQ(result.packets.size(), 3u) << "no cycle after the stop, only its stop packet";
    expectStopPacket(result.packets.back());
}

// Several base stations: --list in bus order, the one a run without --device or --serial opens marked; a --serial
// that none has lists the serial numbers there are; a device's serial number reaches the terminal escaped.
TEST(BaseStations, ListIsInBusOrderAndMarksTheOneARunOpens)
{
    const std::vector<std::string> serials = {"EMU00001", "EMU00002", "EMU00003"};
    station::Station device({.stations = 3, .serials = serials});
    station::RunOptions options = Launch::defaults();
    const std::string program = options.argv.at(0);
    options.argv.push_back("--list");
    const RunResult listed = device.run(options, {});
    EXPECT_PRED_FORMAT2(ExitedWith, listed, 0);
    // BUS:ADDR ascending: station k is device 2 + k.
    std::vector<std::string> lines;
    for (size_t begin = 0, end; (end = listed.out.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(listed.out.substr(begin, end - begin));
    ASSERT_EQ(lines.size(), 3u) << listed.out;
    std::string marked;
    for (size_t k = 0; k < lines.size(); ++k) {
        const std::string plain = "001:00" + std::to_string(2 + k) + " " + serials[k];
        EXPECT_TRUE(lines[k] == plain || lines[k] == plain + " (default)") << lines[k];
        if (lines[k] == plain + " (default)") marked += serials[k];
    }
    // The one marked is the one a plain run steers.
    options.argv = {program};
    options.stopAfterPackets = 3;
    const RunResult plain = device.run(options, [](const Packet&) { return Answer::withReply(reply(0)); });
    EXPECT_PRED_FORMAT2(ExitedWith, plain, 0);
    ASSERT_FALSE(plain.packets.empty());
    EXPECT_EQ(marked, serials.at(static_cast<size_t>(plain.packets.front().station))) << listed.out;

    options.argv = {program, "--serial", "NOPE"};
    const RunResult none = device.run(options, {});
    EXPECT_PRED_FORMAT2(ExitedWith, none, 255);
    EXPECT_EQ(none.out, "proxsteer: no base station has the serial number 'NOPE'; found: 001:002 EMU00001, 001:003 "
                        "EMU00002, 001:004 EMU00003\nCould not find/open device\n");
    EXPECT_EQ(none.packetCount, 0u);

    station::Station odd({.serial = "LAB\x1b]0;x\x07"});
    options.argv = {program, "--list"};
    EXPECT_EQ(odd.run(options, {}).out, "001:002 LAB\\x1b]0;x\\x07\n") << "one station: no mark, the serial escaped";
    // The line on which of several was opened escapes it too.
    station::Station two({.stations = 2, .serials = {"A\x1b[2J", "B\x1b[2J"}});
    options.argv = {program};
    options.stopAfterPackets = 3;
    const RunResult chosen = two.run(options, [](const Packet&) { return Answer::withReply(reply(0)); });
    EXPECT_PRED_FORMAT2(ExitedWith, chosen, 0);
    EXPECT_NE(chosen.out.find("\\x1b[2J): choose one with --device"), std::string::npos) << chosen.out;
    EXPECT_EQ(chosen.out.find('\x1b'), std::string::npos) << "no raw escape byte";
}

TEST(Stop, SignalHaltsEveryRobotAndExitsZero)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Launch how;
        how.options.stopSignal = sig;
        how.options.stopAfterPackets = 40;
        const RunResult result = run(how, scripted({}, Answer::withReply(proximity(0, 0, 0))));
        ASSERT_PRED_FORMAT2(ExitedWith, result, 0);
        ASSERT_GE(result.packets.size(), 41u);
        expectStopPacket(result.packets.back());
        for (size_t k = 0; k + 1 < result.packets.size(); ++k)
            ASSERT_EQ(rightSpeedByte(result.packets[k]), 0x9E) << "only the last packet stops the robots";
        EXPECT_EQ(result.out, "claimed interface\n");
    }
}

TEST(Stop, AReaderThatWentAwayDoesNotEndTheProgram)
{
    // bash points the stream at a pipe whose reader has exited, then becomes proxsteer: every line written there
    // fails (EPIPE, and SIGPIPE unless ignored). Short replies make the program write lines on both streams.
    struct Case {
        const char* name;
        const char* redirect;
        bool outReaches, errReaches;
    };
    const Case cases[] = {
        {"standard output", "exec 1> >(:)", false, true},
        {"standard error", "exec 2> >(:)", true, false},
        {"both", "exec 1> >(:) 2> >(:)", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launch how;
        const std::string script = std::string(c.redirect) + "; sleep 0.2; exec \"$0\"";
        const std::string program = how.options.argv[0];
        // As a shell gives it: SIGPIPE at its default action, which the station does not reset.
        how.options.argv = {"/usr/bin/env", "--default-signal=PIPE", "/bin/bash", "-c", script, program};
        how.options.mergeOutput = false;
        how.options.stopAfterPackets = 30;
        const RunResult result = run(how, scripted({}, Answer::withReply({0x03, 0x00})));
        ASSERT_PRED_FORMAT2(ExitedWith, result, 0) << result.out << result.err;
        ASSERT_GE(result.packets.size(), 31u);
        expectStopPacket(result.packets.back());
        EXPECT_EQ(result.out.find("receive error!\n") != std::string::npos, c.outReaches) << result.out;
        EXPECT_EQ(result.err.find("short read (2)\n") != std::string::npos, c.errReaches) << result.err;
    }
}

TEST(Stop, AStalledStopPacketIsSentOnceMore)
{
    // The command endpoint stalls on the first stop packet; its halt is cleared and the stop goes out again.
    bool stalled = false;
    Launch how;
    how.options.stopAfterPackets = 10;
    const RunResult result = run(how, [&](const Packet& p) {
        Answer answer = Answer::withReply(proximity(0, 0, 0));
        if (p.sequence >= 10 && !stalled && station::stopsEveryRobot(p.bytes.data())) {
            answer = Answer::stalledCommand(answer);
            stalled = true;
        }
        return answer;
    });
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(result.out, "claimed interface\nbulk write error -9\nsend error!\n");
    ASSERT_GE(result.packets.size(), 12u);
    expectStopPacket(result.packets[result.packets.size() - 1]);
    expectStopPacket(result.packets[result.packets.size() - 2]);
    EXPECT_EQ(rightSpeedByte(result.packets[result.packets.size() - 3]), 0x9E);
    ASSERT_EQ(result.events.size(), 1u);
    EXPECT_EQ(result.events[0].endpoint, 0x01);
}

// Signals sent from a thread of their own once the program has sent `afterPacket` packets and waits for the reply.
struct LateSignals {
    std::vector<int> signals;
    std::chrono::milliseconds delay, gap; // after the packet; between two signals
};

RunResult runWithSignals(const LateSignals& plan, Answer answerToSignalledPacket,
                         const std::function<void(station::Station&)>& onStopPacket = {})
{
    constexpr uint64_t signalledPacket = 5;
    station::Station device;
    std::atomic<bool> due {false};
    std::jthread sender([&](std::stop_token stop) {
        while (!due && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (stop.stop_requested()) return;
        std::this_thread::sleep_for(plan.delay);
        for (size_t n = 0; n < plan.signals.size(); ++n) {
            if (n > 0) std::this_thread::sleep_for(plan.gap);
            device.sendSignal(plan.signals[n]);
        }
    });
    Launch how;
    how.options.mergeOutput = false;
    return device.run(how.options, [&](const Packet& p) {
        if (p.sequence < signalledPacket) return Answer::withReply(proximity(0, 0, 0));
        if (p.sequence == signalledPacket) {
            due = true;
            return answerToSignalledPacket;
        }
        if (onStopPacket) onStopPacket(device);
        return Answer::withReply(proximity(0, 0, 0));
    });
}

TEST(Stop, OneStopDeliveredTwiceHaltsTheRobotsEvenWhileAReplyIsOverdue)
{
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        LateSignals plan;
        bool overdue; // the signalled packet's reply never comes: the program would wait out its 5 s time-out
    };
    const Case cases[] = {
        {"SIGINT while the reply is overdue", {{SIGINT}, milliseconds(200), {}}, true},
        {"SIGHUP while the reply is overdue", {{SIGHUP}, milliseconds(200), {}}, true},
        // A terminal's Ctrl-C and a supervisor's forward of it: two signals, one stop.
        {"SIGINT twice, prompt reply", {{SIGINT, SIGINT}, milliseconds(0), milliseconds(1)}, false},
        {"SIGINT twice, overdue reply", {{SIGINT, SIGINT}, milliseconds(100), milliseconds(5)}, true},
        {"SIGINT then SIGTERM, overdue reply", {{SIGINT, SIGTERM}, milliseconds(100), milliseconds(0)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result =
            runWithSignals(c.plan, c.overdue ? Answer::timeout() : Answer::withReply(proximity(0, 0, 0)));
        ASSERT_PRED_FORMAT2(ExitedWith, result, 0) << result.err;
        ASSERT_GE(result.packets.size(), 7u);
        expectStopPacket(result.packets.back());
        EXPECT_EQ(result.packets[result.packets.size() - 2].bytes[5], 0x9E) << "one stop packet, the last one";
        // The overdue reply was cut short without waiting out its time-out, and its cancelling prints nothing.
        EXPECT_EQ(result.out, "claimed interface\n");
        EXPECT_EQ(result.err, "");
    }
}

TEST(Stop, LaterSignalsNeverCutTheStopPacketShort)
{
    // The base station holds the stop packet's transfer for 1.5 s; Ctrl-C is pressed again 0.6 s after the first,
    // then a SIGTERM comes at 1 s. The transfer ends as it would and the stop is taken.
    using std::chrono::milliseconds;
    const RunResult result =
        runWithSignals({{SIGINT}, milliseconds(0), {}}, Answer::timeout(), [&](station::Station& d) {
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(milliseconds(600));
            d.sendSignal(SIGINT);
            std::this_thread::sleep_until(start + milliseconds(1000));
            d.sendSignal(SIGTERM);
            std::this_thread::sleep_until(start + milliseconds(1500));
        });
    ASSERT_PRED_FORMAT2(ExitedWith, result, 0) << result.err;
    EXPECT_FALSE(result.killed);
    ASSERT_EQ(result.packets.size(), 7u);
    expectStopPacket(result.packets.back());
    EXPECT_EQ(result.out, "claimed interface\n");
}

TEST(Stop, AStopPacketTheBaseStationRefusesIsNeverReportedAsAStop)
{
    // Any failure of the stop packet but an unplug is tried again within the bounds; a time-out: the test below.
    const std::string notAccepted = "the stop packet was not accepted: the robots may still be driving\n";
    const std::string clearFailed = "the base station's endpoint 0x01 stalled and clearing the stall failed (libusb "
                                    "error -99): its transfers may keep failing; unplug the base station and plug it "
                                    "in again\n";
    struct Case {
        const char* name;
        bool clearHaltFails;
        size_t stopPackets; // that reached the base station
        std::string err;
    };
    const Case cases[] = {
        {"every attempt stalls", false, 3,
         "bulk write error -9\nbulk write error -9\nbulk write error -9\n" + notAccepted},
        // Every attempt after the first meets the endpoint still halted.
        {"the stall cannot be cleared", true, 1,
         "bulk write error -9\n" + clearFailed + "bulk write error -9\nbulk write error -9\n" + notAccepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launch how;
        how.setup.clearHaltFails = c.clearHaltFails;
        how.options.mergeOutput = false;
        how.options.stopAfterPackets = 10;
        const RunResult result = run(how, [&](const Packet& p) {
            const Answer answer = Answer::withReply(proximity(0, 0, 0));
            return p.sequence >= 10 && station::stopsEveryRobot(p.bytes.data()) ? Answer::stalledCommand(answer)
                                                                                : answer;
        });
        EXPECT_PRED_FORMAT2(ExitedWith, result, 4);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "claimed interface\nsend error!\nsend error!\nsend error!\n");
        ASSERT_EQ(result.packets.size(), 10 + c.stopPackets);
        for (size_t k = 10; k < result.packets.size(); ++k) expectStopPacket(result.packets[k]);
    }
}

TEST(Stop, TheRefusedStopsLineIsWrittenBeforeALaterSignalMayEndTheProgram)
{
    // Standard error a pipe whose reader waits: the short replies' lines fill it. The base station holds the stop
    // packet's first attempt for 550 ms (past the 500 ms in which a signal is the same stop) and stalls every
    // attempt; from then on SIGTERM comes as fast as it can be sent, for 500 ms. The reader goes on once the last
    // attempt came. The line that says the robots may still be driving is out before a later signal ends the
    // program, which then ends with 4, not by the signal. Three runs, about 2 s each.
    using namespace std::chrono_literals;
    const testsupport::TemporaryFolder dir("proxsteer-stop-line");
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        const std::string readNow = dir.str() + "/read-now-" + std::to_string(attempt);
        station::Station device;
        std::atomic<bool> storm {false};
        std::jthread sender([&](std::stop_token stop) {
            while (!storm && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
            for (const auto end = std::chrono::steady_clock::now() + 500ms;
                 !stop.stop_requested() && std::chrono::steady_clock::now() < end; std::this_thread::yield())
                device.sendSignal(SIGTERM);
        });
        Launch how;
        const std::string program = how.options.argv[0];
        how.options.argv = {"/bin/bash", "-c",
                            "exec \"$0\" 2> >(while [ ! -e '" + readNow +
                                "' ] && kill -0 $$ 2>/dev/null; do sleep 0.05; done; exec cat >&2)",
                            program};
        how.options.mergeOutput = false;
        how.options.stopAfterPackets = 6000; // 64 KiB of "short read (2)" lines and more
        how.options.timeLimit = 60s;
        int attempts = 0;
        const RunResult result = device.run(how.options, [&](const Packet& p) {
            Answer answer = Answer::withReply({0x03, 0x00});
            if (p.sequence < 6000 || !station::stopsEveryRobot(p.bytes.data())) return answer;
            answer = Answer::stalledCommand(answer);
            if (++attempts == 1) {
                std::this_thread::sleep_for(550ms);
                storm = true;
            }
            if (attempts == 3) std::ofstream(readNow).flush();
            return answer;
        });
        sender.request_stop();
        EXPECT_EQ(attempts, 3);
        EXPECT_PRED_FORMAT2(ExitedWith, result, 4);
        EXPECT_NE(result.err.find("the stop packet was not accepted: the robots may still be driving\n"),
                  std::string::npos)
            << result.describeEnd() << "\n"
            << result.err.substr(result.err.size() > 300 ? result.err.size() - 300 : 0);
    }
}

TEST(Stop, AStopPacketThatTimesOutIsTriedWithinItsBoundAndNeverReportedAsAStop)
{
    // The base station never takes the stop packet: each attempt waits out what is left of the stop packet's time,
    // so the attempts end within it, and the end says the robots may still be driving.
    Launch how;
    how.options.mergeOutput = false;
    how.options.stopAfterPackets = 10;
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = run(how, [&](const Packet& p) {
        return p.sequence >= 10 && station::stopsEveryRobot(p.bytes.data()) ? Answer::commandNeverTaken()
                                                                            : Answer::withReply(proximity(0, 0, 0));
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_PRED_FORMAT2(ExitedWith, result, 4);
    // The first attempt waits its whole 5 s time-out, the second the 1 s left of the stop packet's 6 s.
    EXPECT_EQ(result.err, "bulk write error -7\nbulk write error -7\n"
                          "the stop packet was not accepted: the robots may still be driving\n");
    EXPECT_EQ(result.out, "claimed interface\nsend error!\nsend error!\n");
    EXPECT_LT(took, std::chrono::seconds(9)) << "the attempts end within the stop packet's 6 s, and the run's start";
}

TEST(Output, AStandardOutputNobodyReadsNeverHoldsUpAPacketNorTheStop)
{
    // Standard output a FIFO nobody reads (the program holds its reading end itself, so writes block rather than
    // fail); every reply short, so that each exchange says a line on each stream. By packet 6,500 the FIFO (64 KiB)
    // and the records' ring are full: the packets go on at their pace and the stop packet follows the signal.
    Launch how;
    const std::string program = how.options.argv[0];
    how.options.argv = {"/bin/bash", "-c",
                        "f=$(mktemp -u) && mkfifo \"$f\" && exec 3<>\"$f\" 1>\"$f\" && rm \"$f\" && exec \"$0\"",
                        program};
    how.options.mergeOutput = false;
    how.options.stopAfterPackets = 8000;
    const RunResult result = run(how, scripted({}, Answer::withReply({0x03, 0x00})));
    ASSERT_PRED_FORMAT2(ExitedWith, result, 0) << "the writer stuck on the FIFO does not hold the end";
    ASSERT_GE(result.packets.size(), 8001u);
    std::chrono::nanoseconds longest {0};
    for (size_t k = 6500; k < 8000; ++k)
        longest = std::max(longest, result.packets[k].time - result.packets[k - 1].time);
    EXPECT_LT(longest, std::chrono::milliseconds(50)) << "the longest pause between two packets";
    expectStopPacket(result.packets.back());
    EXPECT_LT(result.packets.back().time - result.packets[7999].time, std::chrono::milliseconds(50))
        << "from the packet that brought the signal to the stop packet";
}

// The state letter of process `pid` in /proc ('T' when it is stopped), or '?'.
char processState(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

TEST(Pause, CtrlZHaltsTheRobotsBeforeTheProgramStopsItselfAndSigcontGoesOn)
{
    using std::chrono::milliseconds;
    station::Station device;
    std::atomic<int> phase {-1}; // -1 starting, 0 driving, 1 the pause's stop packet came, 2 continued
    std::atomic<char> stateWhilePaused {'?'};
    std::jthread driver([&](std::stop_token stop) {
        auto waitFor = [&](int p) {
            while (phase < p && !stop.stop_requested()) std::this_thread::sleep_for(milliseconds(1));
            return !stop.stop_requested();
        };
        if (!waitFor(0)) return;
        device.sendSignal(SIGTSTP);
        if (!waitFor(1)) return;
        std::this_thread::sleep_for(milliseconds(400));
        stateWhilePaused = processState(station::Station::programPid());
        phase = 2;
        device.sendSignal(SIGCONT);
    });
    uint64_t pausePacket = 0;
    Launch how;
    const RunResult result = device.run(how.options, [&](const Packet& p) {
        if (p.sequence == 5 && phase < 0) phase = 0; // the handlers are in place
        if (phase == 0 && station::stopsEveryRobot(p.bytes.data())) {
            pausePacket = p.sequence;
            phase = 1;
        }
        if (phase == 2 && p.sequence == pausePacket + 20) device.requestStop();
        return Answer::withReply(proximity(0, 0, 0));
    });
    ASSERT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(stateWhilePaused.load(), 'T') << "stopped after the stop packet";
    ASSERT_GE(result.packets.size(), pausePacket + 21);
    expectStopPacket(result.packets[pausePacket]);
    const Packet& next = result.packets[pausePacket + 1];
    EXPECT_GE(next.time - result.packets[pausePacket].time, milliseconds(400)) << "no packet while stopped";
    // The robots stand until the rule's next step (at most the packet of the cycle the pause came in), then cruise.
    size_t k = pausePacket + 1;
    if (rightSpeedByte(result.packets[k]) == 0x80) ++k;
    for (; k + 1 < result.packets.size(); ++k) ASSERT_EQ(rightSpeedByte(result.packets[k]), 0x9E) << "packet " << k;
    expectStopPacket(result.packets.back());
    EXPECT_EQ(result.out, "claimed interface\n");
}

TEST(CommandLine, HelpAndVersionTouchNoDevice)
{
    for (const char* arg : {"--help", "-h", "--version"}) {
        Launch how;
        how.options.argv.push_back(arg);
        const RunResult result = run(how, scripted({}));
        EXPECT_PRED_FORMAT2(ExitedWith, result, 0) << arg;
        EXPECT_EQ(result.claims, 0) << arg;
        EXPECT_EQ(result.packetCount, 0u) << arg;
        EXPECT_NE(result.out.find(std::string(arg) == "--version" ? "proxsteer 1." : "Usage: proxsteer"),
                  std::string::npos)
            << arg << ": " << result.out;
    }
}

TEST(CommandLine, RefusedArgumentsTouchNoDevice)
{
    struct Case {
        std::vector<const char*> args;
        const char* line; // all of standard error, less the pointer to --help
    };
    const Case cases[] = {
        {{"--speed=99"}, "proxsteer: unknown option '--speed=99'"},
        {{"--addresses", "0C8G"}, "proxsteer: --addresses: '0C8G' is not a hex address"},
        {{"--each", "stray"}, "proxsteer: unexpected argument 'stray'"},
        {{"--eahc"}, "proxsteer: unknown option '--eahc': did you mean --each?"},
        // Quoted escaped: an escape sequence that would set the terminal's title never reaches it.
        {{"--\x1b]0;x\x07"}, "proxsteer: unknown option '--\\x1b]0;x\\x07'"},
        // A forgotten file name: the option after --record is not taken as the file.
        {{"--record", "--each"},
         "proxsteer: --record: '--each' looks like an option, not a file name (a file whose "
         "name starts with '-' is given as ./NAME, or as --record=NAME)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Launch how;
        how.options.argv.insert(how.options.argv.end(), c.args.begin(), c.args.end());
        how.options.mergeOutput = false;
        const RunResult result = run(how, scripted({}));
        EXPECT_PRED_FORMAT2(ExitedWith, result, 2);
        EXPECT_EQ(result.claims, 0);
        EXPECT_EQ(result.packetCount, 0u);
        EXPECT_EQ(result.out, "");
        // One line, so that at 80x24 the reason stays on the screen.
        EXPECT_EQ(result.err, std::string(c.line) + " (see proxsteer --help)\n");
    }
}

} // namespace
} // namespace e2e
