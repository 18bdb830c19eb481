// SPDX-License-Identifier: MIT
#include "world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

#include "input.h"
#include "wire.h"

namespace sim {
namespace {

constexpr double pi = std::numbers::pi;
constexpr double stallSpeed = 0.005;  // m/s: slower than this and
constexpr double stallTurnRate = 0.2; // rad/s: turning slower than this, a robot counts as stalled
constexpr double touching = 1e-4;     // m: closer than this counts as contact
constexpr double wallEndFace = 0.005; // m: half a wall's thickness, as sensed (a lab's board is about 1 cm thick)
constexpr double nothingNear = 1e9;   // m: the clearance of an arena with no wall or obstacle
// A squared distance of `limit` squared times this or more is surely a distance of `limit` or more: hypot and the
// square root of a sum of squares differ by an ulp or two, far inside the margin.
constexpr double sureMargin = 1 + 1e-9;
constexpr double boxMargin = 1e-6;   // m added to a query box against rounding at its edge
constexpr double samePlace = 0.01;   // m: standing this close to where a standstill began adds to it
constexpr double coincident = 1e-12; // m: centres this close have no direction to push apart in
constexpr int settlingPasses = 3;    // collision passes per substep: settle a robot wedged between two things
constexpr uint8_t firstGroupType = station::proximityGroup; // the group type cycles 3, 4, 5, 6
constexpr int groupTypes = 4;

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
        const Arena& arena = world_.arena_;
        const auto walls = static_cast<uint32_t>(arena.walls.size());
        auto within = [&](Vec2 centre, double radius) {
            const Vec2 off = origin - centre;
            const double reach = proxRange + radius;
            return dot(off, off) < reach * reach * sureMargin;
        };
        std::vector<uint32_t>& inReach = world_.inReach_;
        inReach.clear();
        auto consider = [&](uint32_t n) {
            if (n < walls) {
                const Vec2 off = origin - closestPoint(arena.walls[n], origin);
                if (dot(off, off) < proxRange * proxRange * sureMargin) inReach.push_back(n);
            } else if (within(arena.pillars[n - walls].centre, arena.pillars[n - walls].radius)) {
                inReach.push_back(n);
            }
        };
        if (nearby_) {
            for (uint32_t n : *nearby_) consider(n);
        } else {
            for (uint32_t n = 0; n < walls + arena.pillars.size(); ++n) consider(n);
        }
        std::array<int, maxWorldRobots> others {};
        int otherCount = 0;
        for (size_t k = 0; k < world_.robots_.size(); ++k)
            if (static_cast<int>(k) != robot_ && within(world_.robots_[k].pose.position, robotRadius))
                others[otherCount++] = static_cast<int>(k);
        for (int ray = 0; ray < count; ++ray) {
            const Vec2 dir = dirs[ray];
            double nearest = noHit, cosine = 1;
            auto meet = [&](double d, auto&& cosineThere) {
                if (d < nearest) nearest = d, cosine = cosineThere();
            };
            for (uint32_t n : inReach) {
                if (n < walls) {
                    const Segment& w = arena.walls[n];
                    meet(rayHit(origin, dir, w), [&] { return incidence(dir, w); });
                    // A wall has no thickness for the bodies, but a real one has, and a ray along it meets its end
                    // face head-on: a face wallEndFace to either side of each end, across the wall.
                    const Vec2 e = w.b - w.a;
                    const Vec2 across = (wallEndFace / length(e)) * Vec2 {-e.y, e.x};
                    for (const Vec2 end : {w.a, w.b}) {
                        const Segment face {end - across, end + across};
                        meet(rayHit(origin, dir, face), [&] { return incidence(dir, face); });
                    }
                } else {
                    const Circle& p = arena.pillars[n - walls];
                    const double d = rayHit(origin, dir, p);
                    meet(d, [&] { return incidence(origin, dir, d, p); });
                }
            }
            for (int o = 0; o < otherCount; ++o) {
                const Circle body {world_.robots_[others[o]].pose.position, robotRadius};
                const double d = rayHit(origin, dir, body);
                meet(d, [&] { return incidence(origin, dir, d, body); });
            }
            out[ray] = nearest;
            cosines[ray] = cosine;
        }
    }
    bool isDark(Vec2 floorPoint) const override { return world_.arena_.isDark(floorPoint); }

private:
    const World& world_;
    int robot_;
    const std::vector<uint32_t>* nearby_;
};

