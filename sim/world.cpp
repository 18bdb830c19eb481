#include "world.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

#include "wire.h"

namespace sim {
namespace {

constexpr double pi = std::numbers::pi;
constexpr double stallSpeed = 0.005;    // m/s: slower than this and
constexpr double stallTurnRate = 0.2;   // rad/s: turning slower than this, a robot counts as stalled
constexpr double touching = 1e-4;       // m: closer than this counts as contact
constexpr uint8_t firstGroupType = 3;   // the group type cycles 3, 4, 5, 6
constexpr int groupTypes = 4;
constexpr int groupSize = 16;
constexpr int allButTheBack[7] = {0, 1, 2, 3, 5, 6, 7}; // the sensors of groups 3 and 5; sensor 4 comes in 4 and 6

// Sensor k's direction relative to the heading: clockwise, in 45-degree steps.
double sensorAngle(int k)
{
    return -k * pi / 4;
}

void put16(uint8_t* at, double value, bool isSigned)
{
    long v = std::lround(value);
    v = isSigned ? std::clamp(v, -32768L, 32767L) : std::clamp(v, 0L, 65535L);
    const auto u = static_cast<uint16_t>(v);
    at[0] = u & 0xFF;
    at[1] = u >> 8;
}

} // namespace

double proximityResponse(double distance)
{
    if (distance >= proxRange) return 0;
    const double remaining = 1 - std::max(distance, 0.0) / proxRange;
    return proxAtContact * remaining * remaining;
}

World::World(const Arena& arena, int robots, uint64_t seed, double lossRate)
    : arena_(arena), random_(seed), lossRate_(lossRate)
{
    if (robots < 1 || robots > maxRobots) throw std::invalid_argument("the arena takes 1 to 4 robots");
    for (int k = 0; k < robots; ++k) {
        Robot r;
        r.pose = arena.starts[static_cast<size_t>(k) % arena.starts.size()];
        r.trail.push_back(r.pose.position);
        robots_.push_back(r);
    }
}

double World::uniform()
{
    return static_cast<double>(random_() >> 11) * 0x1.0p-53; // [0, 1), the same on every platform
}

double World::gaussian()
{
    // Box-Muller on our own uniform numbers: std::normal_distribution differs between standard libraries.
    const double u = 1 - uniform(), v = uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * pi * v);
}

void World::command(const uint8_t* packet, int length)
{
    if (length < station::firstBlock + station::blockCount * station::blockSize) return;
    for (int block = 0; block < station::blockCount; ++block) {
        const station::RobotCommand c = station::robotCommand(packet, block);
        const int k = c.address - firstRobotAddress;
        if (k < 0 || k >= static_cast<int>(robots_.size())) continue;
        robots_[k].commandLeft = c.left;
        robots_[k].commandRight = c.right;
        robots_[k].gotStopCommand = c.left == 0 && c.right == 0;
    }
}

