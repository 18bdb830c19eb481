// SPDX-License-Identifier: MIT
// The robots' state, one row per robot: what the command packet carries for each (the colours, the wheel-speed
// bytes, the cycle counter) and the latest value of every reading its replies brought, in the step its rule is
// given.
#pragma once

#include <cstdint>

#include "packet.h"
#include "proxsteer/rule.h"

struct Robots {
    uint32_t red = 0, green = 0, blue = 0; // robot block 0's colour; only the low byte is sent
    uint32_t i = 0;                        // cycle counter, 0 to counterModulus - 1
    // Wheel-speed bytes, already encoded by speed(). Block k carries row k with --each, else every block row 0.
    int8_t rspeed[robotCount] = {}, lspeed[robotCount] = {};
    // Each robot's step as its rule is given it (include/proxsteer/rule.h), and in it every reading, in the one form
    // a reading has from the reply on: the decode writes the fields of each group that arrives into its readings,
    // the rule's step reads them there, and --record's rows and --watch's view are given them as they stand.
    // Readings 0 to 65535, the accelerometer -32768 to 32767: the wire's 16 bits. The step's other fields (its
    // count, the groups' ages, the last speeds) are the rule's (rules.h), set before each step.
    proxsteer_step step[robotCount] = {};
    // The type byte of each robot's group in the last reply, read once, by the decode: 0 to 2 no sensor data, 3 to 6
    // a group, 7 to 255 nothing this program reads; 0 too for a robot whose group was not decoded (beyond the
    // robots decoded, or past a short reply's end).
    uint8_t replyType[robotCount] = {};
};
extern Robots robots;
