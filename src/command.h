// SPDX-License-Identifier: MIT
// The command packet: header, four 8-byte robot blocks, zero tail; and the wheel-speed byte.
#pragma once

#include <cstdint>

#include "packet.h"
#include "robots.h"

// Frame layout, offsets in bytes from the start of the packet.
constexpr int commandHeaderOffset = 0;
constexpr int8_t commandHeader = 0x27;

// Robot block layout, offsets within the block. The colours stand red, blue, green.
constexpr int blockRed = 0;
constexpr int blockBlue = 1;
constexpr int blockGreen = 2;
constexpr int blockFixed = 3;
constexpr int blockRightSpeed = 4;
constexpr int blockLeftSpeed = 5;
constexpr int blockAddressHigh = 6;
constexpr int blockAddressLow = 7;
constexpr int8_t blockFixedByte = 0x04;
// A block with no robot (fewer than four --addresses) carries address 0x0000 and speed 0 on both wheels,
// so that it drives nothing even if some robot answered to that address.
constexpr uint16_t unusedBlockAddress = 0x0000;

// Wheel-speed byte: bit 7 set for speeds of 0 and more (seven-bit magnitude), clear for negative ones,
// which keep only six bits of their magnitude.
constexpr uint8_t speedNonNegativeBit = 0x80;
constexpr uint8_t speedNegativeMask = 0x3F;
constexpr int8_t standingSpeedByte = static_cast<int8_t>(speedNonNegativeBit); // speed(0)

// The command state (robots.h) under the names the single-robot program has always used: robot 0's speeds.
inline uint32_t &red = robots.red, &green = robots.green, &blue = robots.blue;
inline int8_t &rspeed = robots.rspeed[0], &lspeed = robots.lspeed[0];
inline uint32_t& i = robots.i;

uint8_t speed(int8_t value);
// The signed speed a wheel-speed byte stands for (the inverse of speed for -63 to 127); inline for the rule's step.
inline int32_t wheelSpeed(uint8_t byte)
{
    return (byte & speedNonNegativeBit) ? byte & ~speedNonNegativeBit : -(byte & speedNegativeMask);
}
// Writes bytes 1 to 32 of TX_buffer from the command state.
void fillCommandPacket();
