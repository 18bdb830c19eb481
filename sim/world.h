// SPDX-License-Identifier: MIT
// The simulated robots: differential drive, the sensors of sensors.h, driven by command packets and described by
// reply packets, one fixed time step per exchange.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "addresses.h"
#include "arena.h"
#include "body.h"
#include "grid.h"
#include "reply.h"
#include "sensors.h"
#include "wire.h"

namespace sim {

// Time: lockstep, one step per command packet.
constexpr double stepSeconds = 0.010;      // s of simulated time per exchange
constexpr double collisionSubstep = 0.001; // m: the most a robot moves between two collision checks

constexpr uint16_t firstRobotAddress = station::defaultRobotAddress; // by default robot k listens to this + k
constexpr int maxRobots = station::blockCount;                       // a command packet addresses this many
// A lab with eight robots has two base stations of four, each steered by its own program; the world then holds the
// robots of both, station 0's first.
constexpr int maxStations = 2;
constexpr int maxWorldRobots = maxRobots * maxStations;
constexpr double longStandstill = 1.0; // s: a place stood at longer than this is kept (and marked in the picture)
// Not progressing: a step in which the robot's centre moved slower than this, whether it stood or turned on the spot
// at any rate. A stretch of such steps longer than longStandstill is kept (and marked in the picture).
constexpr double progressSpeed = 0.005; // m/s
// Coverage: the share of the arena's reachable cells of this side that the robot's centre entered. A cell is
// reachable when a robot's centre can be at some point of it: the points of a finer lattice (reachStep; coarser in a
// large arena, so that the lattice has at most maxReachPoints and costs at most maxReachTests) where the body fits
// inside the frame and touches nothing, flood-filled (4 neighbours) from the starts.
// The least clearance is looked for within this much of the body's edge, whatever the clearance is now, so that the
// search costs the same in an open arena: a robot never nearer than this to anything shows this.
constexpr double clearanceReach = 0.25; // m
constexpr double coverageCell = 0.1;    // m
constexpr double reachStep = 0.01;      // m: finer than any gap a robot fits through (5 cm) by far
constexpr double maxReachPoints = 4e6;  // lattice points: 4 MB of marks
// The most distance tests the lattice may cost (about 1 s): where every query meets many things (a crowd of huge
// overlapping obstacles), the lattice is made coarser still.
constexpr double maxReachTests = 2e8;

struct Robot {
    int station = 0; // the base station whose command packets it obeys and whose replies carry it
    Pose pose;
    double left = 0, right = 0;            // wheel speeds, m/s
    double leftGain = 1, rightGain = 1;    // each wheel's lasting gain (see wheelBias)
    int commandLeft = 0, commandRight = 0; // last commanded speeds, in wheel-speed units
    double forwardAcceleration = 0, turnRate = 0;

    double distance = 0; // m travelled
    double stalledSeconds = 0;
    double leastClearance = clearanceReach; // m from the body's edge to the nearest wall or obstacle, up to the reach
    int obstacleContacts = 0, robotContacts = 0;
    bool touchingObstacle = false, touchingRobot = false;
    std::vector<Vec2> trail;              // every trailEvery steps
    std::vector<Vec2> contactPoints;      // where each contact with a wall or obstacle began
    std::vector<Vec2> robotContactPoints; // where the robot was when each contact with another robot began
    struct Standstill {
        Vec2 at;
        double seconds;
    };
    // The places where it stood still, each with the time it stood within 1 cm of it, in all: every one of
    // more than longStandstill, and the latest.
    std::vector<Standstill> standstills;
    bool gotStopCommand = true; // commanded to speed 0 on both wheels: at the start, and by its latest block
    // Each proximity sensor's reading in the latest reply group that carried it, as the group carries it (rounded,
    // clamped to 16 bits; the proximity group carries seven, the ground group sensor 4): what the program has of it.
    // A group lost on the radio is never sensed. 0 until sensed.
    std::array<uint16_t, proxSensors> sensedProximity {};

    double notProgressingSeconds = 0;       // steps in which the centre moved slower than progressSpeed
    double longestNotProgressing = 0;       // s: the longest unbroken stretch of them
    double currentNotProgressing = 0;       // s: the stretch going on now
    std::vector<Standstill> notProgressing; // every stretch longer than longStandstill, where it began
    // Per arena region (in the arena's order): whether the centre began inside, and when it first left and first
    // entered it (s; negative: never).
    struct RegionVisit {
        bool startedInside = false, inside = false;
        double leftAt = -1, enteredAt = -1;
    };
    std::vector<RegionVisit> regions;
    std::unordered_set<uint64_t> cellsEntered; // coverage cells, as row * columns + column
    uint64_t lastCell = UINT64_MAX;            // the cell of the latest step, so that a step in it adds nothing
};

// What the command packets showed of the steering, over a run: whether the robots were given the same speeds.
// Read from the packets alone, never from the program's options.
struct SteeringSeen {
    uint64_t compared = 0; // packets that gave speeds to two robots or more
    uint64_t differed = 0; // of those, packets in which two robots got different speeds
    // One line for a summary: "every robot got the same speeds ..." or "robots got different speeds ...".
    std::string describe() const;
};

class World {
public:
    // `robots` in all, split evenly between `stations` base stations (robots / stations each, at most maxRobots):
    // robot k belongs to station k / (robots / stations). A station's robot j answers to addresses[j]; with no
    // addresses, to firstRobotAddress + j.
    World(const Arena& arena, int robots, uint64_t seed, double lossRate, std::vector<uint16_t> addresses = {},
          int stations = 1);

