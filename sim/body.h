// SPDX-License-Identifier: MIT
// The simulated robot's body and drive.
#pragma once

namespace sim {

constexpr double robotRadius = 0.025;     // m: 5 cm across
constexpr double wheelBase = 0.045;       // m between the wheels
constexpr double speedUnit = 0.004;       // m/s per wheel-speed unit: cruise (30) is 12 cm/s
constexpr double wheelAcceleration = 1.0; // m/s^2, the most a wheel's speed changes
constexpr double motorNoise = 0.02;       // standard deviation of a wheel's relative speed error
// A wheel's lasting gain, drawn once per run and robot, uniform in 1 +- wheelBias: two motors are never alike, so a
// robot given equal speeds drives a curve (a gain 3 % apart on 4.5 cm of wheel base: a circle of about 1.5 m).
constexpr double wheelBias = 0.03;
// Friction against a wall or obstacle the body is pushed into: the slide along it is slowed by contactFriction
// times the speed into it (Coulomb friction: v_along' = max(0, |v_along| - contactFriction * v_into)).
constexpr double contactFriction = 0.5;

} // namespace sim
