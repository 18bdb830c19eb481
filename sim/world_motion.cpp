// SPDX-License-Identifier: MIT
// The world's motion phase: wheels that follow their commands, and the bodies moved by them.
#include <numbers>

#include "world.h"

namespace sim {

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
        p.heading = std::remainder(p.heading + motion.turnRate[k] * dt, 2 * std::numbers::pi);
    }
}

} // namespace sim
