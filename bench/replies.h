// SPDX-License-Identifier: MIT
// Replies the benchmarks answer with, shared so that every client is measured on the same traffic.
#pragma once

#include <array>
#include <cstdint>

#include "station.h"
#include "wire.h"

namespace bench {

// Proximity replies whose front readings change from packet to packet, so that every speed update is new.
inline station::Answer changingFrontReply(uint64_t sequence)
{
    const uint64_t h = sequence * 0x9E3779B97F4A7C15ull;
    const auto ahead = static_cast<uint16_t>((h >> 20) % 1200), right = static_cast<uint16_t>((h >> 36) % 700),
               left = static_cast<uint16_t>((h >> 48) % 700);
    const station::Packet64 packet = station::replyPacket(std::array {station::frontProximity(ahead, right, left)});
    return station::Answer::withReply(station::Bytes(packet.begin(), packet.end()));
}

} // namespace bench
