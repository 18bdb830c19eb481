// SPDX-License-Identifier: MIT
// A simulated robot's readings as a reply group carries them: the fields of each group type, laid out by the wire's
// encoder (wire.h).
#pragma once

#include <array>
#include <cstdint>

#include "sensors.h"
#include "wire.h"

namespace sim {

// A robot's readings in the units the reply carries, before rounding; one group carries some of them.
struct Readings {
    std::array<double, proxSensors> proximity {}, ambient {};
    std::array<double, groundSensors> ground {}, groundAmbient {};
    double accX = 0, accY = 0, accZ = 0; // mg
    double battery = 0;                  // mV
    uint8_t selector = selectorPosition, remote = remoteCode, flags = flagBits;
};

// Lays out a reply group of `type` (3 to 6) from the readings, rounded and clamped to the wire's 16-bit fields.
station::Group16 encodeGroup(uint8_t type, const Readings& readings);

} // namespace sim
