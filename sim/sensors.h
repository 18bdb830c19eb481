// The simulated robot's sensors: where each one sits, what it reads of its surroundings, and its noise.
//
// Proximity (infrared, active): eight sensors on the body's edge at 45-degree steps, 0 straight ahead, then
// clockwise (1 front-right, 2 right, 3 back-right, 4 back, 5 back-left, 6 left, 7 front-left). A sensor looks
// along three rays: its axis and two side rays at +-15 degrees, all from the same point on the edge. Walls,
// obstacles and the other robots reflect. The response to the nearest thing on a ray at distance d (m) from the
// sensor is
//     r(d) = 1000 * (1 - d / 0.06)^2  for d < 6 cm, 0 beyond,
// the axis counting fully and a side ray by 0.8; the sensor reads the largest of the three. The noise model: the
// reading is r * (1 + 0.03 g1) + |3 g2|, g1 and g2 standard normal: 3 % relative noise and a floor of a few
// counts with nothing in sight.
//
// Ambient (the same sensors, emitter off): about 3600, swinging by 300 with the sensor's direction (brightest
// facing +y), noise 20 counts.
//
// Ground: four sensors 1.8 cm ahead of the centre, 8 mm apart across the front, reading the floor's reflectance:
// 900 on the floor, 120 on a dark mark, 400 ambient, noise 8 counts.
//
// Accelerometer, in milli-g in the robot's frame: x lateral (centripetal, to the left), y forward, z up (gravity,
// 1000), noise 15 mg. Battery: 4150 mV at the start, falling 0.5 mV per simulated second.
#pragma once

#include <cstdint>
#include <random>

#include "arena.h"
#include "body.h"

namespace sim {

// Seeded noise with the same numbers on every platform (std:: distributions differ between standard libraries).
class Noise {
public:
    explicit Noise(uint64_t seed) : random_(seed) {}
    double uniform();  // [0, 1)
    double gaussian(); // standard normal
private:
    std::mt19937_64 random_;
};

// Infrared proximity.
constexpr int proxSensors = 8;
constexpr double proxRange = 0.06;         // m from the body's edge; nothing is seen beyond
constexpr double proxAtContact = 1000;     // reading with an obstacle touching the sensor
constexpr double proxConeHalfAngle = 0.26; // rad (15 degrees): the two side rays of each sensor
constexpr double proxSideRayWeight = 0.8;  // a side ray's share of the reading
constexpr double proxNoise = 0.03;         // relative standard deviation of a reading
constexpr double proxFloorNoise = 3;       // readings' standard deviation with nothing in sight
constexpr double ambientLight = 3600;      // ambient infrared reading, brighter facing +y
constexpr double ambientSwing = 300;
constexpr double ambientNoise = 20;

// Ground sensors: four under the front edge, reading the floor's reflectance.
constexpr int groundSensors = 4;
constexpr double groundAhead = 0.018;   // m from the centre along the heading
constexpr double groundSpacing = 0.008; // m between neighbours, across the heading
constexpr double groundLight = 900, groundDark = 120, groundAmbient = 400, groundNoise = 8;

// Accelerometer in milli-g, robot frame: x to the left, y forward, z up.
constexpr double gravity = 9.81;          // m/s^2
constexpr double accelerometerNoise = 15; // mg

// Battery in millivolts.
constexpr double batteryStart = 4150, batteryDrain = 0.5; // mV, mV per simulated second

// Fixed bytes of the reply groups.
constexpr uint8_t selectorPosition = 5, remoteCode = 0, flagBits = 0;

// What a proximity or ground sensor can ask of the world around its robot.
class Surroundings {
public:
    // Distance along the ray from `origin` in unit direction `dir` to the first wall, obstacle or other robot;
    // any value of proxRange or more (noHit included) means nothing in range.
    virtual double rayDistance(Vec2 origin, Vec2 dir) const = 0;
    virtual bool isDark(Vec2 floorPoint) const = 0;

protected:
    ~Surroundings() = default;
};

// Sensor k's direction relative to the heading: clockwise, in 45-degree steps.
double proxSensorAngle(int k);

// Noise-free response to the nearest thing on a ray at `distance` from the sensor: proxAtContact at contact,
// falling with the square of the remaining range, 0 from proxRange on.
double proximityResponse(double distance);

// One reading of proximity sensor k of a robot at `pose`, with noise.
double proximityReading(const Pose& pose, int k, const Surroundings& around, Noise& noise);
double proximityAmbient(const Pose& pose, int k, Noise& noise);
// Ground sensor k (0 the leftmost): the floor's reflectance with the emitter on (lit), else the ambient reading.
double groundReading(const Pose& pose, int k, bool lit, const Surroundings& around, Noise& noise);
// milli-g along the robot's x (lateral) and y (forward) axes and z (up).
double accelerationX(double speed, double turnRate, Noise& noise);
double accelerationY(double forwardAcceleration, Noise& noise);
double accelerationZ(Noise& noise);
double batteryMillivolts(double seconds);

} // namespace sim
