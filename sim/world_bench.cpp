// SPDX-License-Identifier: MIT
// The simulated world alone, without the emulator or a program: steps per second (one step, one command applied
// and one reply made per exchange) with four robots in the default arena and in a field of 5,000 pillars, with
// the spatial index and without. Prints tab-separated rows for scripts/bench: name, value, unit.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "wire.h"
#include "world.h"

namespace {

using namespace sim;

// 5,000 pillars of 1 to 3 cm radius at random in 10 x 10 m, none within 15 cm of a start.
Arena pillarField()
{
    Arena a;
    a.name = "field";
    a.width = a.height = 10;
    const Vec2 corners[4] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
    for (int k = 0; k < 4; ++k) a.walls.push_back({corners[k], corners[(k + 1) % 4]});
    a.starts = {{{2, 2}, 0}, {{8, 2}, 2}, {{8, 8}, 4}, {{2, 8}, 1}};
    std::mt19937_64 random(5000);
    std::uniform_real_distribution<double> at(0.1, 9.9), radius(0.01, 0.03);
    while (a.pillars.size() < 5000) {
        const Circle c {{at(random), at(random)}, radius(random)};
        bool clear = true;
        for (const Pose& s : a.starts) clear = clear && length(c.centre - s.position) > 0.15 + c.radius;
        if (clear) a.pillars.push_back(c);
    }
    return a;
}

// An arena of `side` metres with its boundary and nothing else, four robots near the middle.
Arena emptyArena(double side)
{
    Arena a;
    a.name = "empty";
    a.width = a.height = side;
    const Vec2 corners[4] = {{0, 0}, {side, 0}, {side, side}, {0, side}};
    for (int k = 0; k < 4; ++k) a.walls.push_back({corners[k], corners[(k + 1) % 4]});
    const double m = side / 2;
    a.starts = {{{m - 0.3, m - 0.3}, 0}, {{m + 0.3, m - 0.3}, 2}, {{m + 0.3, m + 0.3}, 4}, {{m - 0.3, m + 0.3}, 1}};
    return a;
}

// Steps per second over `steps` exchanges, each robot steered by the crossed rule on its own front readings.
double stepsPerSecond(const Arena& arena, bool indexed, int steps)
{
    World world(arena, maxRobots, 1, 0);
    world.useIndex(indexed);
    std::array<int, maxRobots> left {}, right {};
    left.fill(30);
    right.fill(30);
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < steps; ++n) {
        std::array<station::RobotCommand, station::blockCount> blocks;
        for (int k = 0; k < maxRobots; ++k) {
            blocks[k].rightByte = station::wheelByte(right[k]);
            blocks[k].leftByte = station::wheelByte(left[k]);
            blocks[k].address = station::defaultRobotAddress + k;
        }
        const auto p = station::commandPacket(blocks);
        world.applyCommand(p.data(), 64);
        world.step();
        const auto reply = world.makeReply();
        for (int k = 0; k < maxRobots; ++k) {
            const station::ReplyGroup g = station::decodeGroup(reply.data() + station::groupSize * k);
            if (g.type != station::proximityGroup) continue;
            const int ahead = g.readings[0], frontRight = g.readings[1], frontLeft = g.readings[6];
            right[k] = 30 - std::min((ahead / 2 + frontLeft) / 10, 60);
            left[k] = 30 - std::min((ahead / 2 + frontRight) / 10, 60);
        }
    }
    return steps / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    const Arena standard = builtinArena(builtinArenaNames().front());
    const Arena field = pillarField();
    constexpr int steps = 12000; // two simulated minutes
    constexpr int rounds = 5;
    // Interleaved, round after round, so that a change in the machine's load falls on every kind alike; the
    // ratio is the median of the rounds' ratios.
    const Arena empty = emptyArena(2), kilometre = emptyArena(1000);
    std::vector<double> plain, plainScanned, dense, scanned, ratio, emptyRatio, kilometreRatio;
    for (int round = 0; round < rounds; ++round) {
        plain.push_back(stepsPerSecond(standard, true, steps));
        emptyRatio.push_back(stepsPerSecond(empty, true, steps) / plain.back());
        kilometreRatio.push_back(stepsPerSecond(kilometre, true, steps) / plain.back());
        dense.push_back(stepsPerSecond(field, true, steps));
        plainScanned.push_back(stepsPerSecond(standard, false, steps));
        if (round < 3) scanned.push_back(stepsPerSecond(field, false, steps / 20));
        ratio.push_back(dense.back() / plain.back());
    }
    std::printf("simulator alone, 4 robots: steps per second, default arena\t%.0f\tsteps/s\n", median(plain));
    std::printf("the same, default arena, scanning every wall and obstacle\t%.0f\tsteps/s\n", median(plainScanned));
    std::printf("the same, 5,000 pillars, with the grid\t%.0f\tsteps/s\n", median(dense));
    std::printf("the same, 5,000 pillars, scanning every pillar\t%.0f\tsteps/s\n", median(scanned));
    auto printRatio = [&](const char* what, std::vector<double>& r) {
        std::printf("the same, %s: ratio to the default arena (median of %d rounds; %.2f to %.2f)\t%.2f\tratio\n", what,
                    rounds, *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()), median(r));
    };
    printRatio("an empty arena 2 m square", emptyRatio);
    printRatio("an empty arena 1 km square", kilometreRatio);
    std::printf("the same, 5,000 pillars with the grid: ratio to the default arena (median of %d rounds; %.2f to "
                "%.2f)\t%.2f\tratio\n",
                rounds, *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
                median(ratio));
}
