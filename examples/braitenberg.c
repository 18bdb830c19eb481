/* SPDX-License-Identifier: MIT */
/* A Braitenberg-style avoider on all eight proximity sensors: each wheel's speed is cruise plus a weighted sum of
 * how close each sensor sees something, with weights that slow the wheel on the side of an obstacle and speed up the other one, so the
 * robot turns away from whatever it sees, and hurries away from what comes from behind.
 *
 * Build it and run it in the simulator (see docs/rules.md):
 *     cc -shared -fPIC $(pkg-config --cflags proxsteer-rule) -o braitenberg.so braitenberg.c
 *     proxsteer-sim --robots 4 --picture braitenberg.png -- proxsteer --each --rule ./braitenberg.so
 */
#include <proxsteer/rule.h>

/* A reading this large counts as touching. In the simulated arena a reading is about 1000 (1 - d / 6 cm)^2 at a
 * distance d from the body (on real robots the scale depends on the surface), so its square root scaled to
 * NEAR_READING, the closeness, grows evenly as an obstacle comes nearer. */
#define NEAR_READING 1000

/* The integer square root of `value`: the largest r with r * r <= value. */
static int isqrt(int value)
{
    int root = 0;
    for (int bit = 1 << 14; bit > 0; bit >>= 1)
        if ((root + bit) * (root + bit) <= value) root += bit;
    return root;
}

/* Wheel-speed units per sensor at NEAR_READING, sensor 0 straight ahead, then clockwise. Something at the
 * front-right (1) slows the left wheel and speeds up the right one: the robot turns left, away from it. Straight
 * ahead (0) turns it right, so that a wall met head-on does not hold it still. */
static const int left_weight[PROXSTEER_PROXIMITY] = {60, -80, -30, 5, 15, 5, 20, 60};
static const int right_weight[PROXSTEER_PROXIMITY] = {-80, 60, 20, 5, 15, 5, -30, -80};

static int clamp(int value, int low, int high)
{
    return value < low ? low : value > high ? high : value;
}

static void braitenberg_step(const proxsteer_step* step, proxsteer_wheels* wheels)
{
    int left = PROXSTEER_CRUISE * NEAR_READING, right = PROXSTEER_CRUISE * NEAR_READING;
    for (int n = 0; n < PROXSTEER_PROXIMITY; ++n) {
        const int closeness = isqrt(clamp(step->readings.proximity[n], 0, NEAR_READING) * NEAR_READING);
        left += left_weight[n] * closeness;
        right += right_weight[n] * closeness;
    }
    /* Within the wire's range, with room to back off: a robot pressed against a wall backs away from it. */
    wheels->left = clamp(left / NEAR_READING, -PROXSTEER_CRUISE, 2 * PROXSTEER_CRUISE);
    wheels->right = clamp(right / NEAR_READING, -PROXSTEER_CRUISE, 2 * PROXSTEER_CRUISE);
}

PROXSTEER_RULE_DEFINE("braitenberg", NULL, braitenberg_step, NULL)
