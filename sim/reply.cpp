// SPDX-License-Identifier: MIT
#include "reply.h"

#include <cmath>

namespace sim {

// Lays out one reply group by filling a station::ReplyGroup from the readings and handing it to
// the wire's encoder. Proximity and ambient values go out in proximityOrder, not in sensor order,
// and only the accelerations are marked signed. A group of another type carries just its type.
station::Group16 encodeGroup(uint8_t type, const Readings& s)
{
    using station::proximityOrder;
    station::ReplyGroup g;
    g.type = type;
    auto put = [&](int n, double value, bool isSigned = false) {
        // lround takes halves away from zero, so 12.5 becomes 13 and -12.5 becomes -13.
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
