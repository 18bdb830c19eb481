// SPDX-License-Identifier: MIT
// The simulated robot's body and drive.
#pragma once

namespace sim {

constexpr double robotRadius = 0.025;     // m: 5 cm across
constexpr double wheelBase = 0.045;       // m between the wheels
constexpr double speedUnit = 0.004;       // m/s per wheel-speed unit: cruise (30) is 12 cm/s
constexpr double wheelAcceleration = 1.0; // m/s^2, the most a wheel's speed changes
constexpr double motorNoise = 0.02;       // standard deviation of a wheel's relative speed error

} // namespace sim
