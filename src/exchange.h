// SPDX-License-Identifier: MIT
// One exchange: a command packet out, a reply in, the reply decoded into the sensor state, and its record handed
// to the observers.
#pragma once

#include <cstdint>

#include "clock.h"

// 1 when the reply brought no sensor data (with --each: no robot's group did), else 0; send and receive failures
// are reported and passed over.
int32_t transferData();
// Fills the record of the packet in TX_buffer (sent: its transfer succeeded, at sentAt on the records' clock and
// sentClock on the program clock: by default, now) and, when a reply transfer followed, of the reply just decoded;
// hands it to --record and --watch when they are on.
void noteExchange(bool sent, int64_t sentAt, bool replied, bool stop, int64_t sentClock = programNs());