void World::step()
{
    // Wheels follow their commands within the acceleration limit, with motor noise.
    const double maxChange = wheelAcceleration * stepSeconds;
    double farthest = 0;
    std::array<double, maxRobots> v{}, w{}; // speed (m/s) and turn rate (rad/s) this step
    for (size_t k = 0; k < robots_.size(); ++k) {
        Robot& r = robots_[k];
        auto follow = [&](double current, int command) {
            const double target = command * speedUnit * (1 + motorNoise * gaussian());
            return current + std::clamp(target - current, -maxChange, maxChange);
        };
        const double before = (r.left + r.right) / 2;
        r.left = follow(r.left, r.commandLeft);
        r.right = follow(r.right, r.commandRight);
        v[k] = (r.left + r.right) / 2;
        w[k] = (r.right - r.left) / wheelBase;
        r.forwardAcceleration = (v[k] - before) / stepSeconds;
        r.turnRate = w[k];
        farthest = std::max(farthest, std::abs(v[k]) * stepSeconds);
    }
    // Unicycle integration in substeps short enough that no robot can cross a wall between two checks.
    const int substeps = std::max(1, static_cast<int>(std::ceil(farthest / collisionSubstep)));
    const double dt = stepSeconds / substeps;
    std::array<Vec2, maxRobots> start{};
    for (size_t k = 0; k < robots_.size(); ++k) start[k] = robots_[k].pose.position;
    bool wasTouchingObstacle[maxRobots], wasTouchingRobot[maxRobots];
    for (size_t k = 0; k < robots_.size(); ++k) {
        wasTouchingObstacle[k] = robots_[k].touchingObstacle;
        wasTouchingRobot[k] = robots_[k].touchingRobot;
        robots_[k].touchingObstacle = robots_[k].touchingRobot = false;
    }
    for (int s = 0; s < substeps; ++s) {
        for (size_t k = 0; k < robots_.size(); ++k) {
            Pose& p = robots_[k].pose;
            const double mid = p.heading + w[k] * dt / 2;
            p.position = p.position + (v[k] * dt) * direction(mid);
            p.heading = std::remainder(p.heading + w[k] * dt, 2 * pi);
        }
        resolveCollisions();
    }
    ++steps_;
    for (size_t k = 0; k < robots_.size(); ++k) {
        Robot& r = robots_[k];
        const double moved = length(r.pose.position - start[k]);
        r.distance += moved;
        if (moved / stepSeconds < stallSpeed && std::abs(w[k]) < stallTurnRate) r.stalledSeconds += stepSeconds;
        r.leastClearance = std::min(r.leastClearance, std::max(0.0, clearance(r.pose.position)));
        if (r.touchingObstacle && !wasTouchingObstacle[k]) {
            ++r.obstacleContacts;
            r.contactPoints.push_back(r.pose.position);
        }
        if (r.touchingRobot && !wasTouchingRobot[k]) ++r.robotContacts;
        if (steps_ % trailEvery == 0) r.trail.push_back(r.pose.position);
    }
}

void World::resolveCollisions()
{
    // A few passes settle a robot wedged between two walls or robots.
    for (int pass = 0; pass < 3; ++pass) {
        for (Robot& r : robots_) {
            Vec2& c = r.pose.position;
            for (const Segment& wall : arena_.walls) {
                const Vec2 q = closestPoint(wall, c);
                const double d = length(c - q);
                if (d < robotRadius + touching) r.touchingObstacle = true;
                if (d < robotRadius && d > 1e-12) c = q + (robotRadius / d) * (c - q);
            }
            for (const Circle& pillar : arena_.pillars) {
                const double reach = robotRadius + pillar.radius;
                const double d = length(c - pillar.centre);
                if (d < reach + touching) r.touchingObstacle = true;
                if (d < reach && d > 1e-12) c = pillar.centre + (reach / d) * (c - pillar.centre);
            }
        }
        for (size_t a = 0; a < robots_.size(); ++a)
            for (size_t b = a + 1; b < robots_.size(); ++b) {
                Vec2& ca = robots_[a].pose.position;
                Vec2& cb = robots_[b].pose.position;
                const double d = length(cb - ca);
                if (d < 2 * robotRadius + touching) robots_[a].touchingRobot = robots_[b].touchingRobot = true;
                if (d < 2 * robotRadius && d > 1e-12) {
                    const Vec2 push = ((2 * robotRadius - d) / (2 * d)) * (cb - ca);
                    ca = ca - push;
                    cb = cb + push;
                }
            }
    }
}

double World::clearance(Vec2 centre) const
{
    double least = 1e9;
    for (const Segment& wall : arena_.walls) least = std::min(least, length(centre - closestPoint(wall, centre)));
    for (const Circle& pillar : arena_.pillars) least = std::min(least, length(centre - pillar.centre) - pillar.radius);
    return least - robotRadius;
}

