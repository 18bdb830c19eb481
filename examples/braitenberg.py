# SPDX-License-Identifier: MIT
"""A Braitenberg-style avoider on all eight proximity sensors, in Python: braitenberg.c's twin, step for step the
same speeds. Each wheel's speed is cruise plus a weighted sum of how close each sensor sees something, with weights
that slow the wheel on the side of an obstacle and speed up the other one, so the robot turns away from whatever it
sees, and hurries away from what comes from behind.

Run it in the simulator (see docs/rules.md); it needs no build:
    proxsteer-sim --robots 4 --picture braitenberg.png -- proxsteer --each --rule ./braitenberg.py
"""
from math import isqrt

from proxsteer import CRUISE

# A reading this large counts as touching. In the simulated arena a reading is about 1000 (1 - d / 6 cm)^2 at a
# distance d from the body (on real robots the scale depends on the surface), so its square root scaled to
# NEAR_READING, the closeness, grows evenly as an obstacle comes nearer.
NEAR_READING = 1000

# Wheel-speed units per sensor at NEAR_READING, sensor 0 straight ahead, then clockwise. Something at the
# front-right (1) slows the left wheel and speeds up the right one: the robot turns left, away from it. Straight
# ahead (0) turns it right, so that a wall met head-on does not hold it still.
LEFT_WEIGHT = (60, -80, -30, 5, 15, 5, 20, 60)
RIGHT_WEIGHT = (-80, 60, 20, 5, 15, 5, -30, -80)


def clamp(value, low, high):
    return low if value < low else high if value > high else value


class Rule:
    """One instance per robot; this rule keeps nothing between steps."""

    def step(self, readings):
        left = right = CRUISE * NEAR_READING
        for sensor, reading in enumerate(readings.proximity):
            closeness = isqrt(clamp(reading, 0, NEAR_READING) * NEAR_READING)
            left += LEFT_WEIGHT[sensor] * closeness
            right += RIGHT_WEIGHT[sensor] * closeness
        # Within the wire's range, with room to back off: a robot pressed against a wall backs away from it.
        # int(a / b) cuts toward zero as C's division does (a // b would round a negative sum down).
        return (clamp(int(right / NEAR_READING), -CRUISE, 2 * CRUISE),
                clamp(int(left / NEAR_READING), -CRUISE, 2 * CRUISE))
