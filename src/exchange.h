// SPDX-License-Identifier: MIT
// One exchange: a command packet out, a reply in, the reply decoded into the sensor state.
#pragma once

#include <cstdint>

// 1 when the reply brought no sensor data (with --each: no robot's group did), else 0; send and receive failures are reported and passed over.
int32_t transferData();
