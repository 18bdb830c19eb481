// SPDX-License-Identifier: MIT
// The simulated robot's sensors: where each one sits, what it reads of its surroundings, and its noise.
//
// Proximity (infrared, active): eight sensors on the body's edge at 45-degree steps, 0 straight ahead, then
// clockwise (1 front-right, 2 right, 3 back-right, 4 back, 5 back-left, 6 left, 7 front-left). Each emitter
// lights a cone; the response to a thing at distance d (m) from the sensor, at an angle a off the sensor's axis, is
//     r(d, a) = 1000 * (1 - d / 0.06)^2 * (1 - (a / 33.5 degrees)^2)   for d < 6 cm, 0 beyond,
// the reading curve along the axis times a lobe that falls to 0.8 at 15 degrees and to 0 at 33.5. The cone is
// sampled by 13 rays 5 degrees apart (0, +-5, ..., +-30 degrees), all from the same point on the edge: at 6 cm
// two neighbouring rays are 5 mm apart, so a post, a wall's end or a corner beside the robot's line falls on
// some ray long before it touches the body. Walls, obstacles and the other robots reflect; the sensor reads the
// largest response of its rays. A surface met at an angle reflects less back along the ray: each ray's response is
// multiplied by cos(i)^k, i the angle between the ray and the surface's normal, k = proxIncidencePower = 0.5. A
// perfectly diffuse (Lambertian) surface would give k = 1 (a ray's slice of the cone lights the same power at any
// angle, and the surface sends cos i of it back towards the sensor); the rough matte surfaces of an arena (board,
// paint, the robots' shells) scatter more of it back the way it came (Oren-Nayar's backscatter), so the return falls
// slower than Lambert's law: k between 1 and a retroreflector's 0. The noise model: the reading is r * (1 + 0.03 g1) + |3 g2|, g1 and g2 standard
// normal: 3 % relative noise and a floor of a few counts with nothing in sight.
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

constexpr double degree = 0.017453292519943295; // rad

// Infrared proximity.
constexpr int proxSensors = 8;
constexpr double proxRange = 0.06;               // m from the body's edge; nothing is seen beyond
constexpr double proxAtContact = 1000;           // reading with an obstacle touching the sensor
constexpr int proxConeRays = 13;                 // rays sampling each sensor's cone, the axis in the middle
constexpr double proxRaySpacing = 5 * degree;    // between neighbouring rays: the outermost are 30 degrees off axis
constexpr double proxLobeEdge = 33.541 * degree; // off-axis angle where the response falls to 0: 0.8 at 15 degrees
constexpr double proxIncidencePower = 0.5;       // k of cos(incidence)^k: a rough matte surface
constexpr double proxNoise = 0.03;               // relative standard deviation of a reading
constexpr double proxFloorNoise = 3;             // readings' standard deviation with nothing in sight
constexpr double ambientLight = 3600;            // ambient infrared reading, brighter facing +y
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
    // Distances along the rays from `origin` in the unit directions dirs[0 .. count - 1] to the first wall,
    // obstacle or other robot, into out[]; any value of proxRange or more (noHit included) means nothing in range.
    // cosines[] gets the cosine of each ray's angle of incidence on what it met (see geometry.h's incidence).
    virtual void rayDistances(Vec2 origin, const Vec2* dirs, int count, double* out, double* cosines) const = 0;
    virtual bool isDark(Vec2 floorPoint) const = 0;

protected:
    ~Surroundings() = default;
};

// Sensor k's direction relative to the heading: clockwise, in 45-degree steps.
double proxSensorAngle(int k);

// Noise-free response to a thing on the sensor's axis at `distance` from the sensor: proxAtContact at contact,
// falling with the square of the remaining range, 0 from proxRange on.
double proximityResponse(double distance);
// The cone's lobe: the share of the axis response seen `offAxis` radians off the axis (1 on it, 0 from
// proxLobeEdge on).
double proximityLobe(double offAxis);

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
