// SPDX-License-Identifier: MIT
#pragma once

#include <stdexcept>
#include <string>

#include "simulation.h"

namespace sim {

// A picture that could not be written; what() is the reason ("No such file or directory").
struct PictureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Draws the arena with every robot's trajectory, start, end and contacts, and a legend, as a PNG at `path`,
// written under a temporary name beside it and renamed into place. Throws PictureError.
void writePicture(const SimulationResult& result, const SimulationOptions& options, const std::string& path);

} // namespace sim
