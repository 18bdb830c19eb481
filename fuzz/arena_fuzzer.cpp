// SPDX-License-Identifier: MIT
// libFuzzer target over the arena parser: every input is either an arena the simulator can run and draw, or
// refused with a message (ArenaError). Anything else (another exception, a crash, a hang) is a finding.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "arena.h"
#include "world.h"

namespace {

[[noreturn]] void finding(const char* what)
{
    std::fprintf(stderr, "arena parser: %s\n", what);
    std::abort();
}

bool finite(sim::Vec2 p)
{
    return std::isfinite(p.x) && std::isfinite(p.y);
}

// What the simulator and the picture rely on in an accepted arena.
void checkAccepted(const sim::Arena& a)
{
    if (!(a.width >= sim::minArenaSide && a.width <= sim::maxArenaSide && a.height >= sim::minArenaSide &&
          a.height <= sim::maxArenaSide))
        finding("accepted a frame out of bounds");
    if (a.starts.empty() || a.starts.size() > static_cast<size_t>(sim::maxWorldRobots))
        finding("accepted a bad start count");
    for (const sim::Pose& s : a.starts) {
        if (!finite(s.position) || !std::isfinite(s.heading)) finding("accepted a start that is not finite");
        if (s.position.x < sim::robotRadius || s.position.x > a.width - sim::robotRadius ||
            s.position.y < sim::robotRadius || s.position.y > a.height - sim::robotRadius)
            finding("accepted a start outside the frame");
        for (const sim::Segment& w : a.walls)
            if (length(s.position - closestPoint(w, s.position)) < sim::robotRadius)
                finding("accepted a start on a wall");
        for (const sim::Circle& p : a.pillars)
            if (length(s.position - p.centre) < sim::robotRadius + p.radius) finding("accepted a start in a pillar");
    }
    for (const sim::Circle& p : a.pillars)
        if (!finite(p.centre) || !(p.radius >= sim::minFeature && p.radius <= std::max(a.width, a.height)))
            finding("accepted a bad pillar");
    for (const auto& block : a.blocks)
        if (block.size() < 3) finding("accepted a block with fewer than three corners");
    for (const sim::Segment& w : a.walls)
        if (!finite(w.a) || !finite(w.b) || length(w.b - w.a) < sim::minFeature * 0.999) finding("accepted a bad wall");
    a.isDark(a.starts.front().position);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const sim::Arena arena = sim::parseArena(text);
        checkAccepted(arena);
        for (int robots = 1; robots <= sim::maxWorldRobots; ++robots) {
            try {
                sim::requireStarts(arena, robots);
            } catch (const sim::ArenaError& e) {
                if (static_cast<size_t>(robots) <= arena.starts.size() || !*e.what()) finding("bad start check");
            }
        }
    } catch (const sim::ArenaError& e) {
        if (!*e.what()) finding("refused without a message");
    }
    // Any other exception escapes and libFuzzer reports it.
    return 0;
}
