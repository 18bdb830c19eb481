// SPDX-License-Identifier: MIT
#include "reply.h"

// 16-bit little-endian reading at `offset`, both bytes unsigned.
static uint16_t unsignedAt(int offset)
{
    return static_cast<uint16_t>(RX_buffer[offset] | RX_buffer[offset + 1] << 8);
}

// 16-bit little-endian accelerometer reading at `offset`: the high byte is signed.
static int16_t signedAt(int offset)
{
    return static_cast<int16_t>(RX_buffer[offset] + static_cast<int8_t>(RX_buffer[offset + 1]) * 256);
}

// The group's field `field`, read from RX_buffer at `offset`, into `d`.
[[gnu::always_inline]] static inline void decodeField(proxsteer_readings& d, GroupField field, int offset)
{
    const int n = field.index;
    switch (field.reading) {
    case Reading::proximity: d.proximity[n] = unsignedAt(offset); break;
    case Reading::proximityAmbient: d.proximity_ambient[n] = unsignedAt(offset); break;
    case Reading::ground: d.ground[n] = unsignedAt(offset); break;
    case Reading::groundAmbient: d.ground_ambient[n] = unsignedAt(offset); break;
    case Reading::accX: d.acc_x = signedAt(offset); break;
    case Reading::accY: d.acc_y = signedAt(offset); break;
    case Reading::accZ: d.acc_z = signedAt(offset); break;
    case Reading::battery: d.battery = unsignedAt(offset); break;
    case Reading::selector: d.selector = RX_buffer[offset]; break;
    case Reading::tvRemote: d.tv_remote = RX_buffer[offset]; break;
    case Reading::flags: d.flags = RX_buffer[offset]; break;
    case Reading::none: break;
    }
}

// One group type's fields (`layout`, a row of groupLayout) from the group at byte `g`. Called with a constant row:
// the loop unrolled, every field's reading is known when this compiles, as if written out by hand.
[[gnu::always_inline]] static inline void decodeFields(proxsteer_readings& d, int g,
                                                       const GroupField (&layout)[groupFields])
{
#pragma GCC unroll 8
    for (int n = 0; n < groupFields; ++n) decodeField(d, layout[n], g + 1 + 2 * n);
}

// Robot `robot`'s group, at byte replyGroupLength * robot; inlined with robot 0 it is the single-robot decode.
[[gnu::always_inline]] static inline int32_t decodeGroup(int robot, int32_t length)
{
    const int g = replyGroupLength * robot;
    // Bytes past a short reply's end are left from an earlier one and must not reach the readings.
    if (length < g + replyGroupLength) {
        robots.replyType[robot] = 0;
        return 1;
    }
    const uint8_t type = RX_buffer[g + replyTypeOffset];
    robots.replyType[robot] = type;
    if (type <= noSensorData) return 1;
    proxsteer_readings& d = robots.step[robot].readings;
    switch (type) {
    case proximityGroup: decodeFields(d, g, groupLayout[0]); break;
    case groundGroup: decodeFields(d, g, groupLayout[1]); break;
    case ambientGroup: decodeFields(d, g, groupLayout[2]); break;
    case ambientGroundGroup: decodeFields(d, g, groupLayout[3]); break;
    default: break; // types 7 to 255 carry nothing this program reads
    }
    return 0;
}

int32_t decodeReply(int32_t length)
{
    return decodeGroup(0, length);
}

int32_t decodeGroups(int32_t length, int32_t count)
{
    int32_t status = 1;
    for (int robot = 0; robot < count; ++robot)
        if (decodeGroup(robot, length) == 0) status = 0;
    return status;
}
