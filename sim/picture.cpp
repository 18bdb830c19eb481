// SPDX-License-Identifier: MIT
#include "picture.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>

#include <cairo.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

// Cairo's surfaces and contexts, freed by their owner on every path.
struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using ContextPtr = std::unique_ptr<cairo_t, ContextFree>;

constexpr double fullCircle = 2 * std::numbers::pi;

// Layout, in pixels.
constexpr double arenaPixels = 720;              // the longer side of the arena
constexpr double margin = 24, legendWidth = 330; // the legend's column is at least legendWidth wide
constexpr double scaleBarPixels = 100;           // about; the bar's length is a round number of cm or m
constexpr double arrowEvery = 10;                // s of simulated time between arrowheads on a trajectory

// Strokes, in pixels.
constexpr double outlineWidth = 1.5, wallWidth = 3, trajectoryWidth = 1.4, leadTrajectoryWidth = 2.2;
constexpr double ringWidth = 2, contactWidth = 2.5, contactSize = 6, arrowSize = 6, standstillSize = 4.5;

// Text, in points.
constexpr double titleSize = 15, textSize = 12, markTextSize = 10;

struct Colour {
    double r, g, b;
};
// The first four are a lone station's robots; the others a second station's.
const Colour robotColours[maxWorldRobots] = {{0.12, 0.47, 0.71}, {1.0, 0.50, 0.05},  {0.17, 0.63, 0.17},
                                             {0.58, 0.40, 0.74}, {0.84, 0.15, 0.16}, {0.55, 0.34, 0.29},
                                             {0.89, 0.47, 0.76}, {0.09, 0.75, 0.81}};
const Colour paper {1, 1, 1};
const Colour floorColour {0.97, 0.96, 0.93};
const Colour ink {0.1, 0.1, 0.1}; // walls, outlines, text
const Colour contactColour {0.85, 0.1, 0.1};
const Colour obstacleColour {0.78, 0.62, 0.50};
const Colour markColour {0.30, 0.30, 0.30};
const Colour legendText {0.3, 0.3, 0.3};
const Colour warningText {0.35, 0.1, 0.1};
const Colour headingTick {1, 1, 1};

// A cairo context with the arena's frame: metres, y up, mapped to pixels, y down.
struct Canvas {
    cairo_t* cr;
    const Arena& arena;
    double scale; // pixels per metre

    Vec2 at(Vec2 p) const { return Vec2 {margin + p.x * scale, margin + (arena.height - p.y) * scale}; }
    void moveTo(Vec2 p) const
    {
        const Vec2 q = at(p);
        cairo_move_to(cr, q.x, q.y);
    }
    void lineTo(Vec2 p) const
    {
        const Vec2 q = at(p);
        cairo_line_to(cr, q.x, q.y);
    }
    void colour(const Colour& c) const { cairo_set_source_rgb(cr, c.r, c.g, c.b); }
    // A circle of `radius` pixels around pixel `q`, as a new path.
    void circle(Vec2 q, double radius) const
    {
        cairo_new_path(cr);
        cairo_arc(cr, q.x, q.y, radius, 0, fullCircle);
    }
    void cross(Vec2 q, double size) const
    {
        cairo_move_to(cr, q.x - size, q.y - size);
        cairo_line_to(cr, q.x + size, q.y + size);
        cairo_move_to(cr, q.x - size, q.y + size);
        cairo_line_to(cr, q.x + size, q.y - size);
    }
    void text(double x, double y, const char* line) const
    {
        cairo_move_to(cr, x, y);
        cairo_show_text(cr, line);
    }
};