struct World::Motion {
    std::array<double, maxWorldRobots> speed {}, turnRate {}; // m/s and rad/s this step
    std::array<Vec2, maxWorldRobots> start {};
    std::array<bool, maxWorldRobots> wasTouchingObstacle {}, wasTouchingRobot {};
    double farthest = 0; // m: the longest way a robot goes this step
};

World::World(const Arena& arena, int robots, uint64_t seed, double lossRate, std::vector<uint16_t> addresses,
             int stations)
    : arena_(arena), grid_(arena.walls, arena.pillars), addresses_(std::move(addresses)), stations_(stations),
      noise_(seed), lossRate_(lossRate)
{
    if (stations < 1 || stations > maxStations) throw std::invalid_argument("the arena takes 1 or 2 base stations");
    const int perStation = robots / stations;
    if (robots % stations != 0 || perStation < 1 || perStation > maxRobots)
        throw std::invalid_argument("the arena takes 1 to 4 robots per base station");
    if (addresses_.empty())
        for (int k = 0; k < perStation; ++k) addresses_.push_back(static_cast<uint16_t>(firstRobotAddress + k));
    if (addresses_.size() != static_cast<size_t>(perStation))
        throw std::invalid_argument("give one address per robot: " + std::to_string(addresses_.size()) +
                                    " addresses for " + std::to_string(perStation) + " robots");
    // Every station's robots answer to the same addresses.
    for (int k = perStation; k < robots; ++k) addresses_.push_back(addresses_[static_cast<size_t>(k % perStation)]);
    cellColumns_ = static_cast<uint64_t>(std::ceil(arena.width / coverageCell));
    cellRows_ = static_cast<uint64_t>(std::ceil(arena.height / coverageCell));
    // The wheels' gains from a stream of their own, so that the sensors' noise is the same with and without them.
    constexpr uint64_t biasStream = 0x9E3779B97F4A7C15; // any odd constant: a seed apart from the noise's
    Noise bias(seed ^ biasStream);
    for (int k = 0; k < robots; ++k) {
        Robot r;
        r.station = k / perStation;
        r.leftGain = 1 + wheelBias * (2 * bias.uniform() - 1);
        r.rightGain = 1 + wheelBias * (2 * bias.uniform() - 1);
        r.pose = arena.starts[static_cast<size_t>(k) % arena.starts.size()];
        r.trail.push_back(r.pose.position);
        for (const Region& region : arena.regions) {
            Robot::RegionVisit v;
            v.startedInside = v.inside = region.contains(r.pose.position);
            if (v.inside) v.enteredAt = 0;
            r.regions.push_back(v);
        }
        r.lastCell = cellOf(r.pose.position);
        if (r.lastCell != UINT64_MAX) r.cellsEntered.insert(r.lastCell);
        robots_.push_back(r);
    }
}

uint64_t World::cellOf(Vec2 p) const
{
    // Outside the frame (an arena without a boundary lets a robot leave it): no cell.
    if (!(p.x >= 0 && p.y >= 0 && p.x < arena_.width && p.y < arena_.height)) return UINT64_MAX;
    const auto column = std::min(cellColumns_ - 1, static_cast<uint64_t>(p.x / coverageCell));
    const auto row = std::min(cellRows_ - 1, static_cast<uint64_t>(p.y / coverageCell));
    return row * cellColumns_ + column;
}

