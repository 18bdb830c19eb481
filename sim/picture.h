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

// What a picture shows besides its lines, for a test to check. Each label on the arena (a robot's number at its
// start and at its end, the length of a stretch of not progressing, a region's name) with its box in pixels: no
// two overlap.
struct PictureLabel {
    std::string text;
    double x0, y0, x1, y1;
};
std::vector<PictureLabel> pictureLabels(const World& world);
// The legend's lines on the symbols and swatches: only those the picture has (no floor mark without marks).
std::vector<std::string> legendSymbolLines(const World& world);
// The least difference, as a distance in RGB (0 to 1.73), between a robot's colour and a colour the arena and its
// marks are drawn in: a robot's line must never read as a contact, an obstacle or a floor mark.
double robotColourMargin();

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
