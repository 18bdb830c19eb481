// The reply packet and the robot sensor state it fills, one sensor group per reply.
#pragma once

#include <cstdint>

#include "packet.h"

// Reply type, byte 0, read unsigned. Types up to noSensorData carry nothing; other types past
// the four groups are ignored.
constexpr uint8_t noSensorData = 2;
constexpr uint8_t proximityGroup = 3;        // proxValue 0-3, 5-7, flags
constexpr uint8_t groundGroup = 4;           // proxValue[4], groundValue, accX, accY, tvRemote
constexpr uint8_t ambientGroup = 5;          // proxValueAmbient 0-3, 5-7, selector
constexpr uint8_t ambientGroundGroup = 6;    // proxValueAmbient[4], groundValueAmbient, accZ, batteryLevel
constexpr int replyTypeOffset = 0;
constexpr int replyClearedLength = 4;        // bytes zeroed before every receive

extern uint8_t RX_buffer[packetLength];

extern uint32_t proxValue[8];          // index 0 straight ahead, then clockwise; 0 to 65535
extern uint32_t proxValueAmbient[8];
extern uint32_t groundValue[4];
extern uint32_t groundValueAmbient[4];
extern int32_t accX, accY, accZ;       // -32768 to 32767
extern uint32_t batteryLevel;
extern uint8_t selector, tvRemote, flags;

// Decodes the first `length` bytes of RX_buffer into the sensor state: 1 when they carry no sensor data
// (types 0 to 2, or fewer than replyGroupLength bytes), else 0.
int32_t decodeReply(int32_t length);
