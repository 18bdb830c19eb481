// SPDX-License-Identifier: MIT
// Sizes of the packets on the wire, free of libusb so that the packet units and the fuzzer need no USB headers.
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
