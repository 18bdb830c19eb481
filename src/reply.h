// SPDX-License-Identifier: MIT
// The reply packet and the readings it fills (robots.h): one sensor group per robot, at 16-byte steps.
#pragma once

#include <cstdint>

#include "packet.h"
#include "robots.h"

// Reply type, the group's first byte, read unsigned. Types up to noSensorData carry nothing; the four groups past
// them are laid out in groupLayout below; types past those are ignored.
constexpr uint8_t noSensorData = 2;
constexpr uint8_t proximityGroup = 3;     // the proximity readings (but the back one)
constexpr uint8_t groundGroup = 4;        // the ground readings, with the back proximity one
constexpr uint8_t ambientGroup = 5;       // the proximity sensors' ambient readings (but the back one)
constexpr uint8_t ambientGroundGroup = 6; // the ground sensors' ambient readings, with the back proximity one

// What a field of a sensor group carries: the reading of proxsteer_readings (robots.h) it fills.
// Fields 0 to 6 travel as 16 bits, little-endian, at group bytes 1 + 2n and 2 + 2n; field 7 is byte 15 alone.
enum class Reading : uint8_t {
    proximity,        // proximity[index]
    proximityAmbient, // proximity_ambient[index]
    ground,           // ground[index]
    groundAmbient,    // ground_ambient[index]
    accX,             // signed, as accY and accZ
    accY,
    accZ,
    battery,
    selector, // one byte, as tvRemote and flags
    tvRemote,
    flags,
    none, // not read
};
struct GroupField {
    Reading reading;
    uint8_t index; // in the reading's array; 0 for a single reading
};
constexpr int groupFields = 8;
constexpr int groupTypes = ambientGroundGroup - proximityGroup + 1;
// The four groups' layout, said once: row type - proximityGroup, the fields in the order they travel. The decode
// writes the readings by it; --record's columns follow it.
constexpr GroupField groupLayout[groupTypes][groupFields] = {
    {{Reading::proximity, 0},
     {Reading::proximity, 1},
     {Reading::proximity, 2},
     {Reading::proximity, 3},
     {Reading::proximity, 5},
     {Reading::proximity, 6},
     {Reading::proximity, 7},
     {Reading::flags, 0}},
    {{Reading::proximity, 4},
     {Reading::ground, 0},
     {Reading::ground, 1},
     {Reading::ground, 2},
     {Reading::ground, 3},
     {Reading::accX, 0},
     {Reading::accY, 0},
     {Reading::tvRemote, 0}},
    {{Reading::proximityAmbient, 0},
     {Reading::proximityAmbient, 1},
     {Reading::proximityAmbient, 2},
     {Reading::proximityAmbient, 3},
     {Reading::proximityAmbient, 5},
     {Reading::proximityAmbient, 6},
     {Reading::proximityAmbient, 7},
     {Reading::selector, 0}},
    {{Reading::proximityAmbient, 4},
     {Reading::groundAmbient, 0},
     {Reading::groundAmbient, 1},
     {Reading::groundAmbient, 2},
     {Reading::groundAmbient, 3},
     {Reading::accZ, 0},
     {Reading::battery, 0},
     {Reading::none, 0}}, // the group's last byte is not read
};
constexpr int replyTypeOffset = 0;
constexpr int replyClearedLength = 4; // bytes zeroed before every receive
// Robot k's group starts at byte replyGroupLength * k (read for robots 1 to 3 only with --each).

// A reply type that carries one of the four groups.
constexpr bool isGroupType(uint8_t type)
{
    return type >= proximityGroup && type <= ambientGroundGroup;
}

// Robot 0's readings (robots.h) under the names the single-robot program has always used.
inline uint16_t (&proxValue)[8] = robots.step[0].readings.proximity; // index 0 straight ahead, then clockwise
inline uint16_t (&proxValueAmbient)[8] = robots.step[0].readings.proximity_ambient;
inline uint16_t (&groundValue)[4] = robots.step[0].readings.ground;
inline uint16_t (&groundValueAmbient)[4] = robots.step[0].readings.ground_ambient;
inline int16_t &accX = robots.step[0].readings.acc_x, &accY = robots.step[0].readings.acc_y,
               &accZ = robots.step[0].readings.acc_z;
inline uint16_t& batteryLevel = robots.step[0].readings.battery;
inline uint8_t &selector = robots.step[0].readings.selector, &tvRemote = robots.step[0].readings.tv_remote,
               &flags = robots.step[0].readings.flags;

// The reading `field` of `readings` (0 for Reading::none). Inline: with a constant field it is the field itself.
[[gnu::always_inline]] inline int32_t readingOf(const proxsteer_readings& readings, GroupField field)
{
    const int n = field.index;
    switch (field.reading) {
    case Reading::proximity: return readings.proximity[n];
    case Reading::proximityAmbient: return readings.proximity_ambient[n];
    case Reading::ground: return readings.ground[n];
    case Reading::groundAmbient: return readings.ground_ambient[n];
    case Reading::accX: return readings.acc_x;
    case Reading::accY: return readings.acc_y;
    case Reading::accZ: return readings.acc_z;
    case Reading::battery: return readings.battery;
    case Reading::selector: return readings.selector;
    case Reading::tvRemote: return readings.tv_remote;
    case Reading::flags: return readings.flags;
    case Reading::none: break;
    }
    return 0;
}

// Decodes robot 0's group from the first `length` bytes of RX_buffer into its readings, noting its type in
// robots.replyType: 1 when they carry no sensor data (types 0 to 2, or fewer than replyGroupLength bytes), else 0.
int32_t decodeReply(int32_t length);
// Decodes the groups of robots 0 to count - 1, each by decodeReply's rule: 1 when none of them carries sensor data,
// else 0. The robots from count on are left as they are (their replyType stays 0).
int32_t decodeGroups(int32_t length, int32_t count);
