// SPDX-License-Identifier: MIT
// libFuzzer target over the whole world build: an arena file is parsed, and an accepted one becomes a world of as
// many robots as it has starts, which is driven a few steps (every robot forward, then turning) and sensed. Memory
// is bounded by what the arena means (the obstacle grid's entries), not by its size in bytes, so that a small file
// of huge overlapping things cannot take gigabytes; a refusal is an ArenaError. Anything else (another exception,
// a crash, a leak, a hang, memory over libFuzzer's limit) is a finding.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "arena.h"
#include "wire.h"
#include "world.h"

namespace {

[[noreturn]] void finding(const char* what)
{
    std::fprintf(stderr, "world build: %s\n", what);
    std::abort();
}

constexpr int steps = 8;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::Arena arena;
    try {
        arena = sim::parseArena(text);
    } catch (const sim::ArenaError& e) {
        if (!*e.what()) finding("refused without a message");
        return 0;
    }
    // More starts than a station's four: two stations, each with half of them (an odd one left out).
    const int starts = static_cast<int>(arena.starts.size());
    const int stations = starts > sim::maxRobots ? 2 : 1;
    sim::World world(arena, starts / stations * stations, size, 0.1, {}, stations);
    std::array<station::RobotCommand, station::blockCount> blocks {};
    for (int k = 0; k < station::blockCount; ++k) blocks[k].address = static_cast<uint16_t>(sim::firstRobotAddress + k);
    for (int n = 0; n < steps; ++n) {
        for (auto& b : blocks) b.leftByte = b.rightByte = 0xFF; // full speed ahead: the collisions' worst case
        if (n >= steps / 2) blocks[0].leftByte = 0x3F;          // robot 0 turns on the spot
        const auto packet = station::commandPacket(blocks);
        for (int s = 0; s < stations; ++s) world.applyCommand(packet.data(), static_cast<int>(packet.size()), s);
        world.step();
        for (int s = 0; s < stations; ++s) world.makeReply(s);
    }
    for (const sim::Robot& r : world.robots()) {
        if (!std::isfinite(r.pose.position.x) || !std::isfinite(r.pose.position.y) || !std::isfinite(r.pose.heading))
            finding("a pose that is not finite");
        if (r.leastClearance < 0) finding("a negative clearance");
    }
    return 0;
}
