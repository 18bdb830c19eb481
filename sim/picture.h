// SPDX-License-Identifier: MIT
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "output_file.h"
#include "simulation.h"

namespace sim {

// The legend's lines on what the command packets showed of the steering: the finding, then what it means; none
// where there is nothing to compare (one robot to a base station).
std::vector<std::string> steeringLines(const World& world);

// A picture that could not be written; what() is the reason ("No such file or directory").
struct PictureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Draws the arena with every robot's trajectory, start, end and contacts, and a legend, as a PNG into `file` (the
// caller commits it). Throws PictureError.
void writePicture(const SimulationResult& result, const SimulationOptions& options, station::OutputFile& file);
// The same at `path`, through an OutputFile of its own, committed. Throws PictureError.
void writePicture(const SimulationResult& result, const SimulationOptions& options, const std::string& path);

} // namespace sim
