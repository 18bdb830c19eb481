// SPDX-License-Identifier: MIT
// A base station in the test's own process, behind the link's Transport (link.h): the replies scripted, every
// command packet kept, the sends' result chosen, and a stop asked for after so many packets. The loop, the exchange
// and the stop run on it as they run on libusb's link.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "packet.h"

namespace fakestation {

using Packet = std::array<uint8_t, packetLength>;

struct Script {
    std::vector<Packet> replies;        // the reply to packet k (the last one again after them; none: a reply of zeros)
    int32_t sendStatus = 0;             // what every command transfer returns (0: it went out whole)
    uint64_t stopAfter = 0;             // a stop is asked for once this many packets went out (0: never)
    int32_t replyLength = packetLength; // bytes every reply moves (the rest of the buffer is left as it was)
};

// Puts the fake station in the link's place with `script`; what it was sent is forgotten.
void use(Script script);
// The command packets sent so far (each attempt of the stop packet too).
const std::vector<Packet>& sent();

// A reply of four groups, group k of type `types[k]` (its readings left zero).
Packet reply(std::array<uint8_t, robotCount> types);

} // namespace fakestation