void World::findReachable() const
{
    if (reachable_) return;
    const double w = arena_.width, h = arena_.height;
    // A point's test meets the things of the 2 x 2 grid cells around it, about.
    const double testsPerPoint =
        indexed_ ? 1 + 4 * grid_.meanEntries() : 1 + static_cast<double>(arena_.walls.size() + arena_.pillars.size());
    const double points = std::max(1.0, std::min(maxReachPoints, maxReachTests / testsPerPoint));
    const double step = std::max(reachStep, std::sqrt(w * h / points));
    const auto columns = static_cast<size_t>(std::ceil(w / step)), rows = static_cast<size_t>(std::ceil(h / step));
    auto at = [&](size_t c, size_t r) { return Vec2 {(c + 0.5) * step, (r + 0.5) * step}; };
    // 0 not yet looked at, 1 the body does not fit, 2 reachable (and queued).
    std::vector<uint8_t> state(columns * rows, 0);
    std::vector<size_t> queue;
    auto visit = [&](size_t c, size_t r) {
        uint8_t& s = state[r * columns + c];
        if (s != 0) return;
        const Vec2 p = at(c, r);
        const bool fits = p.x >= robotRadius && p.y >= robotRadius && p.x <= w - robotRadius &&
                          p.y <= h - robotRadius && clearanceBelow(p, 0) >= 0;
        s = fits ? 2 : 1;
        if (fits) queue.push_back(r * columns + c);
    };
    reachable_.emplace(cellColumns_ * cellRows_, false);
    for (size_t k = 0; k < robots_.size(); ++k) {
        const Vec2 p = arena_.starts[k % arena_.starts.size()].position;
        if (const uint64_t cell = cellOf(p); cell != UINT64_MAX) (*reachable_)[cell] = true;
        const auto c = std::min(columns - 1, static_cast<size_t>(p.x / step));
        const auto r = std::min(rows - 1, static_cast<size_t>(p.y / step));
        for (size_t dr = r > 0 ? r - 1 : 0; dr <= std::min(rows - 1, r + 1); ++dr)
            for (size_t dc = c > 0 ? c - 1 : 0; dc <= std::min(columns - 1, c + 1); ++dc) visit(dc, dr);
    }
    while (!queue.empty()) {
        const size_t n = queue.back();
        queue.pop_back();
        const size_t c = n % columns, r = n / columns;
        // Every cell whose area the lattice point stands for: the one it lies in, or all of them in a coarse lattice.
        const Vec2 p = at(c, r);
        const double half = step > coverageCell ? step / 2 : 0;
        const uint64_t lo = cellOf({std::max(0.0, p.x - half), std::max(0.0, p.y - half)});
        const uint64_t hi = cellOf({std::min(w - 1e-9, p.x + half), std::min(h - 1e-9, p.y + half)});
        if (lo != UINT64_MAX && hi != UINT64_MAX)
            for (uint64_t y = lo / cellColumns_; y <= hi / cellColumns_; ++y)
                for (uint64_t x = lo % cellColumns_; x <= hi % cellColumns_; ++x)
                    (*reachable_)[y * cellColumns_ + x] = true;
        if (c > 0) visit(c - 1, r);
        if (c + 1 < columns) visit(c + 1, r);
        if (r > 0) visit(c, r - 1);
        if (r + 1 < rows) visit(c, r + 1);
    }
    reachableCount_ = static_cast<size_t>(std::count(reachable_->begin(), reachable_->end(), true));
}

size_t World::reachableCells() const
{
    findReachable();
    return reachableCount_;
}

double World::coverage(int robot) const
{
    findReachable();
    if (reachableCount_ == 0) return 0;
    // A centre may enter a cell the lattice missed (a coarse lattice, a push): the share is then capped at 1.
    return std::min(1.0,
                    static_cast<double>(robots_[robot].cellsEntered.size()) / static_cast<double>(reachableCount_));
}

void World::applyCommand(const uint8_t* packet, int length, int baseStation)
{
    if (length < station::commandTail) return;
    std::array<bool, maxWorldRobots> addressed {};
    for (int block = 0; block < station::blockCount; ++block) {
        const station::RobotCommand c = station::robotCommand(packet, block);
        for (size_t k = 0; k < robots_.size(); ++k) {
            if (robots_[k].station != baseStation || c.address != addresses_[k]) continue;
            robots_[k].commandLeft = c.left;
            robots_[k].commandRight = c.right;
            robots_[k].gotStopCommand = c.left == 0 && c.right == 0;
            addressed[k] = true;
        }
    }
    // The speeds that this packet gave, compared between the robots it reached.
    const Robot* first = nullptr;
    int reached = 0;
    bool differ = false;
    for (size_t k = 0; k < robots_.size(); ++k) {
        if (!addressed[k]) continue;
        const Robot& r = robots_[k];
        if (!first) first = &r;
        differ = differ || r.commandLeft != first->commandLeft || r.commandRight != first->commandRight;
        ++reached;
    }
    if (reached >= 2) {
        ++steering_.compared;
        steering_.differed += differ;
    }
}

std::vector<uint16_t> parseRobotAddresses(const std::string& text)
{
    std::vector<uint16_t> addresses;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        const std::string part = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (addresses.size() == maxRobots)
            throw std::invalid_argument("more than 4 addresses in " + station::safeQuote(text));
        const bool prefixed = part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X');
        const std::string digits = prefixed ? part.substr(2) : part;
        const bool hex = !digits.empty() && digits.size() <= 4 &&
                         digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        if (!hex) throw std::invalid_argument(station::safeQuote(part) + " is not a hex address");
        const auto address = static_cast<uint16_t>(std::stoul(digits, nullptr, 16));
        if (std::find(addresses.begin(), addresses.end(), address) != addresses.end())
            throw std::invalid_argument(station::safeQuote(part) + " is given twice");
        addresses.push_back(address);
        if (comma == std::string::npos) return addresses;
        from = comma + 1;
    }
}

