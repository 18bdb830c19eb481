// SPDX-License-Identifier: MIT
// The base station's wire format as the tool side knows it: USB identity and endpoints, the 64-byte command packet
// (header, four 8-byte robot blocks, zero tail) and the 64-byte reply packet (one 16-byte sensor group per robot).
//
// Everything on the tool side (the emulated station, the simulator, the end-to-end tests, the benchmarks) takes
// the wire from here. The controller in src/, the fuzzer's oracle, clients/blind_cruise and bench/peer.py keep
// their own copies on purpose: they are what this side checks, and a wrong constant in src/ would go unseen if
// both sides read it from one place.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace station {

// USB identity and transfers.
constexpr uint16_t vendorId = 0x1915;
constexpr uint16_t productId = 0x0101;
constexpr int interfaceNumber = 0;
constexpr uint8_t commandEndpoint = 0x01;  // bulk OUT
constexpr uint8_t replyEndpoint = 0x81;    // bulk IN
constexpr int packetSize = 64;             // bytes: wMaxPacketSize of both endpoints, and every packet
constexpr uint16_t deviceRelease = 0x0100; // bcdDevice 1.00
constexpr uint8_t interfaceClass = 0xff;   // vendor-specific, no subclass or protocol
constexpr int maxPowerMilliamps = 100;     // bus powered

using Packet64 = std::array<uint8_t, packetSize>;

// ---- Command packet: host to base station.
constexpr uint8_t commandHeader = 0x27; // byte 0
constexpr int blockCount = 4;
constexpr int blockSize = 8;
constexpr int firstBlock = 1;                                    // byte offset of block 0
constexpr int commandTail = firstBlock + blockCount * blockSize; // bytes 33 to 63 are zero

// Offsets within a robot block.
struct BlockLayout {
    static constexpr int red = 0, blue = 1, green = 2, fixed = 3, rightSpeed = 4, leftSpeed = 5, addressHigh = 6,
                         addressLow = 7;
};
constexpr uint8_t blockFixedByte = 0x04;         // byte 3 of every block
constexpr uint16_t defaultRobotAddress = 0x0C80; // block k addresses 0x0C80 + k unless the program is told otherwise
constexpr uint16_t unusedBlockAddress = 0x0000;  // a block without a robot: no robot answers to it

// The controller ramps block 1's red with its cycle counter (1 to 99, then 0): packets of one cycle share it.
constexpr int cycleCounterByte = firstBlock + 1 * blockSize + BlockLayout::red;

// A wheel-speed byte: bit 7 set means +(low seven bits), clear means -(low six bits).
constexpr int wheelSpeed(uint8_t byte)
{
    return (byte & 0x80) ? (byte & 0x7F) : -(byte & 0x3F);
}
// The byte for a speed of -63 to +127.
constexpr uint8_t wheelByte(int speed)
{
    return speed >= 0 ? static_cast<uint8_t>(0x80 | (speed & 0x7F)) : static_cast<uint8_t>(-speed & 0x3F);
}
constexpr uint8_t stopByte = wheelByte(0); // 0x80