// Floor, dark marks, obstacles, walls.
void drawArena(const Canvas& c)
{
    cairo_t* cr = c.cr;
    const Arena& arena = c.arena;
    c.colour(paper);
    cairo_paint(cr);
    c.colour(floorColour);
    cairo_rectangle(cr, margin, margin, arena.width * c.scale, arena.height * c.scale);
    cairo_fill(cr);
    c.colour(markColour);
    for (const Mark& m : arena.marks) {
        if (m.polygon.empty()) {
            c.circle(c.at(m.disc.centre), m.disc.radius * c.scale);
        } else {
            cairo_new_path(cr);
            c.moveTo(m.polygon[0]);
            for (const Vec2& p : m.polygon) c.lineTo(p);
            cairo_close_path(cr);
        }
        cairo_fill(cr);
    }
    cairo_set_line_width(cr, outlineWidth);
    auto obstacle = [&] {
        c.colour(obstacleColour);
        cairo_fill_preserve(cr);
        c.colour(ink);
        cairo_stroke(cr);
    };
    for (const Circle& p : arena.pillars) {
        c.circle(c.at(p.centre), p.radius * c.scale);
        obstacle();
    }
    for (const auto& block : arena.blocks) {
        c.moveTo(block[0]);
        for (const Vec2& p : block) c.lineTo(p);
        cairo_close_path(cr);
        obstacle();
    }
    c.colour(ink);
    cairo_set_line_width(cr, wallWidth);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    // Stroked a few at a time: one path of every wall lets cairo's stroker hold hundreds of megabytes for an arena
    // of many long walls.
    constexpr size_t wallsPerStroke = 64;
    for (size_t n = 0; n < arena.walls.size(); ++n) {
        c.moveTo(arena.walls[n].a);
        c.lineTo(arena.walls[n].b);
        if ((n + 1) % wallsPerStroke == 0) cairo_stroke(cr);
    }
    cairo_stroke(cr);
}

// An arrowhead at pixel `q` pointing along the unit vector `d` (pixels, y down).
void arrowhead(cairo_t* cr, Vec2 q, Vec2 d, double size)
{
    const Vec2 side {-d.y, d.x};
    const Vec2 tip = q + size * d, back = q - (0.8 * size) * d;
    cairo_move_to(cr, tip.x, tip.y);
    cairo_line_to(cr, back.x + 0.7 * size * side.x, back.y + 0.7 * size * side.y);
    cairo_line_to(cr, back.x - 0.7 * size * side.x, back.y - 0.7 * size * side.y);
    cairo_close_path(cr);
}

void diamond(cairo_t* cr, Vec2 q, double size)
{
    cairo_move_to(cr, q.x, q.y - size);
    cairo_line_to(cr, q.x + size, q.y);
    cairo_line_to(cr, q.x, q.y + size);
    cairo_line_to(cr, q.x - size, q.y);
    cairo_close_path(cr);
}

void standstillMark(const Canvas& c, Vec2 q, const Colour& colour)
{
    cairo_rectangle(c.cr, q.x - standstillSize, q.y - standstillSize, 2 * standstillSize, 2 * standstillSize);
    c.colour(colour);
    cairo_fill_preserve(c.cr);
    c.colour(ink);
    cairo_set_line_width(c.cr, 1);
    cairo_stroke(c.cr);
}

