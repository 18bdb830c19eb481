// The emulated device as a libusb client sees it.
#include <gtest/gtest.h>

#include <filesystem>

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

} // namespace
} // namespace station