    // Takes a command packet that base station `baseStation` received: each of its robots obeys the block with its
    // address and keeps its last speeds (at first 0: it stands still) when no block has it.
    void applyCommand(const uint8_t* packet, int length, int baseStation = 0);
    // Advances time by one step: wheels, motion with collisions, the run's figures.
    void step();
    // Senses and encodes base station `baseStation`'s reply to the exchange just stepped: its robot j's group in bytes
    // 16j to 16j + 15; each call moves that station on to its next group type and draws the sensors' noise.
    station::Packet64 makeReply(int baseStation = 0);

    double time() const { return steps_ * stepSeconds; }
    uint64_t steps() const { return steps_; }
    const std::vector<Robot>& robots() const { return robots_; }
    const Arena& arena() const { return arena_; }
    uint16_t address(int robot) const { return addresses_[robot]; }
    int stations() const { return stations_; }
    const SteeringSeen& steering() const { return steering_; }
    // The share (0 to 1) of the arena's reachable coverage cells that robot `robot`'s centre entered; the reachable
    // cells are worked out at the first call.
    double coverage(int robot) const;
    // The number of reachable coverage cells (see coverageCell).
    size_t reachableCells() const;
    // Takes the number of reachable cells as worked out once for a batch (by a world of the same arena and robots),
    // instead of working it out anew: the same for every seed.
    void useReachableCells(size_t count) { reachableCount_ = count; }

    // Distance from robot r's sensor k to the first thing its axis meets (noHit beyond range).
    double sensorDistance(int robot, int sensor) const;
    // Distance along a ray to the first wall, obstacle or robot other than `robot`, or noHit; scans everything.
    double rayDistance(int robot, Vec2 origin, Vec2 dir) const;
    static constexpr int trailEvery = 10;

    // With the index off every query scans every wall and obstacle, as a check on the index: the results are the
    // same either way.
    void useIndex(bool on) { indexed_ = on; }

private:
    // One step's speeds and the state before it.
    struct Motion {
        std::array<double, maxWorldRobots> speed {}, turnRate {}; // m/s and rad/s this step
        std::array<Vec2, maxWorldRobots> start {};
        std::array<bool, maxWorldRobots> wasTouchingObstacle {}, wasTouchingRobot {};
        double farthest = 0; // m: the longest way a robot goes this step
    };
    // Motion (world_motion.cpp): the wheels follow their commands, the bodies move.
    Motion driveWheels();
    void move(const Motion& motion, double dt);
    // Collisions (world_collisions.cpp): out of walls, obstacles and each other. `moved` is the substep's own
    // motion, which friction slows.
    void collide(const Motion& motion, double dt);
    void pushRobotsApart();
    void collideWithObstacles(Robot& robot, Vec2 moved);
    void meetObstacle(Robot& robot, uint32_t n, Vec2& moved) const; // wall n, or pillar n - walls
    // The run's figures (world_figures.cpp).
    void account(const Motion& motion);
    void noteRegions(Robot& robot, double now) const;
    double clearance(Vec2 centre) const;
    double clearanceBelow(Vec2 centre, double bound) const;
    uint64_t cellOf(Vec2 p) const;
    void findReachable() const;
    // Marks the coverage cells a lattice point stands for.
    void markCellsOf(Vec2 latticePoint, double step, std::vector<bool>& reachable) const;
    // Sensing (world_sensing.cpp).
    Readings sense(int robot, uint8_t type);
    double rayToRobots(int robot, Vec2 origin, Vec2 dir) const;
    class SeenBy; // the world as one robot's sensors see it

    Arena arena_;
    ObstacleGrid grid_;
    bool indexed_ = true;
    mutable std::vector<uint32_t> nearby_;  // the grid's answer to the latest query
    mutable std::vector<uint32_t> inReach_; // of those, what is within range of one sensor
    std::vector<Robot> robots_;
    std::vector<uint16_t> addresses_;
    int stations_ = 1;
    SteeringSeen steering_;
    Noise noise_;
    double lossRate_;
    uint64_t steps_ = 0;
    std::array<uint64_t, maxStations> replies_ {}; // per base station
    uint64_t cellColumns_ = 1, cellRows_ = 1;      // coverage cells over the arena's frame
    mutable std::optional<size_t> reachableCount_; // reachable coverage cells, once worked out
};

} // namespace sim