// Trajectories with an arrowhead every arrowEvery seconds (the direction of travel), starts (rings), ends (discs
// with a heading tick), contacts with walls and obstacles (crosses) and with robots (diamonds), stretches of more
// than a second without progress, standing or turning on the spot (squares where each began, with its length).
void drawTrajectories(const Canvas& c, const std::vector<Robot>& robots)
{
    cairo_t* cr = c.cr;
    const double body = robotRadius * c.scale;
    const auto trailPerArrow = static_cast<size_t>(arrowEvery / (World::trailEvery * stepSeconds) + 0.5);
    for (size_t k = 0; k < robots.size(); ++k) {
        const Robot& r = robots[k];
        c.colour(robotColours[k]);
        cairo_set_line_width(cr, k == 0 ? leadTrajectoryWidth : trajectoryWidth);
        c.moveTo(r.trail.front());
        for (const Vec2& p : r.trail) c.lineTo(p);
        c.lineTo(r.pose.position);
        cairo_stroke(cr);
        for (size_t n = trailPerArrow; n + 1 < r.trail.size(); n += trailPerArrow) {
            const Vec2 along = c.at(r.trail[n + 1]) - c.at(r.trail[n - 1]);
            const double pixels = length(along);
            if (pixels < 0.5) continue; // standing: no direction to show
            arrowhead(cr, c.at(r.trail[n]), (1 / pixels) * along, arrowSize);
            c.colour(robotColours[k]);
            cairo_fill_preserve(cr);
            c.colour(ink);
            cairo_set_line_width(cr, 0.8);
            cairo_stroke(cr);
        }
        c.colour(robotColours[k]);
        cairo_set_line_width(cr, ringWidth);
        c.circle(c.at(r.trail.front()), body);
        cairo_stroke(cr);
        c.circle(c.at(r.pose.position), body);
        cairo_fill(cr);
        c.colour(headingTick);
        c.moveTo(r.pose.position);
        c.lineTo(r.pose.position + robotRadius * direction(r.pose.heading));
        cairo_stroke(cr);
    }
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, markTextSize);
    char label[32];
    for (size_t k = 0; k < robots.size(); ++k)
        for (const Robot::Standstill& s : robots[k].notProgressing) {
            if (s.seconds <= longStandstill) continue;
            const Vec2 q = c.at(s.at);
            standstillMark(c, q, robotColours[k]);
            std::snprintf(label, sizeof label, "%.0f s", s.seconds);
            c.colour(ink);
            c.text(q.x + standstillSize + 2, q.y - standstillSize, label);
        }
    c.colour(contactColour);
    cairo_set_line_width(cr, contactWidth);
    for (const Robot& r : robots)
        for (const Vec2& p : r.contactPoints) c.cross(c.at(p), contactSize);
    cairo_stroke(cr);
    cairo_set_line_width(cr, ringWidth);
    for (const Robot& r : robots)
        for (const Vec2& p : r.robotContactPoints) diamond(cr, c.at(p), contactSize);
    cairo_stroke(cr);
}

// A bar of a round length near scaleBarPixels, with its length written beside it.
void drawScaleBar(const Canvas& c, double x, double y)
{
    double metres = std::pow(10, std::floor(std::log10(scaleBarPixels / c.scale)));
    for (double step : {2.0, 2.5, 2.0})
        if ((metres * step) * c.scale <= scaleBarPixels * 1.3) metres *= step;
    const double pixels = metres * c.scale;
    cairo_t* cr = c.cr;
    c.colour(ink);
    cairo_set_line_width(cr, 2);
    cairo_move_to(cr, x, y - 4);
    cairo_line_to(cr, x, y);
    cairo_line_to(cr, x + pixels, y);
    cairo_line_to(cr, x + pixels, y - 4);
    cairo_stroke(cr);
    char label[32];
    if (metres < 1)
        std::snprintf(label, sizeof label, "%g cm", metres * 100);
    else
        std::snprintf(label, sizeof label, "%g m", metres);
    c.text(x + pixels + 8, y + 1, label);
}

// The legend's layout, in pixels: baselines advance by these steps; text beside a swatch or symbol starts at
// swatchIndent.
namespace legend {
constexpr double titleBaseline = 14, afterTitle = 20, runLineStep = 16, scaleBarStep = 20, afterScaleBar = 4;
constexpr double swatchIndent = 22, lineStep = 15, robotStep = 18, sectionGap = 24, symbolsGap = 28;
constexpr double symbolStep = 20, symbolX = 7, symbolRadius = 6, smallSymbol = 5, textDrop = 4;
constexpr double robotSwatchWidth = 14, robotSwatchHeight = 10, robotSwatchDrop = 8;
constexpr double swatchWidth = 12, swatchHeight = 10, swatchTextDrop = 9, firstSwatchStep = 14;
} // namespace legend

// The title, the run's line (and the radio loss), the scale bar; returns the baseline reached.
double drawRunLines(const Canvas& c, const SimulationResult& result, const SimulationOptions& options, double y)
{
    using namespace legend;
    cairo_t* cr = c.cr;
    const Arena& arena = c.arena;
    char line[200];
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, titleSize);
    c.colour(ink);
    c.text(0, y, "proxsteer in the simulated arena");
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, textSize);
    std::snprintf(line, sizeof line, "arena '%s', %.0f x %.0f cm, %.0f s, seed %llu", arena.name.c_str(),
                  arena.width * 100, arena.height * 100, result.world.time(),
                  static_cast<unsigned long long>(options.seed));
    c.text(0, y += afterTitle, line);
    if (options.lossRate > 0) {
        std::snprintf(line, sizeof line, "radio loss %.0f %% of replies", options.lossRate * 100);
        c.text(0, y += runLineStep, line);
    }
    drawScaleBar(c, 1, y += scaleBarStep);
    return y + afterScaleBar;
}

