// SPDX-License-Identifier: MIT
// --replay: the run as a page that plays it in the browser (replay/page.h). The recorder takes every step from the
// simulation's per-step hook: each robot's pose, commanded and actual wheel speeds, contacts, and the proximity
// readings its replies carried; the page is written from it once the run is over.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "output_file.h"
#include "page.h"
#include "simulation.h"

namespace sim {

// The longest run a replay takes: a page holds every step (about 3.9 kB per robot and simulated second).
constexpr double maxReplaySeconds = 3600;

class ReplayRecorder {
public:
    // Frame 0: every robot at its start, standing, nothing read yet.
    explicit ReplayRecorder(const SimulationOptions& options);

    // After each step (SimulationOptions::stepped): the frame of this step; and the readings of the frame before,
    // which the replies made since that step carried (every reply after step n is made before step n + 1).
    void step(const World& world);
    // After the run: the readings of the last frame's replies.
    void finish(const World& world);

    size_t frames() const { return frames_; }
    // The page of the run recorded.
    replay::Page page(const SimulationResult& result, const SimulationOptions& options) const;

private:
    struct Contact {
        size_t frame;
        int robot;
        int with; // the other robot, or -1: a wall or obstacle
        Vec2 at;  // where they touched: the point of the obstacle nearest the centre, or between the two centres
    };
    // A robot's frames, stored as the page stores them but for the position, whose grid spans the run's extent.
    struct Track {
        std::vector<float> x, y;                       // m
        std::vector<uint16_t> heading;                 // on headingGrid
        std::vector<int8_t> commandRight, commandLeft; // wheel-speed units
        std::vector<int16_t> right, left;              // in speedStep
        std::vector<uint8_t> touching;                 // touchingObstacle and touchingRobot bits
        std::vector<uint16_t> proximity;               // proxSensors a frame, as the replies carry them
        int obstacleContacts = 0, robotContacts = 0;   // counted so far, to see a contact begin
    };
    void noteContacts(const World& world);
    nlohmann::json arenaOf(const Arena& arena) const;
    void addColumns(replay::Page& page) const;

    Arena arena_;
    std::vector<Track> tracks_;
    std::vector<Contact> contacts_;
    size_t frames_ = 0;
};

// Writes the page into `file` (its temporary name); the caller commits it.
void writeReplay(const ReplayRecorder& recorder, const SimulationResult& result, const SimulationOptions& options,
                 station::OutputFile& file);

} // namespace sim