double World::rayDistance(int robot, Vec2 origin, Vec2 dir) const
{
    double nearest = noHit;
    for (const Segment& wall : arena_.walls) nearest = std::min(nearest, rayHit(origin, dir, wall));
    for (const Circle& pillar : arena_.pillars) nearest = std::min(nearest, rayHit(origin, dir, pillar));
    for (size_t k = 0; k < robots_.size(); ++k)
        if (static_cast<int>(k) != robot) nearest = std::min(nearest, rayHit(origin, dir, Circle{robots_[k].pose.position, robotRadius}));
    return nearest;
}

double World::sensorDistance(int robot, int sensor) const
{
    const Pose& p = robots_[robot].pose;
    const double a = p.heading + sensorAngle(sensor);
    const double d = rayDistance(robot, p.position + robotRadius * direction(a), direction(a));
    return d < proxRange ? d : noHit;
}

std::array<uint8_t, 16> World::group(int robot, uint8_t type)
{
    std::array<uint8_t, 16> g{};
    g[0] = type;
    const Robot& r = robots_[robot];
    const Pose& p = r.pose;
    auto prox = [&](int k) {
        double reading = 0;
        for (int ray = -1; ray <= 1; ++ray) {
            const double a = p.heading + sensorAngle(k) + ray * proxConeHalfAngle;
            const Vec2 dir = direction(a);
            const double d = rayDistance(robot, p.position + robotRadius * direction(p.heading + sensorAngle(k)), dir);
            reading = std::max(reading, proximityResponse(d) * (ray == 0 ? 1 : proxSideRayWeight));
        }
        return reading * (1 + proxNoise * gaussian()) + std::abs(proxFloorNoise * gaussian());
    };
    auto ambient = [&](int k) {
        return ambientLight + ambientSwing * std::sin(p.heading + sensorAngle(k)) + 20 * gaussian();
    };
    auto ground = [&](int k, bool lit) {
        const double lateral = (k - 1.5) * 0.008; // m: 8 mm apart across the front
        const Vec2 at = p.position + 0.018 * direction(p.heading) + lateral * direction(p.heading - pi / 2);
        const double reflected = arena_.isDark(at) ? groundDark : groundLight;
        return (lit ? reflected : groundAmbient) + groundNoise * gaussian();
    };
    const double forward = r.forwardAcceleration / gravity * 1000;
    const double lateral = (r.left + r.right) / 2 * r.turnRate / gravity * 1000;
    // Groups: offsets 1 to 14 hold seven 16-bit little-endian readings, offset 15 one byte.
    switch (type) {
    case 3:
        for (int n = 0; n < 7; ++n) put16(&g[1 + 2 * n], prox(allButTheBack[n]), false);
        g[15] = flagBits;
        break;
    case 4:
        put16(&g[1], prox(4), false);
        for (int n = 0; n < groundSensors; ++n) put16(&g[3 + 2 * n], ground(n, true), false);
        put16(&g[11], lateral + accelerometerNoise * gaussian(), true);
        put16(&g[13], forward + accelerometerNoise * gaussian(), true);
        g[15] = remoteCode;
        break;
    case 5:
        for (int n = 0; n < 7; ++n) put16(&g[1 + 2 * n], ambient(allButTheBack[n]), false);
        g[15] = selectorPosition;
        break;
    case 6:
        put16(&g[1], ambient(4), false);
        for (int n = 0; n < groundSensors; ++n) put16(&g[3 + 2 * n], ground(n, false), false);
        put16(&g[11], 1000 + accelerometerNoise * gaussian(), true);
        put16(&g[13], batteryStart - batteryDrain * time(), false);
        break;
    }
    return g;
}

std::array<uint8_t, 64> World::reply()
{
    std::array<uint8_t, 64> packet{};
    const auto type = static_cast<uint8_t>(firstGroupType + replies_++ % groupTypes);
    for (size_t k = 0; k < robots_.size(); ++k) {
        if (lossRate_ > 0 && uniform() < lossRate_) continue; // lost on the radio: a type 0 group
        const auto g = group(static_cast<int>(k), type);
        std::copy(g.begin(), g.end(), packet.begin() + groupSize * static_cast<long>(k));
    }
    return packet;
}

} // namespace sim
