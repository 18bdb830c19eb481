// SPDX-License-Identifier: MIT
#include "wire.h"

#include <cstdio>

namespace station {

// Builds the log line piece by piece through one reused buffer, with no newline at the end. It
// reads all 64 bytes whatever `length` says, so the caller's buffer must hold that many.
std::string describeCommand(const uint8_t* packet, int length)
{
    char text[128];
    std::snprintf(text, sizeof text, "header %02x", packet[0]);
    std::string line = text;
    for (int block = 0; block < blockCount; ++block) {
        const RobotCommand c = robotCommand(packet, block);
        // The raw byte is shown beside its speed because decoding loses detail: 80 and 00 both
        // print +0, and 4a and 0a both print -10.
        std::snprintf(text, sizeof text, " | %04x rgb %d,%d,%d fixed %02x right %02x(%+d) left %02x(%+d)", c.address,
                      c.red, c.green, c.blue, c.fixed, c.rightByte, c.right, c.leftByte, c.left);
        line += text;
    }
    int tail = 0;
    for (int n = commandTail; n < packetSize; ++n) tail += packet[n] != 0;
    line += tail ? " | tail NOT ZERO" : " | tail zero";
    // The length only adds a note when it is not 64; the fields above are decoded the same way.
    if (length != packetSize) line += " | length " + std::to_string(length);
    return line;
}

} // namespace station
