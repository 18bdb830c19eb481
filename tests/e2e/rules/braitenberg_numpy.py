# SPDX-License-Identifier: MIT
"""examples/braitenberg.py's arithmetic on numpy arrays, for the tests' comparison with braitenberg.c and the
benchmark of a step with numpy: the same speeds, step for step. It returns the numpy array itself."""
import numpy as np

from proxsteer import CRUISE

NEAR_READING = 1000
WEIGHTS = np.array([(-80, 60, 20, 5, 15, 5, -30, -80),   # the right wheel's, sensor 0 ahead, then clockwise
                    (60, -80, -30, 5, 15, 5, 20, 60)])   # the left wheel's


class Rule:
    def step(self, readings):
        # isqrt of a count up to 10**6 as floor(sqrt()): exact in double precision at this size.
        closeness = np.floor(np.sqrt(np.clip(np.array(readings.proximity), 0, NEAR_READING) * NEAR_READING))
        sums = CRUISE * NEAR_READING + WEIGHTS @ closeness
        return np.clip(np.trunc(sums / NEAR_READING), -CRUISE, 2 * CRUISE)
