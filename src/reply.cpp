// SPDX-License-Identifier: MIT
#include "reply.h"

uint8_t RX_buffer[packetLength];

uint32_t robotProxValue[robotCount][8];
uint32_t robotProxValueAmbient[robotCount][8];
uint32_t robotGroundValue[robotCount][4];
uint32_t robotGroundValueAmbient[robotCount][4];
int32_t robotAccX[robotCount], robotAccY[robotCount], robotAccZ[robotCount];
uint32_t robotBatteryLevel[robotCount];
uint8_t robotSelector[robotCount], robotTvRemote[robotCount], robotFlags[robotCount];
int32_t groupStatus[robotCount];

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

// Robot `robot`'s group, at byte replyGroupLength * robot; inlined with robot 0 it is the single-robot decode.
[[gnu::always_inline]] static inline int32_t decodeGroup(int robot, int32_t length)
{
    const int g = replyGroupLength * robot;
    // Bytes past a short reply's end are left from an earlier one and must not reach the state.
    if (length < g + replyGroupLength) return 1;
    const uint8_t type = RX_buffer[g + replyTypeOffset];
    if (type <= noSensorData) return 1;

    uint32_t* prox = robotProxValue[robot];
    uint32_t* ambient = robotProxValueAmbient[robot];
    uint32_t* ground = robotGroundValue[robot];
    uint32_t* groundAmbient = robotGroundValueAmbient[robot];
    switch (type) {
    case proximityGroup:
        prox[0] = unsignedAt(g + 1);
        prox[1] = unsignedAt(g + 3);
        prox[2] = unsignedAt(g + 5);
        prox[3] = unsignedAt(g + 7);
        prox[5] = unsignedAt(g + 9);
        prox[6] = unsignedAt(g + 11);
        prox[7] = unsignedAt(g + 13);
        robotFlags[robot] = RX_buffer[g + 15];
        break;
    case groundGroup:
        prox[4] = unsignedAt(g + 1);
        ground[0] = unsignedAt(g + 3);
        ground[1] = unsignedAt(g + 5);
        ground[2] = unsignedAt(g + 7);
        ground[3] = unsignedAt(g + 9);
        robotAccX[robot] = signedAt(g + 11);
        robotAccY[robot] = signedAt(g + 13);
        robotTvRemote[robot] = RX_buffer[g + 15];
        break;
    case ambientGroup:
        ambient[0] = unsignedAt(g + 1);
        ambient[1] = unsignedAt(g + 3);
        ambient[2] = unsignedAt(g + 5);
        ambient[3] = unsignedAt(g + 7);
        ambient[5] = unsignedAt(g + 9);
        ambient[6] = unsignedAt(g + 11);
        ambient[7] = unsignedAt(g + 13);
        robotSelector[robot] = RX_buffer[g + 15];
        break;
    case ambientGroundGroup:
        ambient[4] = unsignedAt(g + 1);
        groundAmbient[0] = unsignedAt(g + 3);
        groundAmbient[1] = unsignedAt(g + 5);
        groundAmbient[2] = unsignedAt(g + 7);
        groundAmbient[3] = unsignedAt(g + 9);
        robotAccZ[robot] = signedAt(g + 11);
        robotBatteryLevel[robot] = unsignedAt(g + 13); // the group's last byte is not read
        break;
    default: break; // types 7 to 255 carry nothing this program reads
    }
    return 0;
}

uint8_t decodedGroupType(int robot, int32_t count, int32_t length)
{
    const int g = replyGroupLength * robot;
    const uint8_t type = RX_buffer[g + replyTypeOffset];
    if (robot >= count || length < g + replyGroupLength || type < proximityGroup || type > ambientGroundGroup) return 0;
    return type;
}

int32_t decodeReply(int32_t length)
{
    return decodeGroup(0, length);
}

int32_t decodeGroups(int32_t length, int32_t count)
{
    int32_t status = 1;
    for (int robot = 0; robot < count; ++robot) {
        groupStatus[robot] = decodeGroup(robot, length);
        if (groupStatus[robot] == 0) status = 0;
    }
    return status;
}
