// SPDX-License-Identifier: MIT
// The reply packet and the robot sensor state it fills: one sensor group per robot, at 16-byte steps.
#pragma once

#include <cstdint>

#include "packet.h"

// Reply type, the group's first byte, read unsigned. Types up to noSensorData carry nothing; the four groups past
// them are laid out in groupLayout below; types past those are ignored.
constexpr uint8_t noSensorData = 2;
constexpr uint8_t proximityGroup = 3;     // the proximity readings (but the back one)
constexpr uint8_t groundGroup = 4;        // the ground readings, with the back proximity one
constexpr uint8_t ambientGroup = 5;       // the proximity sensors' ambient readings (but the back one)
constexpr uint8_t ambientGroundGroup = 6; // the ground sensors' ambient readings, with the back proximity one

// What a field of a sensor group carries: the reading of the sensor state below (and of a rule's step) it fills.
// Fields 0 to 6 travel as 16 bits, little-endian, at group bytes 1 + 2n and 2 + 2n; field 7 is byte 15 alone.
enum class Reading : uint8_t {
    proximity,        // robotProxValue[index]
    proximityAmbient, // robotProxValueAmbient[index]
    ground,           // robotGroundValue[index]
    groundAmbient,    // robotGroundValueAmbient[index]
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
// writes the sensor state by it, the rule's step takes its readings by it, the observers' records carry it.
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

extern uint8_t RX_buffer[packetLength];

// The sensor state, one row per robot. Readings: 0 to 65535; accelerometer: -32768 to 32767.
extern uint32_t robotProxValue[robotCount][8]; // index 0 straight ahead, then clockwise
extern uint32_t robotProxValueAmbient[robotCount][8];
extern uint32_t robotGroundValue[robotCount][4];
extern uint32_t robotGroundValueAmbient[robotCount][4];
extern int32_t robotAccX[robotCount], robotAccY[robotCount], robotAccZ[robotCount];
extern uint32_t robotBatteryLevel[robotCount];
extern uint8_t robotSelector[robotCount], robotTvRemote[robotCount], robotFlags[robotCount];
// Per robot, what its group in the last reply decoded to: 0 sensor data, 1 none (only the rows decoded).
extern int32_t groupStatus[robotCount];

// Robot 0's row under the names the single-robot rule has always used.
inline uint32_t (&proxValue)[8] = robotProxValue[0];
inline uint32_t (&proxValueAmbient)[8] = robotProxValueAmbient[0];
inline uint32_t (&groundValue)[4] = robotGroundValue[0];
inline uint32_t (&groundValueAmbient)[4] = robotGroundValueAmbient[0];
inline int32_t &accX = robotAccX[0], &accY = robotAccY[0], &accZ = robotAccZ[0];
inline uint32_t& batteryLevel = robotBatteryLevel[0];
inline uint8_t &selector = robotSelector[0], &tvRemote = robotTvRemote[0], &flags = robotFlags[0];

// Robot `robot`'s reading `field` as the sensor state holds it (0 for Reading::none). Inline: with a constant field
// it is the variable itself.
[[gnu::always_inline]] inline int32_t stateReading(int robot, GroupField field)
{
    const int n = field.index;
    switch (field.reading) {
    case Reading::proximity: return static_cast<int32_t>(robotProxValue[robot][n]);
    case Reading::proximityAmbient: return static_cast<int32_t>(robotProxValueAmbient[robot][n]);
    case Reading::ground: return static_cast<int32_t>(robotGroundValue[robot][n]);
    case Reading::groundAmbient: return static_cast<int32_t>(robotGroundValueAmbient[robot][n]);
    case Reading::accX: return robotAccX[robot];
    case Reading::accY: return robotAccY[robot];
    case Reading::accZ: return robotAccZ[robot];
    case Reading::battery: return static_cast<int32_t>(robotBatteryLevel[robot]);
    case Reading::selector: return robotSelector[robot];
    case Reading::tvRemote: return robotTvRemote[robot];
    case Reading::flags: return robotFlags[robot];
    case Reading::none: break;
    }
    return 0;
}

// Decodes robot 0's group from the first `length` bytes of RX_buffer into the sensor state: 1 when they carry no
// sensor data (types 0 to 2, or fewer than replyGroupLength bytes), else 0.
int32_t decodeReply(int32_t length);
// The type of robot `robot`'s group in the reply of `length` bytes last decoded, read again from RX_buffer, when it
// brought sensor readings (types 3 to 6) and was decoded (a robot below decodeGroups' count); else 0.
uint8_t decodedGroupType(int robot, int32_t count, int32_t length);
// Decodes the groups of robots 0 to count - 1, each by decodeReply's rule, noting each result in groupStatus:
// 1 when none of them carries sensor data, else 0.
int32_t decodeGroups(int32_t length, int32_t count);
