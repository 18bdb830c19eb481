// SPDX-License-Identifier: MIT
#include "eight.h"

#include <cmath>

namespace eight {

RobotState robots[PROXSTEER_ROBOTS];

namespace {

constexpr uint32_t seedMix = 0x9E3779B9u; // the golden ratio's bits: spreads neighbouring addresses apart

uint32_t draw(RobotState& s)
{
    // xorshift32: the program's rand() draws the colours and must stay untouched.
    uint32_t x = s.random;
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    return s.random = x;
}

void seed(RobotState& s, uint16_t address)
{
    s = RobotState {};
    s.random = (address + 1u) * seedMix;
    if (s.random == 0) s.random = seedMix; // xorshift's one fixed point
    draw(s);
}

float closeness(uint32_t reading)
{
    if (reading <= noiseReading) return 0;
    const float c = std::sqrt(static_cast<float>(reading) / readingAtContact);
    return c < 1 ? c : 1;
}

float clamp(float v, float low, float high)
{
    return v < low ? low : v > high ? high : v;
}

int32_t magnitude(int32_t v)
{
    return v < 0 ? -v : v;
}

// How much more the right reads than the left: the front diagonals fully, the sides by sideShare.
float imbalance(const float* c)
{
    return c[PROXSTEER_FRONT_RIGHT] + sideShare * c[PROXSTEER_RIGHT] - c[PROXSTEER_FRONT_LEFT] -
           sideShare * c[PROXSTEER_LEFT];
}

// The freer side: +1 (left, counter-clockwise) when the right reads more by over `band`, -1 when the left does,
// 0 on a tie.
int32_t freerSide(const float* c, float band = tieBand)
{
    const float more = imbalance(c);
    return more > band ? 1 : more < -band ? -1 : 0;
}

void startEscape(RobotState& s, const float* c)
{
    s.mode = backingOut;
    s.modeSteps = 0;
    s.backSteps = leastBackSteps + static_cast<int32_t>(draw(s) % yieldSpreadSteps);
    const int32_t freer = freerSide(c);
    s.escapeSide = freer != 0 ? freer : (draw(s) & 1) ? 1 : -1;
    s.stuck = 0;
    s.wall = 0; // an escape ends any following
}

// The escape's speeds (forward, turn) for this step, or false when it has ended.
bool escape(RobotState& s, const float* c, float front, float& forward, float& turn)
{
    ++s.modeSteps;
    if (s.mode == backingOut) {
        const bool rearBlocked =
            c[PROXSTEER_BACK_RIGHT] >= rearStop || c[PROXSTEER_BACK] >= rearStop || c[PROXSTEER_BACK_LEFT] >= rearStop;
        const bool room = front < canTurnFront && s.modeSteps >= s.backSteps;
        if (rearBlocked || room || s.modeSteps >= mostBackSteps) {
            s.mode = turning;
            s.modeSteps = 0;
        } else {
            forward = -backOutSpeed, turn = 0;
            return true;
        }
    }
    if (front < clearFront && s.modeSteps > 1) {
        s.mode = driving;
        s.attempts = 0;
        s.side = s.escapeSide;
        s.extra = extraTurnSteps / 2 + draw(s) % extraTurnSteps;
        return false;
    }
    if (s.modeSteps >= escapeTurnSteps) {
        // Not free: back out again, the other way, or after some tries a drawn way.
        ++s.attempts;
        s.mode = backingOut;
        s.modeSteps = 0;
        s.backSteps = leastBackSteps;
        s.escapeSide = s.attempts >= attemptsBeforeNewHeading ? ((draw(s) & 1) ? 1 : -1) : -s.escapeSide;
        forward = -backOutSpeed, turn = 0;
        return true;
    }
    forward = 0, turn = static_cast<float>(s.escapeSide * escapeTurnSpeed);
    return true;
}

// What the robot sees this step.
struct Situation {
    float c[PROXSTEER_PROXIMITY]; // closeness per sensor
    float front;                  // the larger of c0 and what the diagonals see in the path
    float nearest;                // the largest closeness of all eight
    bool room;                    // it drove in the open for followOpenSteps before this step
};

// Readings to closenesses; the readings' noise stirs the generator (a run stays the same for the same readings).
Situation readSituation(RobotState& s, const proxsteer_step* step)
{
    Situation in {};
    uint32_t noise = 0;
    for (int k = 0; k < PROXSTEER_PROXIMITY; ++k) {
        in.c[k] = closeness(step->readings.proximity[k]);
        noise = noise << 1 | (step->readings.proximity[k] & 1u);
    }
    s.random ^= noise << 24;
    if (s.random == 0) s.random = seedMix;
    const float* c = in.c;
    const float more =
        c[PROXSTEER_FRONT_RIGHT] > c[PROXSTEER_FRONT_LEFT] ? c[PROXSTEER_FRONT_RIGHT] : c[PROXSTEER_FRONT_LEFT];
    const float diagonal = more > diagonalBeside ? (more - diagonalBeside) / (1 - diagonalBeside) : 0;
    in.front = c[PROXSTEER_AHEAD] > diagonal ? c[PROXSTEER_AHEAD] : diagonal;
    for (float v : in.c) in.nearest = v > in.nearest ? v : in.nearest;
    in.room = s.open >= followOpenSteps; // before this step's reading: the wall met now closes it
    if (in.nearest >= nearAny)
        s.open = 0;
    else if (s.open < followOpenSteps)
        ++s.open;
    return in;
}

// Forwards: cruise until slowFront, 0 at stopFront, backing beyond it; slower when crowded.
float cruiseSpeed(const Situation& in)
{
    const float* c = in.c;
    float forward =
        in.front <= slowFront ? PROXSTEER_CRUISE : PROXSTEER_CRUISE * (stopFront - in.front) / (stopFront - slowFront);
    // Straight ahead alone: sensor 0 cannot tell a thing's side, and one at its cone's edge may lie in the path
    // where no diagonal sees it; nearly standing, the robot turns on the spot, which sweeps nothing.
    const float ahead = c[PROXSTEER_AHEAD] <= slowAhead
                            ? PROXSTEER_CRUISE
                            : PROXSTEER_CRUISE * (stopAhead - c[PROXSTEER_AHEAD]) / (stopAhead - slowAhead);
    if (ahead < forward) forward = ahead;
    forward = clamp(forward, -backingSpeed, PROXSTEER_CRUISE);
    // Anything close, on any side: slower, so that a turn has room.
    const float crowded = clamp((in.nearest - crowdFrom) / (1 - crowdFrom), 0, 1);
    const float top = PROXSTEER_CRUISE * (1 - crowdShare * crowded);
    return forward > top ? top : forward;
}

// Away from the nearer side, and off walls alongside.
float balanceTurn(const float* c)
{
    const float rightWall = c[PROXSTEER_RIGHT] > wallKeep ? c[PROXSTEER_RIGHT] - wallKeep : 0;
    const float leftWall = c[PROXSTEER_LEFT] > wallKeep ? c[PROXSTEER_LEFT] - wallKeep : 0;
    return balanceGain * (c[PROXSTEER_FRONT_RIGHT] - c[PROXSTEER_FRONT_LEFT]) + wallGain * (rightWall - leftWall) +
           balanceGain * sideShare * (c[PROXSTEER_RIGHT] - c[PROXSTEER_LEFT]);
}

// A side to take for something met ahead with none held: the freer, or a drawn one; in a room, perhaps a wall to
// follow.
void takeSide(RobotState& s, const Situation& in)
{
    const int32_t freer = freerSide(in.c);
    s.side = freer != 0 ? freer : (draw(s) & 1) ? 1 : -1;
    s.extra = draw(s) % extraTurnSteps;
    if (in.room && draw(s) % followOutOf < followChance) {
        s.wall = -s.side;
        s.follow = followLeastSteps + draw(s) % followSpreadSteps;
        s.lost = 0, s.along = 0, s.corners = 0;
    }
}

// Something ahead: turn to the freer side, holding the side taken.
void turnAway(RobotState& s, const Situation& in, float& forward, float& turn)
{
    const float* c = in.c;
    if (s.wall != 0) {
        // A corner ahead while following: turn away from the wall; after followCorners of them, leave it.
        if (s.side == 0 && ++s.corners >= followCorners) s.wall = 0;
        s.side = -s.wall != 0 ? -s.wall : s.side;
        if (s.side == 0) s.side = freerSide(c) != 0 ? freerSide(c) : 1;
    } else if (s.side == 0) {
        takeSide(s, in);
    } else if (freerSide(c, switchBand) == -s.side) {
        s.side = -s.side; // something new on the side held
    }
    turn += frontGain * in.front * static_cast<float>(s.side);
    if (forward < arcSpeed && in.front < stopFront && c[PROXSTEER_AHEAD] < stopAhead) forward = arcSpeed;
}

// Along the wall followed: the side's and its diagonal's closeness kept at the target; round its end in an arc.
void followWall(RobotState& s, const Situation& in, float& forward, float& turn)
{
    const float* c = in.c;
    s.side = 0;
    const int wallSensor = s.wall > 0 ? PROXSTEER_LEFT : PROXSTEER_RIGHT;
    const int wallDiagonal = s.wall > 0 ? PROXSTEER_FRONT_LEFT : PROXSTEER_FRONT_RIGHT;
    const int wallBehind = s.wall > 0 ? PROXSTEER_BACK_LEFT : PROXSTEER_BACK_RIGHT;
    const int otherSensor = s.wall > 0 ? PROXSTEER_RIGHT : PROXSTEER_LEFT;
    const float seen = c[wallSensor] + c[wallDiagonal];
    s.lost = seen < followLost ? s.lost + 1 : 0;
    const bool extended = c[wallSensor] > followLost && c[wallBehind] > followLost; // a wall, not a post
    if (s.along < followAlongSteps) s.along = extended ? s.along + 1 : 0;
    // Lost from the side but still seen behind it: the robot turned past parallel while leaving the thing, and arcs
    // back towards it; lost from both before it was known for a wall, it was a short thing (a post, a robot).
    const bool shortThing = s.lost > 0 && s.along < followAlongSteps && c[wallBehind] <= followLost;
    if (s.lost > 0 && !shortThing) {
        turn = static_cast<float>(s.wall * followArcTurn);
        if (forward > followArcSpeed) forward = followArcSpeed;
    } else {
        // Towards the wall only once it is known for one: till then straight on or away.
        // Nor while the diagonal reads more than alongside a wall: the wall then lies ahead, not beside.
        const bool known = s.along >= followAlongSteps || extended;
        const float towards = known && c[wallDiagonal] <= followDiagonalMost ? followArcTurn : 0;
        turn = static_cast<float>(s.wall) * clamp(followGain * (followTarget - seen), -mostTurn, towards);
    }
    // Never closer than followNearest: a round thing alongside (a robot) reads on the side sensor alone, so the sum
    // is met with the body almost touching.
    if (c[wallSensor] > followNearest) turn -= static_cast<float>(s.wall) * wallGain * (c[wallSensor] - followNearest);
    if (c[otherSensor] > followOtherSide) {
        s.wall = 0, s.side = 0; // a corridor: kept to its middle, no turn towards its other wall
    } else if (--s.follow == 0 || shortThing || s.lost >= followLostSteps) {
        // Leaving the wall: a drawn bit of turn away from it, as after any wall.
        s.side = -s.wall;
        s.extra = draw(s) % extraTurnSteps;
        s.wall = 0;
    }
}

// A thing out of the blind gap beside sensor 0, in the open: brake and turn away from it for a while.
void brakeForBlindGap(RobotState& s, const float* c, float& forward, float& turn)
{
    const bool open =
        c[PROXSTEER_AHEAD] < blindClear && c[PROXSTEER_RIGHT] < blindClear && c[PROXSTEER_LEFT] < blindClear;
    const bool right = open && c[PROXSTEER_FRONT_RIGHT] - s.lastRight > blindRise;
    const bool left = open && c[PROXSTEER_FRONT_LEFT] - s.lastLeft > blindRise;
    s.lastRight = c[PROXSTEER_FRONT_RIGHT], s.lastLeft = c[PROXSTEER_FRONT_LEFT];
    if (right || left) s.braking = blindSteps, s.brakeSide = right ? 1 : -1;
    if (s.braking == 0) return;
    --s.braking;
    if (forward > blindSpeed) forward = blindSpeed;
    if (turn * static_cast<float>(s.brakeSide) < blindTurn) turn = static_cast<float>(s.brakeSide * blindTurn);
}

// No turn, while driving forwards, towards a side nearly touching something.
void keepFlanks(const float* c, float forward, float& turn)
{
    if (forward <= 0) return;
    if (c[PROXSTEER_RIGHT] > sideTouching && turn < 0) turn = 0;
    if (c[PROXSTEER_LEFT] > sideTouching && turn > 0) turn = 0;
}

// Driving: the forward and turning speeds wanted this step.
void drive(RobotState& s, const Situation& in, float& forward, float& turn)
{
    forward = cruiseSpeed(in);
    turn = balanceTurn(in.c);
    if (in.front > engageFront || (s.side != 0 && in.front > releaseFront)) {
        turnAway(s, in, forward, turn);
    } else if (s.wall != 0) {
        followWall(s, in, forward, turn);
    } else if (s.side != 0 && s.extra > 0 && freerSide(in.c) != -s.side) {
        --s.extra; // a drawn bit more of the turn: a new heading
        turn = static_cast<float>(s.side * extraTurn);
    } else {
        s.side = 0;
    }
    brakeForBlindGap(s, in.c, forward, turn);
    keepFlanks(in.c, forward, turn);
    turn = clamp(turn, -mostTurn, mostTurn);
}

// No progress (the smoothed forward command low, or the readings unchanged, with something near), or spinning too
// long: true when the escape starts.
bool noProgress(RobotState& s, const Situation& in, float forward)
{
    s.progress += (forward - s.progress) / progressSmoothing;
    s.stuck = s.progress < noProgressSpeed && in.nearest >= nearAny ? s.stuck + 1 : 0;
    bool pinned = false;
    if (++s.sinceCompared >= stillSteps) {
        float change = 0;
        for (int k = 0; k < PROXSTEER_PROXIMITY; ++k) change += std::fabs(in.c[k] - s.before[k]);
        // Not while following a wall: along a straight one the readings stand still too.
        pinned = change < stillChange && in.nearest >= nearAny && s.wall == 0;
        s.sinceCompared = 0;
        for (int k = 0; k < PROXSTEER_PROXIMITY; ++k) s.before[k] = in.c[k];
    }
    return s.stuck >= stuckSteps || s.spinning >= mostSpinSteps || pinned;
}

// The commands: each wheel towards what is wanted by at most mostChange, both changes scaled alike, so that a turn
// wanted while braking shows at once.
void setSpeeds(RobotState& s, float forward, float turn, proxsteer_wheels* wheels)
{
    const int32_t wantRight = static_cast<int32_t>(std::lround(forward + turn));
    const int32_t wantLeft = static_cast<int32_t>(std::lround(forward - turn));
    const int32_t changeRight = wantRight - s.right, changeLeft = wantLeft - s.left;
    const int32_t largest =
        magnitude(changeRight) > magnitude(changeLeft) ? magnitude(changeRight) : magnitude(changeLeft);
    if (largest > mostChange) {
        s.right += changeRight * mostChange / largest; // rounds towards 0: never more than mostChange
        s.left += changeLeft * mostChange / largest;
    } else {
        s.right = wantRight, s.left = wantLeft;
    }
    const bool spin = magnitude(s.right + s.left) <= 2 * spinForward && magnitude(s.right - s.left) >= spinTurn;
    s.spinning = spin ? s.spinning + 1 : 0; // the escape's own turn counts too: no two turns add up past 3 s
    wheels->right = s.right;
    wheels->left = s.left;
}

} // namespace

int32_t start(const proxsteer_start_info* info)
{
    for (int32_t k = 0; k < PROXSTEER_ROBOTS; ++k)
        seed(robots[k], k < info->robots ? info->address[k] : static_cast<uint16_t>(k));
    return 0;
}

void step(const proxsteer_step* step, proxsteer_wheels* wheels)
{
    if (step->robot < 0 || step->robot >= PROXSTEER_ROBOTS) return;
    RobotState& s = robots[step->robot];
    if (step->step == 0) {
        seed(s, step->address);
        s.right = step->last_right, s.left = step->last_left;
    }
    const Situation in = readSituation(s, step);
    float forward = 0, turn = 0;
    if (s.mode != driving && escape(s, in.c, in.front, forward, turn)) {
        s.progress = forward; // no progress is counted during the escape; after it the count starts afresh
    } else {
        drive(s, in, forward, turn);
        if (noProgress(s, in, forward)) {
            startEscape(s, in.c);
            s.spinning = 0;
            forward = -backOutSpeed, turn = 0;
        }
    }
    setSpeeds(s, forward, turn, wheels);
}

} // namespace eight

const proxsteer_rule eightRule = {PROXSTEER_RULE_VERSION, "eight", eight::start, eight::step, nullptr};
