// SPDX-License-Identifier: MIT
// The rule `eight`: steers by all eight proximity sensors, with an escape of its own that always ends.
//
// A reading r is turned into a closeness c = sqrt(r / 1000): the reading curve is 1000 (1 - d / 6 cm)^2 on a
// sensor's axis, so c = 1 - d / 6 cm falls linearly with the distance d from the sensor (1 at contact, 0 from 6 cm
// on). The robot is 5 cm across, its wheels 4.5 cm apart; one wheel unit is 4 mm/s and cruise is 30 (12 cm/s).
// Sensors sit on the body's edge at 45-degree steps, 0 straight ahead, then clockwise; each sees about +-30 degrees.
#pragma once

#include <cstdint>

#include "proxsteer/rule.h"

namespace eight {

// Readings.
constexpr float readingAtContact = 1000; // raw reading with an obstacle touching the sensor
constexpr uint32_t noiseReading = 12;    // raw: with nothing in sight a sensor reads a few counts of noise

// Driving forwards. front = the larger of c0 and what the front diagonals see in the robot's path. A thing a
// diagonal sees lies partly beside the path: on the diagonal's axis (45 degrees) it is in the path (within 5 mm of
// the body's width) only from c 0.7 on, on the cone's inner edge (30 degrees off the heading) from c 0.5. So a
// diagonal counts from diagonalBeside on, rising to 1 at contact: a centred robot in a corridor 7.5 cm wide reads c
// of about 0.55 on both diagonals (front 0.18: it drives on a little slower), in one 10 cm wide 0.34 (front 0: at
// cruise).
constexpr float diagonalBeside = 0.45f;
constexpr float slowFront = 0.15f; // closeness (d about 5.1 cm on the axis): slowing starts; cruise below it
constexpr float stopFront = 0.50f; // closeness (d 3 cm on the axis): speed 0, backing beyond it
// Sensor 0 on its own slows the robot sooner: a 5 mm post 1.8 cm beside the centre line, in the path, is seen only by
// sensor 0's outer rays, at c of about 0.3 some 2.3 cm before contact, and by no diagonal.
constexpr float slowAhead = 0.12f; // closeness (d 5.3 cm on the axis), above the noise floor's 0.11
constexpr float stopAhead = 0.45f; // closeness (d 3.3 cm on the axis)
// Driving forwards, no turn towards a side whose side sensor reads over sideTouching (d 1.2 cm): a robot squeezed
// between a wall and another robot alongside held the side taken for a thing ahead and turned its flank into the
// other robot (at a shallow angle, both driving on). Turning on the spot stays free: the round body sweeps nothing.
constexpr float sideTouching = 0.8f; // closeness
// A post in the blind gap between sensor 0's cone and a front diagonal's comes out of it late and close: the
// diagonal's closeness jumps by more than blindRise from one step to the next (at cruise a thing straight ahead
// closes by about 0.04 a step) while sensor 0 and both side sensors read under blindClear. The robot then brakes to
// blindSpeed for blindSteps and turns away from that diagonal by at least blindTurn. A thing just coming into range
// jumps too (from 0 to at least 0.11, the noise floor's closeness): in the open the robot also brakes briefly for
// whatever a diagonal first sees. Only in the open, both sides
// clear: in a corridor or beside a wall another robot met there jumps into view alike, and braking for it (or turning
// away from it, towards the wall) stood robots in one another's way.
constexpr float blindRise = 0.08f;   // closeness per step
constexpr float blindClear = 0.15f;  // closeness (d 5.1 cm)
constexpr int32_t blindSpeed = 6;    // wheel units (2.4 cm/s)
constexpr int32_t blindTurn = 6;     // wheel units each way
constexpr int32_t blindSteps = 15;   // 0.3 s
constexpr int32_t backingSpeed = 12; // wheel units (4.8 cm/s): the fastest the rule backs away from a thing ahead
// Crowded: the largest closeness of all eight above crowdFrom (d 3.6 cm) lowers the top speed linearly, by
// crowdShare of cruise at contact, so that a robot threading between things has room to turn.
constexpr float crowdFrom = 0.4f;
constexpr float crowdShare = 0.6f;
// Least speed while turning away from something not yet close: the robot arcs round instead of turning on the spot.
constexpr int32_t arcSpeed = 8; // wheel units (3.2 cm/s)

// Turning (a difference of the two wheels, in wheel units each way).
// Away from the nearer side: the front diagonals count fully, the sides (2 and 6) sideShare of it.
constexpr float sideShare = 0.3f;
constexpr float balanceGain = 30; // wheel units per unit of closeness difference
// Keeping off a wall alongside: a side closeness above wallKeep (d about 2.4 cm) pushes away, the other side's
// excess pulls back, so that a robot in a corridor keeps to the middle.
constexpr float wallKeep = 0.6f;
constexpr float wallGain = 40; // wheel units per unit of closeness over wallKeep
// Something ahead turns the robot to the freer side at frontGain times front; on a tie, within tieBand of
// closeness, the side held stands (or a drawn one when none is held), so that noise does not swing it.
constexpr float frontGain = 22;  // wheel units per unit of closeness
constexpr float tieBand = 0.06f; // closeness
// The side held changes only when the other side is freer by more than switchBand: a new thing on the held side.
constexpr float switchBand = 0.15f;   // closeness
constexpr float engageFront = 0.25f;  // closeness (d 4.5 cm): above it a side is taken
constexpr float releaseFront = 0.15f; // closeness (d about 5.1 cm): below it the side held is let go
constexpr int32_t mostTurn = 20;      // wheel units each way: about 200 degrees per second on the spot

// Smooth speeds: each wheel's command changes by at most this per step (4 units in 20 ms, 0.8 m/s^2, under the
// 1 m/s^2 the wheels can do), so a command never jumps from forwards to backwards.
constexpr int32_t mostChange = 4; // wheel units per step

// Exploring: at a wall a robot turns on for a drawn number of steps past the point where its front clears, 0 to
// extraTurnSteps - 1, at extraTurn, so that robots in an empty room leave each wall at different headings; after an
// escape at least half of extraTurnSteps, so that a robot leaving a wedge's apex does not head back into it.
constexpr uint32_t extraTurnSteps = 50; // about 1 s
constexpr int32_t extraTurn = 10;       // wheel units each way, at cruise: up to some 100 degrees more

// The escape. Progress is told from the commands: the mean forward command (right + left) / 2, smoothed over
// progressSmoothing steps. Below noProgressSpeed with something within nearAny for stuckSteps in a row the robot
// makes no progress: it backs out, then turns on the spot.
// Time is counted in steps (cycles that brought the robot's group: 20 ms in the simulated arena), never by the
// clock, which the simulator runs far faster than real time.
constexpr int32_t progressSmoothing = 16; // steps: a leaky mean, time constant about 0.3 s
constexpr float noProgressSpeed = 4;      // wheel units (16 mm/s) of mean forward command
constexpr float nearAny = 0.25f;          // closeness (d 4.5 cm) of the largest reading: something is near
constexpr int32_t stuckSteps = 40;        // about 0.8 s
// Pinned: commands may say forwards while the body is held (wedged between two walls it touches at its sides, where
// the front sensors see little). Every stillSteps the eight closenesses are compared with those of stillSteps
// before: a sum of changes under stillChange with something within nearAny is no progress either. Driving 1 s at
// even arcSpeed moves a thing within range by 3 cm, a change of 0.5 in its closeness; the sensors' noise (3 % of a
// reading, 1.5 % of a closeness) sums to about 0.1 over the eight. Not while following a wall: along a straight one
// the readings stand still as well (which ended nearly every following within a second or two).
constexpr int32_t stillSteps = 50;   // 1 s
constexpr float stillChange = 0.25f; // closeness, summed over the eight sensors
// Backing out: straight back at backOutSpeed until front is below canTurnFront, for at least leastBackSteps and at
// most mostBackSteps, or until a rear reading (3, 4, 5) reaches rearStop (d about 2.6 cm).
constexpr int32_t backOutSpeed = 12;   // wheel units (4.8 cm/s)
constexpr float canTurnFront = 0.35f;  // closeness (d about 3.9 cm)
constexpr int32_t leastBackSteps = 10; // 0.2 s
constexpr int32_t mostBackSteps = 50;  // 1 s: about 4 cm
constexpr float rearStop = 0.55f;      // closeness
// Turning: on the spot at escapeTurnSpeed towards the freer side until front is below clearFront, for at most
// escapeTurnSteps; not free by then, the robot backs out again and turns the other way, and after
// attemptsBeforeNewHeading such tries it turns a drawn direction for a drawn time. No turn on the spot lasts more
// than escapeTurnSteps, and any turning on the spot (the escape's and the rule's own, one after the other) is cut at
// mostSpinSteps by a back-out: never 3 s in a row.
constexpr int32_t escapeTurnSpeed = 15;  // wheel units each way: about 150 degrees per second
constexpr float clearFront = 0.42f;      // closeness of front: facing along a 7.5 cm corridor it is about 0.18
constexpr int32_t escapeTurnSteps = 100; // 2 s, some 300 degrees
constexpr int32_t attemptsBeforeNewHeading = 2;
// Spinning: both wheels' mean within spinForward of 0 and their difference at least spinTurn.
constexpr int32_t spinForward = 3;     // wheel units
constexpr int32_t spinTurn = 8;        // wheel units, right minus left in magnitude
constexpr int32_t mostSpinSteps = 125; // 2.5 s: the rule's own turning on the spot, then a back-out

// Following walls: a room's door is found by sweeping along its walls. A wall met (a side taken with nothing held)
// after driving followOpenSteps with nothing within nearAny (some 24 cm at cruise: a room, not a small box nor a
// field of posts) is followed, with followChance in followOutOf, on the side the robot is not turning to, for a drawn
// followLeastSteps to followLeastSteps + followSpreadSteps - 1 steps; then the robot leaves it as after any wall.
// It keeps the sum of the side's closeness and its front diagonal's at followTarget: parallel to a straight wall
// 4.5 cm from the centre the side reads about 0.67, the diagonal 0.3; turned towards the wall the diagonal rises
// first. It turns towards the thing only once the side and its rear diagonal have both seen it for followAlongSteps
// in a row (a wall; a post or a robot beside is seen by one sensor at a time, briefly), or while both see it; a thing
// not known for a wall and out of sight (of the side and its rear diagonal) ends the following. Where a known wall ends (a door's jamb, an outer corner)
// the robot arcs round the end at followArcSpeed, turning followArcTurn: a radius of 4.5 cm x speed / (2 turn),
// about 5 cm, so that it passes a 9 cm door near its middle; the arc ends the following after followLostSteps.
// The followCorners-th thing met ahead ends it too (robots all following a small room's walls meet head-on), and so
// does the other side reading over followOtherSide (a corridor under some 14 cm wide: kept to its middle, no turn).
constexpr uint32_t followChance = 3, followOutOf = 3; // every wall met in a room: the door is found along them
constexpr int32_t followOpenSteps = 100;              // 2 s
constexpr uint32_t followLeastSteps = 250;            // 5 s
constexpr uint32_t followSpreadSteps = 3000;          // up to 60 s more
constexpr float followTarget = 1.0f;                  // closeness, summed over the side and its front diagonal
constexpr float followGain = 25;                      // wheel units per unit of closeness off the target
constexpr float followLost = 0.05f;                   // closeness: below it (nothing seen) a sensor has lost the wall
constexpr int32_t followAlongSteps = 50;              // 1 s: some 12 cm of wall
constexpr int32_t followArcSpeed = 16;                // wheel units (6.4 cm/s)
constexpr int32_t followArcTurn = 7;                  // wheel units each way
constexpr int32_t followLostSteps = 100;              // 2 s: some 150 degrees of arc
constexpr int32_t followCorners = 3;
constexpr float followOtherSide = 0.3f; // closeness (d 4.2 cm)
// Whatever the sum, the side sensor reading over followNearest (d 1.2 cm) turns the robot away at wallGain.
constexpr float followNearest = 0.8f; // closeness
// No turn towards the wall while its front diagonal reads over followDiagonalMost (parallel to it the diagonal reads
// about 0.3): the robot is heading into it.
constexpr float followDiagonalMost = 0.4f; // closeness

// Robots meeting head-on: both see each other ahead and neither progresses; each backs out for leastBackSteps
// plus a drawn 0 to yieldSpreadSteps - 1 more and turns a drawn way, so that one clears the way first.
constexpr uint32_t yieldSpreadSteps = 30;

// What one robot's state is, for the tests.
enum Mode : int32_t { driving = 0, backingOut = 1, turning = 2 };
struct RobotState {
    uint32_t random;     // the robot's own generator (xorshift), seeded from its address
    int32_t right, left; // the last commands, wheel units
    int32_t side;        // side held while something is ahead: +1 counter-clockwise (to the left), -1 clockwise, 0
    uint32_t extra;      // steps of turning still to do past a clear front
    float progress;      // leaky mean forward command, wheel units
    int32_t stuck;       // steps in a row without progress
    int32_t spinning;    // steps in a row turning on the spot
    Mode mode;
    int32_t modeSteps; // in the current escape phase
    int32_t escapeSide;
    int32_t attempts;                  // turns of this escape that have not freed the robot
    int32_t backSteps;                 // this back-out's least steps
    float before[PROXSTEER_PROXIMITY]; // the closenesses at the last comparison
    int32_t sinceCompared;             // steps since then
    int32_t wall;                      // side of the wall followed: +1 left, -1 right, 0 none
    uint32_t follow;                   // steps of following still to do
    int32_t lost;                      // steps in a row with the followed wall out of sight
    int32_t open;                      // steps in a row with nothing near (up to followOpenSteps)
    int32_t corners;                   // things met ahead while following
    int32_t along;                     // steps in a row with it in sight (up to followAlongSteps)
    float lastRight, lastLeft;         // the front diagonals' closeness in the step before
    int32_t braking;                   // steps of braking still to do for a thing out of the blind gap
    int32_t brakeSide;                 // the side turned to while braking: +1 left, -1 right
};
extern RobotState robots[PROXSTEER_ROBOTS];

// Forgets every robot's state and seeds each generator from its address (the rule's start).
int32_t start(const proxsteer_start_info* info);
// One step of one robot.
void step(const proxsteer_step* step, proxsteer_wheels* wheels);

} // namespace eight

// The rule as the program's registry lists it (src/rules.h).
extern const proxsteer_rule eightRule;
