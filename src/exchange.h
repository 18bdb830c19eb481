// SPDX-License-Identifier: MIT
// One exchange: a command packet out, a reply in, the reply decoded into the sensor state.
#pragma once

#include <cstdint>

// 1 when the reply brought no sensor data (with --each: no robot's group did), else 0; send and receive failures
// are reported and passed over.
int32_t transferData();
// Tells --record and --watch, when on, that a command packet went out (sent: its transfer succeeded) and whether a
// reply follows it. Called between a packet and the next reply, where no new speeds wait.
void notePacket(bool sent, bool replyFollows);