std::string SteeringSeen::describe() const
{
    if (compared == 0) return "no command packet gave speeds to two robots: nothing to compare";
    if (differed == 0) return "every robot got the same speeds in every command packet: they steer as one";
    const double share = 100.0 * static_cast<double>(differed) / static_cast<double>(compared);
    char line[160];
    std::snprintf(line, sizeof line,
                  "robots got different speeds in %.1f %% of the command packets: each steers on its own", share);
    return line;
}

void World::step()
{
    Motion motion = driveWheels();
    // Substeps short enough that no robot can cross a wall between two checks.
    const int substeps = std::max(1, static_cast<int>(std::ceil(motion.farthest / collisionSubstep)));
    const double dt = stepSeconds / substeps;
    for (int s = 0; s < substeps; ++s) {
        move(motion, dt);
        collide(motion, dt);
    }
    ++steps_;
    account(motion);
}

World::Motion World::driveWheels()
{
    // Wheels follow their commands within the acceleration limit, with motor noise.
    const double maxChange = wheelAcceleration * stepSeconds;
    Motion m;
    for (size_t k = 0; k < robots_.size(); ++k) {
        Robot& r = robots_[k];
        auto follow = [&](double current, int command, double gain) {
            const double target = command * speedUnit * gain * (1 + motorNoise * noise_.gaussian());
            return current + std::clamp(target - current, -maxChange, maxChange);
        };
        const double before = (r.left + r.right) / 2;
        r.left = follow(r.left, r.commandLeft, r.leftGain);
        r.right = follow(r.right, r.commandRight, r.rightGain);
        m.speed[k] = (r.left + r.right) / 2;
        m.turnRate[k] = (r.right - r.left) / wheelBase;
        r.forwardAcceleration = (m.speed[k] - before) / stepSeconds;
        r.turnRate = m.turnRate[k];
        m.farthest = std::max(m.farthest, std::abs(m.speed[k]) * stepSeconds);
        m.start[k] = r.pose.position;
        m.wasTouchingObstacle[k] = r.touchingObstacle;
        m.wasTouchingRobot[k] = r.touchingRobot;
        r.touchingObstacle = r.touchingRobot = false;
    }
    return m;
}

void World::move(const Motion& motion, double dt)
{
    // Unicycle integration, the heading taken at the middle of the substep.
    for (size_t k = 0; k < robots_.size(); ++k) {
        Pose& p = robots_[k].pose;
        const double mid = p.heading + motion.turnRate[k] * dt / 2;
        p.position = p.position + (motion.speed[k] * dt) * direction(mid);
        p.heading = std::remainder(p.heading + motion.turnRate[k] * dt, 2 * pi);
    }
}

void World::collide(const Motion& motion, double dt)
{
    for (int pass = 0; pass < settlingPasses; ++pass) {
        // Friction acts on the substep's own motion, once: the later passes only settle.
        for (size_t k = 0; k < robots_.size(); ++k)
            collideWithObstacles(robots_[k],
                                 pass == 0 ? (motion.speed[k] * dt) * direction(robots_[k].pose.heading) : Vec2 {});
        for (size_t a = 0; a < robots_.size(); ++a)
            for (size_t b = a + 1; b < robots_.size(); ++b) {
                Vec2& ca = robots_[a].pose.position;
                Vec2& cb = robots_[b].pose.position;
                const double d = length(cb - ca);
                if (d < 2 * robotRadius + touching) robots_[a].touchingRobot = robots_[b].touchingRobot = true;
                if (d < 2 * robotRadius && d > coincident) {
                    const Vec2 push = ((2 * robotRadius - d) / (2 * d)) * (cb - ca);
                    ca = ca - push;
                    cb = cb + push;
                }
            }
    }
    // Walls and obstacles have the last word: two robots pressed together across a thin wall overlap a little
    // rather than one of them ending inside it.
    for (Robot& r : robots_) collideWithObstacles(r, {});
}

