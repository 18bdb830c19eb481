// SPDX-License-Identifier: MIT
// The world: its robots, the command packets that steer them, a step's phases in order, and the replies. The phases
// are units of their own: motion (world_motion.cpp), collisions (world_collisions.cpp), the run's figures
// (world_figures.cpp) and sensing (world_sensing.cpp).
#include "world.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "wire.h"

namespace sim {
namespace {

constexpr uint8_t firstGroupType = station::proximityGroup; // the group type cycles 3, 4, 5, 6
constexpr int groupTypes = 4;
constexpr int groundGroupSensor = 4; // the proximity sensor that travels in the ground group, not with the seven

// The proximity readings a group of `type` carries, kept as the group carries them.
void noteSensed(Robot& r, uint8_t type, const Readings& readings)
{
    auto keep = [&](int k) { r.sensedProximity[k] = station::reading(std::lround(readings.proximity[k])); };
    if (type == station::proximityGroup)
        for (const int k : station::proximityOrder) keep(k);
    if (type == station::groundGroup) keep(groundGroupSensor);
}

} // namespace

World::World(const Arena& arena, int robots, uint64_t seed, double lossRate, std::vector<uint16_t> addresses,
             int stations)
    : arena_(arena), grid_(arena.walls, arena.pillars), addresses_(std::move(addresses)), stations_(stations),
      noise_(seed), lossRate_(lossRate)
{
    if (stations < 1 || stations > maxStations) throw std::invalid_argument("the arena takes 1 or 2 base stations");
    const int perStation = robots / stations;
    if (robots % stations != 0 || perStation < 1 || perStation > maxRobots)
        throw std::invalid_argument(stations == 1 ? "the arena takes 1 to 4 robots"
                                                  : "the arena takes 1 to 4 robots per base station");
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

station::Packet64 World::makeReply(int baseStation)
{
    station::Packet64 packet {};
    const auto type = static_cast<uint8_t>(firstGroupType + replies_[static_cast<size_t>(baseStation)]++ % groupTypes);
    long group = 0; // the station's robots in order, from its first group
    for (size_t k = 0; k < robots_.size(); ++k) {
        if (robots_[k].station != baseStation) continue;
        const long at = station::groupSize * group++;
        if (lossRate_ > 0 && noise_.uniform() < lossRate_) continue; // lost on the radio: a type 0 group
        const Readings readings = sense(static_cast<int>(k), type);
        noteSensed(robots_[k], type, readings);
        const auto g = encodeGroup(type, readings);
        std::copy(g.begin(), g.end(), packet.begin() + at);
    }
    return packet;
}

} // namespace sim
