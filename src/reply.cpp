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

// The group's field `field`, read from RX_buffer at `offset`, into robot `robot`'s sensor state.
[[gnu::always_inline]] static inline void decodeField(int robot, GroupField field, int offset)
{
    const int n = field.index;
    switch (field.reading) {
    case Reading::proximity: robotProxValue[robot][n] = unsignedAt(offset); break;
    case Reading::proximityAmbient: robotProxValueAmbient[robot][n] = unsignedAt(offset); break;
    case Reading::ground: robotGroundValue[robot][n] = unsignedAt(offset); break;
    case Reading::groundAmbient: robotGroundValueAmbient[robot][n] = unsignedAt(offset); break;
    case Reading::accX: robotAccX[robot] = signedAt(offset); break;
    case Reading::accY: robotAccY[robot] = signedAt(offset); break;
    case Reading::accZ: robotAccZ[robot] = signedAt(offset); break;
    case Reading::battery: robotBatteryLevel[robot] = unsignedAt(offset); break;
    case Reading::selector: robotSelector[robot] = RX_buffer[offset]; break;
    case Reading::tvRemote: robotTvRemote[robot] = RX_buffer[offset]; break;
    case Reading::flags: robotFlags[robot] = RX_buffer[offset]; break;
    case Reading::none: break;
    }
}

// One group type's fields (`layout`, a row of groupLayout) from the group at byte `g`. Called with a constant row:
// the loop unrolled, every field's reading is known when this compiles, as if written out by hand.
[[gnu::always_inline]] static inline void decodeFields(int robot, int g, const GroupField (&layout)[groupFields])
{
#pragma GCC unroll 8
    for (int n = 0; n < groupFields; ++n) decodeField(robot, layout[n], g + 1 + 2 * n);
}

// Robot `robot`'s group, at byte replyGroupLength * robot; inlined with robot 0 it is the single-robot decode.
[[gnu::always_inline]] static inline int32_t decodeGroup(int robot, int32_t length)
{
    const int g = replyGroupLength * robot;
    // Bytes past a short reply's end are left from an earlier one and must not reach the state.
    if (length < g + replyGroupLength) return 1;
    const uint8_t type = RX_buffer[g + replyTypeOffset];
    if (type <= noSensorData) return 1;
    switch (type) {
    case proximityGroup: decodeFields(robot, g, groupLayout[0]); break;
    case groundGroup: decodeFields(robot, g, groupLayout[1]); break;
    case ambientGroup: decodeFields(robot, g, groupLayout[2]); break;
    case ambientGroundGroup: decodeFields(robot, g, groupLayout[3]); break;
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
