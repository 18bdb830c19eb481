// SPDX-License-Identifier: MIT
// A --record file of proxsteer read into the replay page's frames: per robot and 10 ms of the recording's clock, the
// latest proximity readings and wheel speeds at or before that time. Columns are found by their header names; columns
// and row kinds it does not know are left alone, so that a recording with more of them still reads.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "page.h"

namespace replay {

constexpr double frameSeconds = 0.01;        // s of the recording's clock per frame of the page
constexpr double maxRecordingSeconds = 3600; // the latest time a page takes (it holds every frame)
constexpr int recordedRobots = 4;            // a command packet's blocks: robots 0 to 3
constexpr int proximitySensors = 8;          // 0 ahead, then clockwise in 45-degree steps
constexpr size_t maxLineBytes = 1 << 20;     // a recording's rows are some 500 bytes

// A recording that cannot be read as one; what() is "FILE:LINE: what is wrong" (or "FILE: ..." for the file itself).
struct RecordingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Marker {
    size_t frame;
    int robot;        // -1: every robot (the stop packet)
    std::string what; // "stop", "gap"
};

struct Recording {
    int robots = 0;                                // robot numbers seen, 0 to robots - 1
    size_t frames = 0;                             // frame f is the recording's time f * frameSeconds
    std::vector<uint16_t> proximity;               // robot-major, proximitySensors a frame, counts
    std::vector<int8_t> commandRight, commandLeft; // robot-major, wheel-speed units of the latest block
    std::vector<uint8_t> seen;                     // robot-major: bit 0 a reading came, bit 1 a speed came by then
    std::vector<Marker> markers;
    size_t rows = 0, otherRows = 0; // rows read, and of those the rows of kinds the page does not show
    double firstTime = 0, lastTime = 0;
};

// Reads a recording line by line, the header first. `name` is the file's name as messages show it. Throws
// RecordingError.
class RecordingReader {
public:
    explicit RecordingReader(std::string name);
    void line(std::string_view text);
    Recording finish();

private:
    // One robot's frames so far, and its latest values.
    struct Track {
        std::vector<uint16_t> proximity;
        std::vector<int8_t> commandRight, commandLeft;
        std::vector<uint8_t> seen;
        uint16_t nowProximity[proximitySensors] {};
        int8_t nowRight = 0, nowLeft = 0;
        uint8_t nowSeen = 0;
    };
    [[noreturn]] void fail(const std::string& what) const;
    void header(const std::vector<std::string>& names);
    std::vector<std::string> split(std::string_view text) const;
    int whole(const std::string& cell, int column, long lowest, long highest) const;
    size_t frameAt(const std::string& cell);
    void fillTo(size_t frames);
    void take(const std::vector<std::string>& cells);

    std::string name_;
    size_t lineNumber_ = 0;
    std::vector<std::string> names_; // the header's columns
    int time_ = -1, robot_ = -1, kind_ = -1, group_ = -1, right_ = -1, left_ = -1;
    int proximity_[proximitySensors] {};
    Recording out_;
    Track tracks_[recordedRobots];
    size_t filled_ = 0; // frames every track holds
    double latestTime_ = -1;
};

// Reads the recording at `path` (a regular file). Throws RecordingError.
Recording readRecording(const std::string& path);

// The page of a recording: the readings as a ring of bars around each robot, no positions (it has none).
Page recordingPage(const Recording& recording, const std::string& fileName);

} // namespace replay