// Robot k's swatch and four lines of figures, from `y` down; returns the baseline reached.
double drawRobotBlock(const Canvas& c, const World& world, size_t k, double y)
{
    using namespace legend;
    cairo_t* cr = c.cr;
    const Robot& r = world.robots()[k];
    char line[200];
    c.colour(robotColours[k]);
    cairo_rectangle(cr, 0, y + robotSwatchDrop, robotSwatchWidth, robotSwatchHeight);
    cairo_fill(cr);
    c.colour(ink);
    const std::string station = world.stations() > 1 ? stationSerial(r.station, world.stations()) + " " : std::string();
    std::snprintf(line, sizeof line, "robot %zu (%s0x%04X): %.2f m travelled", k, station.c_str(),
                  unsigned(world.address(static_cast<int>(k))), r.distance);
    c.text(swatchIndent, y += robotStep, line);
    std::snprintf(line, sizeof line, "contacts: %d with walls or obstacles, %d with robots", r.obstacleContacts,
                  r.robotContacts);
    c.text(swatchIndent, y += lineStep, line);
    std::snprintf(line, sizeof line, "least clearance %.1f mm, stood still %.1f s", r.leastClearance * 1000,
                  r.stalledSeconds);
    c.text(swatchIndent, y += lineStep, line);
    std::snprintf(line, sizeof line, "not progressing %.1f s (longest %.1f s), coverage %.0f %%",
                  r.notProgressingSeconds, r.longestNotProgressing, 100 * world.coverage(static_cast<int>(k)));
    c.text(swatchIndent, y += lineStep, line);
    return y;
}

// What the command packets showed, from `y` down (see steeringLines); returns the baseline reached.
double drawSteering(const Canvas& c, const World& world, double y)
{
    using namespace legend;
    const std::vector<std::string> lines = steeringLines(world);
    if (lines.empty()) return y;
    c.colour(world.steering().differed == 0 && world.robots().size() > 1 ? warningText : ink);
    c.text(0, y += sectionGap, lines[0].c_str());
    if (lines.size() > 1) c.text(0, y += lineStep, lines[1].c_str());
    return y;
}

// The symbols and swatches the arena is drawn with, from `y` down.
void drawSymbols(const Canvas& c, double y)
{
    using namespace legend;
    cairo_t* cr = c.cr;
    char line[200];
    c.colour(legendText);
    cairo_set_line_width(cr, ringWidth);
    c.circle({symbolX, y}, symbolRadius);
    cairo_stroke(cr);
    c.text(swatchIndent, y + textDrop, "start");
    c.circle({symbolX, y += symbolStep}, symbolRadius);
    cairo_fill(cr);
    c.text(swatchIndent, y + textDrop, "end (white tick: heading)");
    arrowhead(cr, {symbolX - 3, y += symbolStep}, {1, 0}, arrowSize);
    cairo_fill(cr);
    std::snprintf(line, sizeof line, "direction of travel, every %.0f s", arrowEvery);
    c.text(swatchIndent, y + textDrop, line);
    c.colour(contactColour);
    cairo_set_line_width(cr, contactWidth);
    c.cross({symbolX, y += symbolStep}, smallSymbol);
    cairo_stroke(cr);
    c.colour(legendText);
    c.text(swatchIndent, y + textDrop, "contact with a wall or obstacle");
    c.colour(contactColour);
    cairo_set_line_width(cr, ringWidth);
    diamond(cr, {symbolX, y += symbolStep}, smallSymbol);
    cairo_stroke(cr);
    c.colour(legendText);
    c.text(swatchIndent, y + textDrop, "contact with another robot (where each was)");
    standstillMark(c, {symbolX, y += symbolStep}, legendText);
    c.colour(legendText);
    std::snprintf(line, sizeof line, "not progressing over %.0f s (for how long)", longStandstill);
    c.text(swatchIndent, y + textDrop, line);
    auto swatch = [&](const Colour& colour, const char* label, double step) {
        c.colour(colour);
        cairo_rectangle(cr, 1, y += step, swatchWidth, swatchHeight);
        cairo_fill(cr);
        c.colour(legendText);
        c.text(swatchIndent, y + swatchTextDrop, label);
    };
    swatch(obstacleColour, "wall or obstacle", firstSwatchStep);
    swatch(markColour, "dark floor mark (ground sensors)", symbolStep);
}

