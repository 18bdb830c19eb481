// The simulated robots: differential drive, infrared proximity by ray casts, ground sensors, accelerometer,
// battery; driven by command packets and described by reply packets, one fixed time step per exchange.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "arena.h"

namespace sim {

// Robot body and drive.
constexpr double robotRadius = 0.025;       // m: 5 cm across
constexpr double wheelBase = 0.045;         // m between the wheels
constexpr double speedUnit = 0.004;         // m/s per wheel-speed unit: cruise (30) is 12 cm/s
constexpr double wheelAcceleration = 1.0;   // m/s^2, the most a wheel's speed changes
constexpr double motorNoise = 0.02;         // standard deviation of a wheel's relative speed error

// Time: lockstep, one step per command packet.
constexpr double stepSeconds = 0.010;       // s of simulated time per exchange
constexpr double collisionSubstep = 0.001;  // m: the most a robot moves between two collision checks

// Infrared proximity: eight sensors at 45-degree steps, 0 straight ahead, then clockwise.
constexpr int proxSensors = 8;
constexpr double proxRange = 0.06;          // m from the body's edge; nothing is seen beyond
constexpr double proxAtContact = 1000;      // reading with an obstacle touching the sensor
constexpr double proxConeHalfAngle = 0.26;  // rad (15 degrees): the two side rays of each sensor
constexpr double proxSideRayWeight = 0.8;   // a side ray's share of the reading
constexpr double proxNoise = 0.03;          // relative standard deviation of a reading
constexpr double proxFloorNoise = 3;        // readings' standard deviation with nothing in sight
constexpr double ambientLight = 3600;       // ambient infrared reading, brighter facing +y
constexpr double ambientSwing = 300;

// Ground sensors: four under the front edge, reading the floor's reflectance.
constexpr int groundSensors = 4;
constexpr double groundLight = 900, groundDark = 120, groundAmbient = 400, groundNoise = 8;

// Accelerometer in milli-g, robot frame: x to the left, y forward, z up.
constexpr double gravity = 9.81;            // m/s^2
constexpr double accelerometerNoise = 15;   // mg

// Battery in millivolts.
constexpr double batteryStart = 4150, batteryDrain = 0.5; // mV, mV per simulated second

// Fixed bytes of the reply groups.
constexpr uint8_t selectorPosition = 5, remoteCode = 0, flagBits = 0;

constexpr uint16_t firstRobotAddress = 0x0C80; // robot k listens to address 0x0C80 + k
constexpr int maxRobots = 4;

// Noise-free proximity reading of an obstacle at `distance` from the sensor: proxAtContact at contact,
// falling with the square of the remaining range, 0 from proxRange on.
double proximityResponse(double distance);

struct Robot {
    Pose pose;
    double left = 0, right = 0;             // wheel speeds, m/s
    int commandLeft = 0, commandRight = 0;  // last commanded speeds, in wheel-speed units
    double forwardAcceleration = 0, turnRate = 0;

    double distance = 0;                    // m travelled
    double stalledSeconds = 0;
    double leastClearance = 1e9;            // m from the body's edge to the nearest wall or obstacle
    int obstacleContacts = 0, robotContacts = 0;
    bool touchingObstacle = false, touchingRobot = false;
    std::vector<Vec2> trail;                // every trailEvery steps
    std::vector<Vec2> contactPoints;        // where each contact with a wall or obstacle began
    bool gotStopCommand = false;            // the last command was speed 0 on both wheels
};

class World {
public:
    World(const Arena& arena, int robots, uint64_t seed, double lossRate);

    // Applies the command packet: robot k obeys the block addressed to 0x0C80 + k.
    void command(const uint8_t* packet, int length);
    void step();
    // The reply to the exchange just stepped: robot k's group in bytes 16k to 16k + 15.
    std::array<uint8_t, 64> reply();

    double time() const { return steps_ * stepSeconds; }
    uint64_t steps() const { return steps_; }
    const std::vector<Robot>& robots() const { return robots_; }
    const Arena& arena() const { return arena_; }

    // Distance from robot r's sensor k to the first thing its central ray meets (noHit beyond range).
    double sensorDistance(int robot, int sensor) const;
    static constexpr int trailEvery = 10;

private:
    double rayDistance(int robot, Vec2 origin, Vec2 dir) const;
    double clearance(Vec2 centre) const;
    void resolveCollisions();
    std::array<uint8_t, 16> group(int robot, uint8_t type);
    double gaussian();
    double uniform();

    Arena arena_;
    std::vector<Robot> robots_;
    std::mt19937_64 random_;
    double lossRate_;
    uint64_t steps_ = 0;
    uint64_t replies_ = 0;
};

} // namespace sim
