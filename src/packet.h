// SPDX-License-Identifier: MIT
// The packets on the wire: their sizes, and the exchange's two buffers that hold them. Free of libusb so that the
// packet units and the fuzzer need no USB headers.
#pragma once

#include <cstdint>

constexpr int32_t packetLength = 64; // bytes in every OUT transfer and in each packet buffer
constexpr int robotCount = 4;        // robot blocks in a command packet

// Command packet: the header byte, then one 8-byte block per robot, then a zero tail.
constexpr int firstBlockOffset = 1;
constexpr int blockLength = 8;
constexpr int32_t commandLength = firstBlockOffset + robotCount * blockLength; // 33: least that must go out

// Reply packet: the type byte and the 15-byte group; a shorter reply is not decoded.
constexpr int32_t replyGroupLength = 16;

constexpr uint32_t counterModulus = 100; // the cycle counter i runs 0 to 99

// The exchange's buffers: the command packet as it goes out, the reply as it came in (each zero at start), and the
// cycle of the last packet noted (a cycle's second packet carries the speeds its first reply gave).
struct ExchangeBuffers {
    int8_t TX_buffer[packetLength] = {};
    uint8_t RX_buffer[packetLength] = {};
    uint32_t cycleOfLastPacket = counterModulus; // the cycle counter i when the last packet went out; none yet
};
extern ExchangeBuffers packets;
inline int8_t (&TX_buffer)[packetLength] = packets.TX_buffer;
inline uint8_t (&RX_buffer)[packetLength] = packets.RX_buffer;
