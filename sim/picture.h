#pragma once

#include <string>

#include "simulation.h"

namespace sim {

// Draws the arena with every robot's trajectory, start, end and contacts, and a legend, as a PNG.
bool writePicture(const SimulationResult& result, const SimulationOptions& options, const std::string& path,
                  std::string& error);

} // namespace sim