void World::collideWithObstacles(Robot& r, Vec2 moved)
{
    // Walls, then pillars, each in index order, each pushing the body out of it. Anything farther than the body's
    // reach neither touches nor pushes, so the grid's candidates give the same result as a scan of everything,
    // as long as the centre stays near where they were gathered (if a push carries it farther, the scan resumes
    // over everything after the last candidate seen).
    Vec2& c = r.pose.position;
    const auto walls = static_cast<uint32_t>(arena_.walls.size());
    const auto everything = walls + static_cast<uint32_t>(arena_.pillars.size());
    constexpr double wallLimit2 = (robotRadius + touching) * (robotRadius + touching) * sureMargin;
    // Out along the unit `normal` to `to`, `depth` deep; the slide along the surface loses contactFriction times
    // the way into it (at most all of the slide): Coulomb friction on the substep's motion.
    auto push = [&](Vec2 normal, double depth, Vec2 to) {
        c = to;
        const Vec2 along {-normal.y, normal.x};
        const double slide = dot(moved, along);
        const double into = std::min(depth, std::max(0.0, -dot(moved, normal)));
        const double lost = std::min(std::abs(slide), contactFriction * into);
        if (lost > 0) {
            c = c - (slide > 0 ? lost : -lost) * along;
            moved = moved - (slide > 0 ? lost : -lost) * along; // a second contact in the substep slows what is left
        }
    };
    auto meet = [&](uint32_t n) {
        if (n < walls) {
            const Vec2 q = closestPoint(arena_.walls[n], c);
            const Vec2 off = c - q;
            if (dot(off, off) >= wallLimit2) return;
            const double d = length(off);
            if (d < robotRadius + touching) r.touchingObstacle = true;
            if (d < robotRadius && d > coincident) push((1 / d) * off, robotRadius - d, q + (robotRadius / d) * off);
        } else {
            const Circle& pillar = arena_.pillars[n - walls];
            const double reach = robotRadius + pillar.radius;
            const Vec2 off = c - pillar.centre;
            if (dot(off, off) >= (reach + touching) * (reach + touching) * sureMargin) return;
            const double d = length(off);
            if (d < reach + touching) r.touchingObstacle = true;
            if (d < reach && d > coincident) push((1 / d) * off, reach - d, pillar.centre + (reach / d) * off);
        }
    };
    if (!indexed_) {
        for (uint32_t n = 0; n < everything; ++n) meet(n);
        return;
    }
    constexpr double drift = robotRadius; // m the centre may move before the candidates go stale
    constexpr double reach = robotRadius + touching + drift;
    const Vec2 gatheredAt = c;
    grid_.near(c - Vec2 {reach, reach}, c + Vec2 {reach, reach}, nearby_);
    for (uint32_t n : nearby_) {
        meet(n);
        if (std::abs(c.x - gatheredAt.x) > drift || std::abs(c.y - gatheredAt.y) > drift) {
            for (uint32_t rest = n + 1; rest < everything; ++rest) meet(rest);
            return;
        }
    }
}

void World::account(const Motion& motion)
{
    for (size_t k = 0; k < robots_.size(); ++k) {
        Robot& r = robots_[k];
        const double moved = length(r.pose.position - motion.start[k]);
        r.distance += moved;
        if (moved / stepSeconds < stallSpeed && std::abs(motion.turnRate[k]) < stallTurnRate) {
            r.stalledSeconds += stepSeconds;
            // Standing time adds up per place, so that a robot that jitters or creeps in front of something
            // shows one mark there; a place it stood at for a second or less gives way to the next one.
            auto& places = r.standstills;
            if (places.empty() || length(places.back().at - r.pose.position) >= samePlace) {
                if (!places.empty() && places.back().seconds <= longStandstill) places.pop_back();
                places.push_back({r.pose.position, 0});
            }
            places.back().seconds += stepSeconds;
        }
        if (moved / stepSeconds < progressSpeed) {
            auto& stretches = r.notProgressing;
            if (r.currentNotProgressing == 0) {
                if (!stretches.empty() && stretches.back().seconds <= longStandstill) stretches.pop_back();
                stretches.push_back({r.pose.position, 0});
            }
            r.currentNotProgressing += stepSeconds;
            stretches.back().seconds += stepSeconds;
            r.notProgressingSeconds += stepSeconds;
            r.longestNotProgressing = std::max(r.longestNotProgressing, r.currentNotProgressing);
        } else {
            r.currentNotProgressing = 0;
        }
        const double now = static_cast<double>(steps_) * stepSeconds;
        for (size_t n = 0; n < arena_.regions.size(); ++n) {
            Robot::RegionVisit& v = r.regions[n];
            const bool inside = arena_.regions[n].contains(r.pose.position);
            if (inside && !v.inside && v.enteredAt < 0) v.enteredAt = now;
            if (!inside && v.inside && v.leftAt < 0) v.leftAt = now;
            v.inside = inside;
        }
        if (const uint64_t cell = cellOf(r.pose.position); cell != r.lastCell) {
            r.lastCell = cell;
            if (cell != UINT64_MAX) r.cellsEntered.insert(cell);
        }
        r.leastClearance = std::min(r.leastClearance, std::max(0.0, clearanceBelow(r.pose.position, r.leastClearance)));
        // (leastClearance is at most clearanceReach: the search box is bounded by it.)
        if (r.touchingObstacle && !motion.wasTouchingObstacle[k]) {
            ++r.obstacleContacts;
            r.contactPoints.push_back(r.pose.position);
        }
        if (r.touchingRobot && !motion.wasTouchingRobot[k]) {
            ++r.robotContacts;
            r.robotContactPoints.push_back(r.pose.position);
        }
        if (steps_ % trailEvery == 0) r.trail.push_back(r.pose.position);
    }
}

