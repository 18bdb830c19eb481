// The command packet as the base station reads it: a header byte, four 8-byte robot blocks, a zero tail.
#pragma once

#include <cstdint>
#include <string>

namespace station {

constexpr int blockCount = 4;
constexpr int blockSize = 8;
constexpr int firstBlock = 1; // byte offset of block 0

// Offsets within a robot block.
struct BlockLayout {
    static constexpr int red = 0, blue = 1, green = 2, fixed = 3, rightSpeed = 4, leftSpeed = 5, addressHigh = 6,
                         addressLow = 7;
};

// A wheel-speed byte: bit 7 set means +(low seven bits), clear means -(low six bits).
constexpr int wheelSpeed(uint8_t byte)
{
    return (byte & 0x80) ? (byte & 0x7F) : -(byte & 0x3F);
}

struct RobotCommand {
    int red = 0, green = 0, blue = 0;
    int fixed = 0;
    uint8_t rightByte = 0, leftByte = 0;
    int right = 0, left = 0; // wheel speeds decoded from the bytes
    int address = 0;         // 16 bits, high byte first on the wire
};

inline RobotCommand robotCommand(const uint8_t* packet, int block)
{
    const uint8_t* b = packet + firstBlock + block * blockSize;
    RobotCommand c;
    c.red = b[BlockLayout::red];
    c.blue = b[BlockLayout::blue];
    c.green = b[BlockLayout::green];
    c.fixed = b[BlockLayout::fixed];
    c.rightByte = b[BlockLayout::rightSpeed];
    c.leftByte = b[BlockLayout::leftSpeed];
    c.right = wheelSpeed(c.rightByte);
    c.left = wheelSpeed(c.leftByte);
    c.address = b[BlockLayout::addressHigh] << 8 | b[BlockLayout::addressLow];
    return c;
}

// One line for a packet log: header, then per block colours, speed bytes with their speeds, address.
std::string describeCommand(const uint8_t* packet, int length);

} // namespace station