// The legend, from (0, 0) down: the run, a block per robot, what the packets showed, the symbols.
void drawLegend(const Canvas& c, const SimulationResult& result, const SimulationOptions& options)
{
    double y = drawRunLines(c, result, options, legend::titleBaseline);
    for (size_t k = 0; k < result.world.robots().size(); ++k) y = drawRobotBlock(c, result.world, k, y);
    y = drawSteering(c, result.world, y);
    drawSymbols(c, y + legend::symbolsGap);
}

// Writes the PNG into `file` (its temporary name); the caller puts it in place.
void writePng(cairo_surface_t* surface, station::OutputFile& file)
{
    auto put = [](void* closure, const unsigned char* data, unsigned int length) {
        auto* out = static_cast<station::OutputFile*>(closure);
        return out->write({reinterpret_cast<const char*>(data), length}) ? CAIRO_STATUS_SUCCESS
                                                                         : CAIRO_STATUS_WRITE_ERROR;
    };
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface, put, &file);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::string reason = cairo_status_to_string(status);
        if (status == CAIRO_STATUS_WRITE_ERROR && file.error())
            reason += std::string(" (") + std::strerror(file.error()) + ")";
        throw PictureError(reason);
    }
}

} // namespace

std::vector<std::string> steeringLines(const World& world)
{
    // With one robot to a base station no packet can give speeds to two: there is nothing to compare.
    if (world.robots().size() <= static_cast<size_t>(world.stations())) return {};
    const std::string steering = world.steering().describe();
    const size_t colon = steering.find(": ");
    std::vector<std::string> lines = {steering.substr(0, colon)};
    if (colon != std::string::npos) lines.push_back(steering.substr(colon + 2) + ".");
    return lines;
}

void writePicture(const SimulationResult& result, const SimulationOptions& options, const std::string& path)
{
    try {
        station::OutputFile file(path, "the picture");
        writePicture(result, options, file);
        file.commit();
    } catch (const station::OutputError& e) {
        const std::string what = e.what(); // "cannot write the picture: REASON"
        throw PictureError(what.substr(what.find(": ") + 2));
    }
}

void writePicture(const SimulationResult& result, const SimulationOptions& options, station::OutputFile& file)
{
    const Arena& arena = result.world.arena();
    const double scale = arenaPixels / std::max(arena.width, arena.height);
    // The legend is drawn first on an unbounded surface, so that the picture is made as large as it needs.
    const SurfacePtr legend(cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr));
    {
        const ContextPtr legendCr(cairo_create(legend.get()));
        drawLegend(Canvas {legendCr.get(), arena, scale}, result, options);
    }
    double inkX, inkY, inkWidth, inkHeight;
    cairo_recording_surface_ink_extents(legend.get(), &inkX, &inkY, &inkWidth, &inkHeight);
    const double legendX = arena.width * scale + 2 * margin;
    const int width = static_cast<int>(std::ceil(legendX + std::max(legendWidth, inkX + inkWidth) + margin));
    const int height = static_cast<int>(std::ceil(std::max(arena.height * scale, inkY + inkHeight) + 2 * margin));

    const SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    {
        const ContextPtr cr(cairo_create(surface.get()));
        const Canvas canvas {cr.get(), arena, scale};
        drawArena(canvas);
        drawTrajectories(canvas, result.world.robots());
        cairo_set_source_surface(cr.get(), legend.get(), legendX, margin);
        cairo_paint(cr.get());
    }
    writePng(surface.get(), file);
}

} // namespace sim
