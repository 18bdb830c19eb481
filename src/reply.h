// SPDX-License-Identifier: MIT
// The reply packet and the robot sensor state it fills: one sensor group per robot, at 16-byte steps.
#pragma once

#include <cstdint>

#include "packet.h"

// Reply type, the group's first byte, read unsigned. Types up to noSensorData carry nothing; other types past
// the four groups are ignored.
constexpr uint8_t noSensorData = 2;
constexpr uint8_t proximityGroup = 3;     // proxValue 0-3, 5-7, flags
constexpr uint8_t groundGroup = 4;        // proxValue[4], groundValue, accX, accY, tvRemote
constexpr uint8_t ambientGroup = 5;       // proxValueAmbient 0-3, 5-7, selector
constexpr uint8_t ambientGroundGroup = 6; // proxValueAmbient[4], groundValueAmbient, accZ, batteryLevel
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

// Decodes robot 0's group from the first `length` bytes of RX_buffer into the sensor state: 1 when they carry no
// sensor data (types 0 to 2, or fewer than replyGroupLength bytes), else 0.
int32_t decodeReply(int32_t length);
// The type of robot `robot`'s group in the reply of `length` bytes last decoded, read again from RX_buffer, when it
// brought sensor readings (types 3 to 6) and was decoded (a robot below decodeGroups' count); else 0.
uint8_t decodedGroupType(int robot, int32_t count, int32_t length);
// Decodes the groups of robots 0 to count - 1, each by decodeReply's rule, noting each result in groupStatus:
// 1 when none of them carries sensor data, else 0.
int32_t decodeGroups(int32_t length, int32_t count);