double World::clearance(Vec2 centre) const
{
    double least = nothingNear;
    for (const Segment& wall : arena_.walls) least = std::min(least, length(centre - closestPoint(wall, centre)));
    for (const Circle& pillar : arena_.pillars) least = std::min(least, length(centre - pillar.centre) - pillar.radius);
    return least - robotRadius;
}

double World::clearanceBelow(Vec2 centre, double bound) const
{
    // Anything outside the box centre +- (bound + body) is farther than `bound` from the body's edge, so the
    // nearest thing in the box gives the clearance whenever it is below `bound`.
    const double half = bound + robotRadius + boxMargin;
    const Vec2 lo = centre - Vec2 {half, half}, hi = centre + Vec2 {half, half};
    if (!indexed_ || grid_.covers(lo, hi)) return clearance(centre);
    grid_.near(lo, hi, nearby_);
    const uint32_t walls = grid_.wallCount();
    double least = nothingNear;
    for (uint32_t n : nearby_) {
        if (n < walls) {
            least = std::min(least, length(centre - closestPoint(arena_.walls[n], centre)));
        } else {
            const Circle& pillar = arena_.pillars[n - walls];
            least = std::min(least, length(centre - pillar.centre) - pillar.radius);
        }
    }
    return least - robotRadius;
}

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

station::Packet64 World::makeReply(int baseStation)
{
    station::Packet64 packet {};
    const auto type = static_cast<uint8_t>(firstGroupType + replies_[static_cast<size_t>(baseStation)]++ % groupTypes);
    long group = 0; // the station's robots in order, from its first group
    for (size_t k = 0; k < robots_.size(); ++k) {
        if (robots_[k].station != baseStation) continue;
        const long at = station::groupSize * group++;
        if (lossRate_ > 0 && noise_.uniform() < lossRate_) continue; // lost on the radio: a type 0 group
        const auto g = encodeGroup(type, sense(static_cast<int>(k), type));
        std::copy(g.begin(), g.end(), packet.begin() + at);
    }
    return packet;
}

station::Group16 encodeGroup(uint8_t type, const Readings& s)
{
    using station::proximityOrder;
    station::ReplyGroup g;
    g.type = type;
    auto put = [&](int n, double value, bool isSigned = false) {
        g.readings[static_cast<size_t>(n)] = station::reading(std::lround(value), isSigned);
    };
    switch (type) {
    case station::proximityGroup:
        for (int n = 0; n < station::groupReadings; ++n) put(n, s.proximity[proximityOrder[n]]);
        g.last = s.flags;
        break;
    case station::groundGroup:
        put(0, s.proximity[4]);
        for (int n = 0; n < groundSensors; ++n) put(1 + n, s.ground[n]);
        put(5, s.accX, true);
        put(6, s.accY, true);
        g.last = s.remote;
        break;
    case station::ambientGroup:
        for (int n = 0; n < station::groupReadings; ++n) put(n, s.ambient[proximityOrder[n]]);
        g.last = s.selector;
        break;
    case station::ambientGroundGroup:
        put(0, s.ambient[4]);
        for (int n = 0; n < groundSensors; ++n) put(1 + n, s.groundAmbient[n]);
        put(5, s.accZ, true);
        put(6, s.battery);
        break;
    }
    return station::encodeGroup(g);
}

} // namespace sim
