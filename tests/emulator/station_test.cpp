// The emulated device as a libusb client sees it.
#include <gtest/gtest.h>

#include "station.h"

namespace station {
namespace {

TEST(EmulatedDevice, DescriptorsAreThoseOfTheBaseStation)
{
    Station device;
    RunOptions options;
    options.argv = {DESCRIBE_DEVICE};
    const RunResult result = device.run(options, {});
    EXPECT_TRUE(result.exited && result.status == 0) << result.describeEnd() << "\n" << result.out;
    EXPECT_EQ(result.out, "device 1915:0101 usb 2.00 ep0 64 configurations 1 speed 2\n" // LIBUSB_SPEED_FULL
                          "configuration 1 interfaces 1\n"
                          "interface 0 class ff endpoints 2\n"
                          "endpoint 01 type 2 size 64\n" // bulk
                          "endpoint 81 type 2 size 64\n");
}

} // namespace
} // namespace station
