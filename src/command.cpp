#include "command.h"

#include "options.h"

int8_t TX_buffer[packetLength];
uint32_t red, green, blue;
int8_t robotRspeed[robotCount], robotLspeed[robotCount];
uint32_t i;

uint8_t speed(int8_t value)
{
    if (value >= 0) return static_cast<uint8_t>(value) | speedNonNegativeBit;
    return static_cast<uint8_t>(-value) & speedNegativeMask;
}

// Each block its robot's own speeds (--each); a block without a robot speed 0 and the unused address.
static void fillOwnSpeeds()
{
    for (int block = 0; block < robotCount; ++block) {
        int8_t* b = TX_buffer + firstBlockOffset + block * blockLength;
        const bool used = block < addressCount;
        const int row = steerEach ? block : 0;
        b[blockRightSpeed] = used ? robotRspeed[row] : standingSpeedByte;
        b[blockLeftSpeed] = used ? robotLspeed[row] : standingSpeedByte;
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
    for (int block = 0; block < robotCount; ++block) {
        int8_t* b = TX_buffer + firstBlockOffset + block * blockLength;
        b[blockRed] = colours[block][0];
        b[blockBlue] = colours[block][1];
        b[blockGreen] = colours[block][2];
        b[blockFixed] = blockFixedByte;
        b[blockRightSpeed] = rspeed;
        b[blockLeftSpeed] = lspeed;
        b[blockAddressHigh] = static_cast<int8_t>(robotAddress[block] >> 8);
        b[blockAddressLow] = static_cast<int8_t>(robotAddress[block] & 0xFF);
    }
    if (steerEach || addressCount < robotCount) fillOwnSpeeds();
}
