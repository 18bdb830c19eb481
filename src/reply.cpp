#include "reply.h"

uint8_t RX_buffer[packetLength];

uint32_t proxValue[8];
uint32_t proxValueAmbient[8];
uint32_t groundValue[4];
uint32_t groundValueAmbient[4];
int32_t accX, accY, accZ;
uint32_t batteryLevel;
uint8_t selector, tvRemote, flags;

// 16-bit little-endian reading at `offset`, both bytes unsigned.
static uint32_t unsignedAt(int offset)
{
    return RX_buffer[offset] | RX_buffer[offset + 1] << 8;
}

// 16-bit little-endian accelerometer reading at `offset`: the high byte is signed.
static int32_t signedAt(int offset)
{
    return RX_buffer[offset] + static_cast<int8_t>(RX_buffer[offset + 1]) * 256;
}

int32_t decodeReply(int32_t length)
{
    // Bytes past a short reply's end are left from an earlier one and must not reach the state.
    if (length < replyGroupLength) return 1;
    const uint8_t type = RX_buffer[replyTypeOffset];
    if (type <= noSensorData) return 1;

    switch (type) {
    case proximityGroup:
        proxValue[0] = unsignedAt(1);
        proxValue[1] = unsignedAt(3);
        proxValue[2] = unsignedAt(5);
        proxValue[3] = unsignedAt(7);
        proxValue[5] = unsignedAt(9);
        proxValue[6] = unsignedAt(11);
        proxValue[7] = unsignedAt(13);
        flags = RX_buffer[15];
        break;
    case groundGroup:
        proxValue[4] = unsignedAt(1);
        groundValue[0] = unsignedAt(3);
        groundValue[1] = unsignedAt(5);
        groundValue[2] = unsignedAt(7);
        groundValue[3] = unsignedAt(9);
        accX = signedAt(11);
        accY = signedAt(13);
        tvRemote = RX_buffer[15];
        break;
    case ambientGroup:
        proxValueAmbient[0] = unsignedAt(1);
        proxValueAmbient[1] = unsignedAt(3);
        proxValueAmbient[2] = unsignedAt(5);
        proxValueAmbient[3] = unsignedAt(7);
        proxValueAmbient[5] = unsignedAt(9);
        proxValueAmbient[6] = unsignedAt(11);
        proxValueAmbient[7] = unsignedAt(13);
        selector = RX_buffer[15];
        break;
    case ambientGroundGroup:
        proxValueAmbient[4] = unsignedAt(1);
        groundValueAmbient[0] = unsignedAt(3);
        groundValueAmbient[1] = unsignedAt(5);
        groundValueAmbient[2] = unsignedAt(7);
        groundValueAmbient[3] = unsignedAt(9);
        accZ = signedAt(11);
        batteryLevel = unsignedAt(13); // byte 15 is not read
        break;
    default:
        break; // types 7 to 255 carry nothing this program reads
    }
    return 0;
}
