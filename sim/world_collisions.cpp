// SPDX-License-Identifier: MIT
// The world's collision phase: bodies pushed out of walls, obstacles and each other, with friction on the way.
#include "world.h"

namespace sim {
namespace {

constexpr double touching = 1e-4;     // m: closer than this counts as contact
constexpr double coincident = 1e-12;  // m: centres this close have no direction to push apart in
constexpr int settlingPasses = 3;     // collision passes per substep: settle a robot wedged between two things
constexpr double drift = robotRadius; // m the centre may move before the grid's candidates go stale

// Puts the centre `c` at `to`, out along the unit `normal`, `depth` deep; the slide along the surface loses
// contactFriction times the way into it (at most all of the slide): Coulomb friction on the substep's motion,
// `moved`, of which a second contact in the substep then slows what is left.
void pushOut(Vec2& c, Vec2& moved, Vec2 normal, double depth, Vec2 to)
{
    c = to;
    const Vec2 along {-normal.y, normal.x};
    const double slide = dot(moved, along);
    const double into = std::min(depth, std::max(0.0, -dot(moved, normal)));
    const double lost = std::min(std::abs(slide), contactFriction * into);
    if (lost > 0) {
        c = c - (slide > 0 ? lost : -lost) * along;
        moved = moved - (slide > 0 ? lost : -lost) * along;
    }
}

// Two bodies that overlap are pushed apart, each half the way.
void pushApart(Robot& a, Robot& b)
{
    Vec2& ca = a.pose.position;
    Vec2& cb = b.pose.position;
    const double d = length(cb - ca);
    if (d < 2 * robotRadius + touching) a.touchingRobot = b.touchingRobot = true;
    if (d < 2 * robotRadius && d > coincident) {
        const Vec2 push = ((2 * robotRadius - d) / (2 * d)) * (cb - ca);
        ca = ca - push;
        cb = cb + push;
    }
}

} // namespace

void World::collide(const Motion& motion, double dt)
{
    for (int pass = 0; pass < settlingPasses; ++pass) {
        // Friction acts on the substep's own motion, once: the later passes only settle.
        for (size_t k = 0; k < robots_.size(); ++k)
            collideWithObstacles(robots_[k],
                                 pass == 0 ? (motion.speed[k] * dt) * direction(robots_[k].pose.heading) : Vec2 {});
        pushRobotsApart();
    }
    // Walls and obstacles have the last word: two robots pressed together across a thin wall overlap a little
    // rather than one of them ending inside it.
    for (Robot& r : robots_) collideWithObstacles(r, {});
}

void World::pushRobotsApart()
{
    for (size_t a = 0; a < robots_.size(); ++a)
        for (size_t b = a + 1; b < robots_.size(); ++b) pushApart(robots_[a], robots_[b]);
}

void World::collideWithObstacles(Robot& r, Vec2 moved)
{
    // Walls, then pillars, each in index order, each pushing the body out of it. Anything farther than the body's
    // reach neither touches nor pushes, so the grid's candidates give the same result as a scan of everything,
    // as long as the centre stays near where they were gathered (if a push carries it farther, the scan resumes
    // over everything after the last candidate seen).
    const Vec2& c = r.pose.position;
    const auto everything = static_cast<uint32_t>(arena_.walls.size() + arena_.pillars.size());
    if (!indexed_) {
        for (uint32_t n = 0; n < everything; ++n) meetObstacle(r, n, moved);
        return;
    }
    constexpr double reach = robotRadius + touching + drift;
    const Vec2 gatheredAt = c;
    grid_.near(c - Vec2 {reach, reach}, c + Vec2 {reach, reach}, nearby_);
    for (uint32_t n : nearby_) {
        meetObstacle(r, n, moved);
        if (std::abs(c.x - gatheredAt.x) > drift || std::abs(c.y - gatheredAt.y) > drift) {
            for (uint32_t rest = n + 1; rest < everything; ++rest) meetObstacle(r, rest, moved);
            return;
        }
    }
}

void World::meetObstacle(Robot& r, uint32_t n, Vec2& moved) const
{
    Vec2& c = r.pose.position;
    const auto walls = static_cast<uint32_t>(arena_.walls.size());
    if (n < walls) {
        constexpr double wallLimit2 = (robotRadius + touching) * (robotRadius + touching) * sureMargin;
        const Vec2 q = closestPoint(arena_.walls[n], c);
        const Vec2 off = c - q;
        if (dot(off, off) >= wallLimit2) return;
        const double d = length(off);
        if (d < robotRadius + touching) r.touchingObstacle = true;
        if (d < robotRadius && d > coincident)
            pushOut(c, moved, (1 / d) * off, robotRadius - d, q + (robotRadius / d) * off);
    } else {
        const Circle& pillar = arena_.pillars[n - walls];
        const double reach = robotRadius + pillar.radius;
        const Vec2 off = c - pillar.centre;
        if (dot(off, off) >= (reach + touching) * (reach + touching) * sureMargin) return;
        const double d = length(off);
        if (d < reach + touching) r.touchingObstacle = true;
        if (d < reach && d > coincident) pushOut(c, moved, (1 / d) * off, reach - d, pillar.centre + (reach / d) * off);
    }
}

} // namespace sim