struct RobotCommand {
    int red = 0, green = 0, blue = 0;
    int fixed = blockFixedByte;
    uint8_t rightByte = stopByte, leftByte = stopByte;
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

// A command packet from four blocks (their bytes and addresses; `right` and `left` are not read).
inline Packet64 commandPacket(const std::array<RobotCommand, blockCount>& blocks, uint8_t header = commandHeader)
{
    Packet64 packet {};
    packet[0] = header;
    for (int k = 0; k < blockCount; ++k) {
        uint8_t* b = packet.data() + firstBlock + k * blockSize;
        const RobotCommand& c = blocks[static_cast<size_t>(k)];
        b[BlockLayout::red] = static_cast<uint8_t>(c.red);
        b[BlockLayout::blue] = static_cast<uint8_t>(c.blue);
        b[BlockLayout::green] = static_cast<uint8_t>(c.green);
        b[BlockLayout::fixed] = static_cast<uint8_t>(c.fixed);
        b[BlockLayout::rightSpeed] = c.rightByte;
        b[BlockLayout::leftSpeed] = c.leftByte;
        b[BlockLayout::addressHigh] = static_cast<uint8_t>(c.address >> 8);
        b[BlockLayout::addressLow] = static_cast<uint8_t>(c.address);
    }
    return packet;
}

// Whether every block of the packet stops both wheels.
inline bool stopsEveryRobot(const uint8_t* packet)
{
    for (int k = 0; k < blockCount; ++k) {
        const RobotCommand c = robotCommand(packet, k);
        if (c.rightByte != stopByte || c.leftByte != stopByte) return false;
    }
    return true;
}

// One line for a packet log: header, then per block colours, speed bytes with their speeds, address.
std::string describeCommand(const uint8_t* packet, int length);

// ---- Reply packet: base station to host. Robot k's group fills bytes 16k to 16k + 15; the controller reads
// group 0 only, or with --each every robot's own group. A group is a type byte, seven 16-bit little-endian readings at offsets 1 to 14, one byte at 15.
constexpr int groupSize = 16;
constexpr int groupCount = packetSize / groupSize;
constexpr int groupReadings = 7;
constexpr int groupLastByte = 15;
constexpr int readingOffset(int n)
{
    return 1 + 2 * n;
}

// Group types (byte 0 of a group). 0 to 2 carry nothing; 0 is also what a lost radio packet leaves.
enum GroupType : uint8_t {
    noData = 0,
    proximityGroup = 3,     // proximity 0-3 and 5-7; flags
    groundGroup = 4,        // proximity 4, ground 0-3, accelerometer x and y (signed); remote-control code
    ambientGroup = 5,       // ambient proximity 0-3 and 5-7; selector
    ambientGroundGroup = 6, // ambient proximity 4, ambient ground 0-3, accelerometer z (signed), battery
};
// The proximity sensors whose readings a proximity (or ambient) group carries, in order: 4 travels apart.
constexpr std::array<int, groupReadings> proximityOrder = {0, 1, 2, 3, 5, 6, 7};

struct ReplyGroup {
    uint8_t type = noData;
    std::array<uint16_t, groupReadings> readings {}; // raw 16 bits; the accelerometer's are two's complement
    uint8_t last = 0;                                // byte 15: flags, remote-control code or selector
};

using Group16 = std::array<uint8_t, groupSize>;

inline Group16 encodeGroup(const ReplyGroup& group)
{
    Group16 bytes {};
    bytes[0] = group.type;
    for (int n = 0; n < groupReadings; ++n) {
        bytes[static_cast<size_t>(readingOffset(n))] = group.readings[static_cast<size_t>(n)] & 0xFF;
        bytes[static_cast<size_t>(readingOffset(n) + 1)] = group.readings[static_cast<size_t>(n)] >> 8;
    }
    bytes[groupLastByte] = group.last;
    return bytes;
}

inline ReplyGroup decodeGroup(const uint8_t* bytes)
{
    ReplyGroup group;
    group.type = bytes[0];
    for (int n = 0; n < groupReadings; ++n)
        group.readings[static_cast<size_t>(n)] =
            static_cast<uint16_t>(bytes[readingOffset(n)] | bytes[readingOffset(n) + 1] << 8);
    group.last = bytes[groupLastByte];
    return group;
}

// A reading as the wire carries it: clamped to 0..65535, or to -32768..32767 for a signed one.
constexpr uint16_t reading(long value, bool isSigned = false)
{
    const long low = isSigned ? -32768 : 0, high = isSigned ? 32767 : 65535;
    return static_cast<uint16_t>(value < low ? low : value > high ? high : value);
}
constexpr int signedReading(uint16_t raw)
{
    return static_cast<int16_t>(raw);
}

// A reply packet from one group per robot (groups past the last given stay type 0).
template <size_t N>
Packet64 replyPacket(const std::array<ReplyGroup, N>& groups)
{
    static_assert(N <= groupCount);
    Packet64 packet {};
    for (size_t k = 0; k < N; ++k) {
        const Group16 g = encodeGroup(groups[k]);
        std::copy(g.begin(), g.end(), packet.begin() + static_cast<long>(k * groupSize));
    }
    return packet;
}

// A proximity group with the three front readings the steering rule uses: ahead (proximity 0), front right
// (proximity 1) and front left (proximity 7).
inline ReplyGroup frontProximity(uint16_t ahead, uint16_t frontRight, uint16_t frontLeft)
{
    ReplyGroup group;
    group.type = proximityGroup;
    group.readings[0] = ahead;
    group.readings[1] = frontRight;
    group.readings[6] = frontLeft;
    return group;
}

} // namespace station
