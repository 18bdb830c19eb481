// SPDX-License-Identifier: MIT
#include "command.h"

#include <cstring>

#include "options.h"

uint8_t speed(int8_t value)
{
    if (value >= 0) return static_cast<uint8_t>(value) | speedNonNegativeBit;
    return static_cast<uint8_t>(-value) & speedNegativeMask;
}

// Blocks as the settings say: each block its robot's own speeds with --each; a block without a robot speed 0 on
// both wheels and the unused address.
static void fillOwnSpeeds()
{
    for (int block = 0; block < robotCount; ++block) {
        int8_t* b = TX_buffer + firstBlockOffset + block * blockLength;
        const bool used = block < settings.addressCount;
        const int row = settings.steerEach ? block : 0;
        b[blockRightSpeed] = used ? robots.rspeed[row] : standingSpeedByte;
        b[blockLeftSpeed] = used ? robots.lspeed[row] : standingSpeedByte;
        if (!used) {
            b[blockAddressHigh] = static_cast<int8_t>(unusedBlockAddress >> 8);
            b[blockAddressLow] = static_cast<int8_t>(unusedBlockAddress & 0xFF);
        }
    }
}

void fillCommandPacket()
{
    const auto ramp = static_cast<int8_t>(i % counterModulus);
    // Colour bytes per block, in wire order red, blue, green: block 0 shows the drawn colour,
    // blocks 1, 2 and 3 ramp red, blue and green with the counter.
    const int8_t colours[robotCount][3] = {
        {static_cast<int8_t>(red), static_cast<int8_t>(blue), static_cast<int8_t>(green)},
        {ramp, 0, 0},
        {0, ramp, 0},
        {0, 0, ramp},
    };
    // Read once: the byte stores below could alias them.
    const int8_t right = rspeed, left = lspeed;
    uint16_t addresses[robotCount];
    std::memcpy(addresses, settings.robotAddress, sizeof addresses);
    const bool ownSpeeds = settings.steerEach || settings.addressCount < robotCount;
    for (int block = 0; block < robotCount; ++block) {
        int8_t* b = TX_buffer + firstBlockOffset + block * blockLength;
        b[blockRed] = colours[block][0];
        b[blockBlue] = colours[block][1];
        b[blockGreen] = colours[block][2];
        b[blockFixed] = blockFixedByte;
        b[blockRightSpeed] = right;
        b[blockLeftSpeed] = left;
        b[blockAddressHigh] = static_cast<int8_t>(addresses[block] >> 8);
        b[blockAddressLow] = static_cast<int8_t>(addresses[block] & 0xFF);
    }
    if (ownSpeeds) fillOwnSpeeds();
}
