// SPDX-License-Identifier: MIT
// The world's sensing phase: what each robot's sensors see, for the reply to an exchange.
#include <array>

#include "world.h"

namespace sim {
namespace {

constexpr double wallEndFace = 0.005; // m: half a wall's thickness, as sensed (a lab's board is about 1 cm thick)

// Whether `origin` is within proxRange of a circle's edge, about (never less: see sureMargin).
bool withinRange(Vec2 origin, Vec2 centre, double radius)
{
    const Vec2 off = origin - centre;
    const double reach = proxRange + radius;
    return dot(off, off) < reach * reach * sureMargin;
}

// The nearest thing a ray has met so far, and the cosine of its incidence there.
struct NearestHit {
    double distance = noHit, cosine = 1;
    template <class Cosine>
    void meet(double d, Cosine&& cosineThere)
    {
        if (d < distance) distance = d, cosine = cosineThere();
    }
};

// A wall has no thickness for the bodies, but a real one has, and a ray along it meets its end face head-on: a
// face wallEndFace to either side of each end, across the wall.
void meetWall(Vec2 origin, Vec2 dir, const Segment& w, NearestHit& hit)
{
    hit.meet(rayHit(origin, dir, w), [&] { return incidence(dir, w); });
    const Vec2 e = w.b - w.a;
    const Vec2 across = (wallEndFace / length(e)) * Vec2 {-e.y, e.x};
    for (const Vec2 end : {w.a, w.b}) {
        const Segment face {end - across, end + across};
        hit.meet(rayHit(origin, dir, face), [&] { return incidence(dir, face); });
    }
}

void meetCircle(Vec2 origin, Vec2 dir, const Circle& c, NearestHit& hit)
{
    const double d = rayHit(origin, dir, c);
    hit.meet(d, [&] { return incidence(origin, dir, d, c); });
}

} // namespace

// The world as robot `robot`'s sensors see it: the walls and obstacles among `nearby` (all of them when null)
// and the other robots.
class World::SeenBy final : public Surroundings {
public:
    SeenBy(const World& world, int robot, const std::vector<uint32_t>* nearby)
        : world_(world), robot_(robot), nearby_(nearby)
    {}
    void rayDistances(Vec2 origin, const Vec2* dirs, int count, double* out, double* cosines) const override
    {
        // Only what comes within proxRange of the sensor can be met within range: rays are cast at that alone.
        gatherInReach(origin);
        std::array<int, maxWorldRobots> others {};
        int otherCount = 0;
        for (size_t k = 0; k < world_.robots_.size(); ++k)
            if (static_cast<int>(k) != robot_ && withinRange(origin, world_.robots_[k].pose.position, robotRadius))
                others[otherCount++] = static_cast<int>(k);
        for (int ray = 0; ray < count; ++ray) {
            NearestHit hit;
            castAtInReach(origin, dirs[ray], hit);
            for (int o = 0; o < otherCount; ++o)
                meetCircle(origin, dirs[ray], Circle {world_.robots_[others[o]].pose.position, robotRadius}, hit);
            out[ray] = hit.distance;
            cosines[ray] = hit.cosine;
        }
    }
    bool isDark(Vec2 floorPoint) const override { return world_.arena_.isDark(floorPoint); }

private:
    // The walls and obstacles (of nearby_, or all) within proxRange of `origin`, into the world's inReach_.
    void gatherInReach(Vec2 origin) const
    {
        const Arena& arena = world_.arena_;
        const auto walls = static_cast<uint32_t>(arena.walls.size());
        std::vector<uint32_t>& inReach = world_.inReach_;
        inReach.clear();
        auto consider = [&](uint32_t n) {
            if (n < walls) {
                const Vec2 off = origin - closestPoint(arena.walls[n], origin);
                if (dot(off, off) < proxRange * proxRange * sureMargin) inReach.push_back(n);
            } else if (withinRange(origin, arena.pillars[n - walls].centre, arena.pillars[n - walls].radius)) {
                inReach.push_back(n);
            }
        };
        if (nearby_) {
            for (uint32_t n : *nearby_) consider(n);
        } else {
            for (uint32_t n = 0; n < walls + arena.pillars.size(); ++n) consider(n);
        }
    }
    void castAtInReach(Vec2 origin, Vec2 dir, NearestHit& hit) const
    {
        const Arena& arena = world_.arena_;
        const auto walls = static_cast<uint32_t>(arena.walls.size());
        for (uint32_t n : world_.inReach_) {
            if (n < walls)
                meetWall(origin, dir, arena.walls[n], hit);
            else
                meetCircle(origin, dir, arena.pillars[n - walls], hit);
        }
    }

    const World& world_;
    int robot_;
    const std::vector<uint32_t>* nearby_;
};

double World::rayDistance(int robot, Vec2 origin, Vec2 dir) const
{
    double nearest = noHit;
    for (const Segment& wall : arena_.walls) nearest = std::min(nearest, rayHit(origin, dir, wall));
    for (const Circle& pillar : arena_.pillars) nearest = std::min(nearest, rayHit(origin, dir, pillar));
    return std::min(nearest, rayToRobots(robot, origin, dir));
}

double World::rayToRobots(int robot, Vec2 origin, Vec2 dir) const
{
    double nearest = noHit;
    for (size_t k = 0; k < robots_.size(); ++k)
        if (static_cast<int>(k) != robot)
            nearest = std::min(nearest, rayHit(origin, dir, Circle {robots_[k].pose.position, robotRadius}));
    return nearest;
}

double World::sensorDistance(int robot, int sensor) const
{
    const Pose& p = robots_[robot].pose;
    const double a = p.heading + proxSensorAngle(sensor);
    const double d = rayDistance(robot, p.position + robotRadius * direction(a), direction(a));
    return d < proxRange ? d : noHit;
}

Readings World::sense(int robot, uint8_t type)
{
    const Robot& r = robots_[robot];
    // Every ray starts on the body's edge and sees nothing beyond proxRange.
    const double reach = robotRadius + proxRange;
    const bool anyRays = type == station::proximityGroup || type == station::groundGroup;
    if (indexed_ && anyRays)
        grid_.near(r.pose.position - Vec2 {reach, reach}, r.pose.position + Vec2 {reach, reach}, nearby_);
    const SeenBy around(*this, robot, indexed_ ? &nearby_ : nullptr);
    Readings s;
    switch (type) {
    case station::proximityGroup:
        for (int k : station::proximityOrder) s.proximity[k] = proximityReading(r.pose, k, around, noise_);
        break;
    case station::groundGroup:
        s.proximity[4] = proximityReading(r.pose, 4, around, noise_);
        for (int k = 0; k < groundSensors; ++k) s.ground[k] = groundReading(r.pose, k, true, around, noise_);
        s.accX = accelerationX((r.left + r.right) / 2, r.turnRate, noise_);
        s.accY = accelerationY(r.forwardAcceleration, noise_);
        break;
    case station::ambientGroup:
        for (int k : station::proximityOrder) s.ambient[k] = proximityAmbient(r.pose, k, noise_);
        break;
    case station::ambientGroundGroup:
        s.ambient[4] = proximityAmbient(r.pose, 4, noise_);
        for (int k = 0; k < groundSensors; ++k) s.groundAmbient[k] = groundReading(r.pose, k, false, around, noise_);
        s.accZ = accelerationZ(noise_);
        s.battery = batteryMillivolts(time());
        break;
    }
    return s;
}

} // namespace sim
