// SPDX-License-Identifier: MIT
#include "sensors.h"

#include <cmath>
#include <numbers>

namespace sim {
namespace {

// Turns a robot's pose, motion and elapsed time into the numbers its sensors report. Proximity and
// ground readings first query Surroundings for what lies near the robot. Except for the battery,
// readings add Gaussian noise from the caller's Noise, so the order and number of draws decide the
// later values of a seed. Results are unrounded doubles, not clamped to a range.
constexpr double pi = std::numbers::pi;
constexpr double oneG = 1000; // mg

} // namespace

double Noise::uniform()
{
    return static_cast<double>(random_() >> 11) * 0x1.0p-53; // 53 random bits: [0, 1)
}

double Noise::gaussian()
{
    // Box-Muller on our own uniform numbers.
    const double u = 1 - uniform(), v = uniform();
    // u lies in (0, 1], so the logarithm never sees 0. Each call uses exactly two uniform numbers
    // and keeps nothing for the next.
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * pi * v);
}

double proxSensorAngle(int k)
{
    // Angles grow counter-clockwise, hence the minus: k = 2 gives -pi/2, the robot's right.
    return -k * pi / 4;
}

double proximityResponse(double distance)
{
    if (distance >= proxRange) return 0;
    // A negative distance counts as contact. At 0.03 m, half the range remains and the response is
    // 250.
    const double remaining = 1 - std::max(distance, 0.0) / proxRange;
    return proxAtContact * remaining * remaining;
}

double proximityLobe(double offAxis)
{
    const double x = offAxis / proxLobeEdge;
    return x * x < 1 ? 1 - x * x : 0;
}

double proximityReading(const Pose& pose, int k, const Surroundings& around, Noise& noise)
{
    const double axis = pose.heading + proxSensorAngle(k);
    const Vec2 sensor = pose.position + robotRadius * direction(axis);
    constexpr int side = proxConeRays / 2; // rays on either side of the axis
    Vec2 dirs[proxConeRays];
    double distances[proxConeRays], cosines[proxConeRays];
    for (int ray = -side; ray <= side; ++ray) dirs[ray + side] = direction(axis + ray * proxRaySpacing);
    around.rayDistances(sensor, dirs, proxConeRays, distances, cosines);
    double response = 0;
    for (int ray = -side; ray <= side; ++ray)
        response = std::max(response, proximityResponse(distances[ray + side]) * proximityLobe(ray * proxRaySpacing) *
                                          std::pow(cosines[ray + side], proxIncidencePower));
    // Both draws are separate statements because the evaluation order inside one expression is
    // unspecified and could swap them between compilers.
    const double relative = noise.gaussian();
    const double floor = noise.gaussian();
    return response * (1 + proxNoise * relative) + std::abs(proxFloorNoise * floor);
}

double proximityAmbient(const Pose& pose, int k, Noise& noise)
{
    return ambientLight + ambientSwing * std::sin(pose.heading + proxSensorAngle(k)) + ambientNoise * noise.gaussian();
}

double groundReading(const Pose& pose, int k, bool lit, const Surroundings& around, Noise& noise)
{
    // Sensor 0 lies at -1.5 * 0.008 = -0.012 m, to the left, and sensor 3 at +0.012 m.
    const double lateral = (k - (groundSensors - 1) / 2.0) * groundSpacing; // m to the right of the centre line
    const Vec2 at = pose.position + groundAhead * direction(pose.heading) + lateral * direction(pose.heading - pi / 2);
    const double reflected = around.isDark(at) ? groundDark : groundLight;
    return (lit ? reflected : groundAmbient) + groundNoise * noise.gaussian();
}

double accelerationX(double speed, double turnRate, Noise& noise)
{
    return speed * turnRate / gravity * oneG + accelerometerNoise * noise.gaussian();
}

double accelerationY(double forwardAcceleration, Noise& noise)
{
    return forwardAcceleration / gravity * oneG + accelerometerNoise * noise.gaussian();
}

double accelerationZ(Noise& noise)
{
    return oneG + accelerometerNoise * noise.gaussian();
}

double batteryMillivolts(double seconds)
{
    return batteryStart - batteryDrain * seconds;
}

} // namespace sim
