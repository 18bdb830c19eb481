// SPDX-License-Identifier: MIT
#include "picture.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>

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
constexpr double regionWidth = 1.5, regionDash = 6, regionGap = 4;
constexpr double labelHalo = 1.5;      // white around a label's letters, so that it reads over the lines
constexpr double labelGap = 2;         // between a label and the symbol it belongs to
constexpr double leaderWidth = 0.8;    // the line to a label placed further out
constexpr double standstillMerge = 15; // a stretch of not progressing that began this near a marked one adds to it
constexpr double smallestSymbol = 4;   // the radius of a start ring or an end disc when the body is smaller

// Text, in points.
constexpr double titleSize = 15, textSize = 12, markTextSize = 10;

struct Colour {
    double r, g, b;
};
// One colour a robot: none is a colour the arena's marks are drawn in (contacts red, obstacles tan, floor marks and
// regions grey, walls and text ink), so that a robot's line never reads as a mark. The first four are a lone
// station's robots; the others a second station's.
const Colour robotColours[maxWorldRobots] = {{0.12, 0.47, 0.71}, {1.0, 0.50, 0.05},  {0.17, 0.63, 0.17},
                                             {0.58, 0.40, 0.74}, {0.09, 0.75, 0.81}, {0.89, 0.47, 0.76},
                                             {0.74, 0.74, 0.13}, {0.05, 0.10, 0.50}};
const Colour paper {1, 1, 1};
const Colour floorColour {0.97, 0.96, 0.93};
const Colour ink {0.1, 0.1, 0.1}; // walls, outlines, text
const Colour contactColour {0.85, 0.1, 0.1};
const Colour obstacleColour {0.78, 0.62, 0.50};
const Colour markColour {0.30, 0.30, 0.30};
const Colour regionColour {0.50, 0.50, 0.50}; // a dashed outline and its name
const Colour legendText {0.3, 0.3, 0.3};
const Colour warningText {0.35, 0.1, 0.1};
const Colour headingTick {1, 1, 1};
const Colour markColours[] = {paper, floorColour, ink, contactColour, obstacleColour, markColour, regionColour};

double distance(const Colour& a, const Colour& b)
{
    return std::sqrt((a.r - b.r) * (a.r - b.r) + (a.g - b.g) * (a.g - b.g) + (a.b - b.b) * (a.b - b.b));
}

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

// The regions: a dashed outline each (their names are labels, placed with the others).
void drawRegions(const Canvas& c)
{
    cairo_t* cr = c.cr;
    c.colour(regionColour);
    cairo_set_line_width(cr, regionWidth);
    const double dashes[] = {regionDash, regionGap};
    cairo_set_dash(cr, dashes, 2, 0);
    for (const Region& region : c.arena.regions) {
        cairo_new_sub_path(cr);
        c.moveTo(region.polygon[0]);
        for (const Vec2& p : region.polygon) c.lineTo(p);
        cairo_close_path(cr);
    }
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
}

// Floor, dark marks, regions, obstacles, walls.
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
    drawRegions(c);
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

// A start ring's and an end disc's radius in pixels: the body's, or smallestSymbol in a large arena.
double bodyRadius(const Canvas& c)
{
    return std::max(robotRadius * c.scale, smallestSymbol);
}

struct Arrow {
    Vec2 at, along; // pixels; a unit vector
};

// Where a trajectory gets its arrowheads: every arrowEvery seconds where the robot was moving.
std::vector<Arrow> arrowsOf(const Canvas& c, const Robot& r)
{
    const auto trailPerArrow = static_cast<size_t>(arrowEvery / (World::trailEvery * stepSeconds) + 0.5);
    std::vector<Arrow> arrows;
    for (size_t n = trailPerArrow; n + 1 < r.trail.size(); n += trailPerArrow) {
        const Vec2 along = c.at(r.trail[n + 1]) - c.at(r.trail[n - 1]);
        const double pixels = length(along);
        if (pixels >= 0.5) arrows.push_back({c.at(r.trail[n]), (1 / pixels) * along}); // standing: no direction
    }
    return arrows;
}

// The marks of a robot's stretches of not progressing (those of more than longStandstill), in pixels: one to a
// place, a stretch that began within standstillMerge of a marked one adding its seconds to that one.
std::vector<Robot::Standstill> standstillMarks(const Canvas& c, const Robot& r)
{
    std::vector<Robot::Standstill> marks;
    for (const Robot::Standstill& s : r.notProgressing) {
        if (s.seconds <= longStandstill) continue;
        const Vec2 q = c.at(s.at);
        auto near = std::find_if(marks.begin(), marks.end(),
                                 [&](const Robot::Standstill& m) { return length(m.at - q) < standstillMerge; });
        if (near == marks.end())
            marks.push_back({q, s.seconds});
        else
            near->seconds += s.seconds;
    }
    return marks;
}

// Trajectories with an arrowhead every arrowEvery seconds (the direction of travel), starts (rings), ends (discs
// with a heading tick), contacts with walls and obstacles (crosses) and with robots (diamonds), stretches of more
// than a second without progress, standing or turning on the spot (squares where each began). Their numbers and
// lengths are labels, drawn after.
void drawTrajectories(const Canvas& c, const std::vector<Robot>& robots)
{
    cairo_t* cr = c.cr;
    const double body = bodyRadius(c);
    for (size_t k = 0; k < robots.size(); ++k) {
        const Robot& r = robots[k];
        c.colour(robotColours[k]);
        cairo_set_line_width(cr, k == 0 ? leadTrajectoryWidth : trajectoryWidth);
        c.moveTo(r.trail.front());
        for (const Vec2& p : r.trail) c.lineTo(p);
        c.lineTo(r.pose.position);
        cairo_stroke(cr);
        for (const Arrow& a : arrowsOf(c, r)) {
            arrowhead(cr, a.at, a.along, arrowSize);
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
        const Vec2 tip = c.at(r.pose.position) + body * Vec2 {std::cos(r.pose.heading), -std::sin(r.pose.heading)};
        cairo_line_to(cr, tip.x, tip.y);
        cairo_stroke(cr);
    }
    for (size_t k = 0; k < robots.size(); ++k)
        for (const Robot::Standstill& s : standstillMarks(c, robots[k])) standstillMark(c, s.at, robotColours[k]);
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

// A rectangle of pixels.
struct Box {
    double x0, y0, x1, y1;
    bool overlaps(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
    bool within(const Box& o) const { return x0 >= o.x0 && y0 >= o.y0 && x1 <= o.x1 && y1 <= o.y1; }
};

Box around(Vec2 q, double half)
{
    return {q.x - half, q.y - half, q.x + half, q.y + half};
}

// A text on the arena: a robot's number at its start and at its end, a stretch's length, a region's name.
struct Label {
    std::string text;
    Box box; // its letters and their halo
    Colour colour;
    bool bold;
    Vec2 of;   // the point it belongs to
    bool tied; // placed further out than beside its symbol: a line ties it to its point
};

void labelFont(cairo_t* cr, bool bold)
{
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, markTextSize);
}

// Whether `box` lies inside `frame` and overlaps nothing `taken`.
bool isFree(const std::vector<Box>& taken, const Box& frame, const Box& box)
{
    return box.within(frame) && std::none_of(taken.begin(), taken.end(), [&](const Box& t) { return t.overlaps(box); });
}

// The first place for a box of `width` x `height` beside pixel `q`, `gap` clear of it, that lies inside `frame`
// and overlaps nothing `taken`: to the right, then round the point, then further out (a label that far is tied to
// its point by a line); none when all are taken.
std::optional<Box> freePlace(const std::vector<Box>& taken, const Box& frame, Vec2 q, double gap, double width,
                             double height)
{
    constexpr int rings = 8;
    constexpr double d = std::numbers::sqrt2 / 2;
    const Vec2 ways[] = {{1, 0}, {d, -d}, {0, -1}, {-d, -d}, {-1, 0}, {-d, d}, {0, 1}, {d, d}};
    for (int ring = 0; ring < rings; ++ring) {
        const double out = gap + ring * (height + labelGap);
        for (const Vec2& u : ways) {
            // The box's side nearest to the point is `out` from it, along u.
            const double x = q.x + out * u.x - (u.x > 0.1 ? 0 : u.x < -0.1 ? width : width / 2);
            const double y = q.y + out * u.y - (u.y > 0.1 ? 0 : u.y < -0.1 ? height : height / 2);
            const Box box {x, y, x + width, y + height};
            if (isFree(taken, frame, box)) return box;
        }
    }
    return std::nullopt;
}

// Where the labels go: each beside its point, clear of the symbols (starts, ends, squares of not progressing) and
// of every label placed before it, inside the arena; one with no such place near its point is left out. Regions'
// names first, then the robots' numbers, then the stretches' lengths.
std::vector<Label> placeLabels(const Canvas& c, const World& world)
{
    cairo_t* cr = c.cr;
    const std::vector<Robot>& robots = world.robots();
    const double body = bodyRadius(c);
    const Box frame {margin, margin, margin + c.arena.width * c.scale, margin + c.arena.height * c.scale};
    std::vector<Box> taken;
    for (const Robot& r : robots) {
        taken.push_back(around(c.at(r.trail.front()), body + ringWidth / 2));
        taken.push_back(around(c.at(r.pose.position), body));
    }
    std::vector<std::vector<Robot::Standstill>> stretches;
    for (const Robot& r : robots) {
        stretches.push_back(standstillMarks(c, r));
        for (const Robot::Standstill& s : stretches.back()) taken.push_back(around(s.at, standstillSize));
    }
    std::vector<Label> labels;
    auto put = [&](Vec2 q, double gap, const std::string& text, const Colour& colour, bool bold) {
        labelFont(cr, bold);
        cairo_text_extents_t e;
        cairo_text_extents(cr, text.c_str(), &e);
        const std::optional<Box> box =
            freePlace(taken, frame, q, gap, e.width + 2 * labelHalo, e.height + 2 * labelHalo);
        if (!box) return;
        taken.push_back(*box);
        const double outside = std::max({box->x0 - q.x, q.x - box->x1, box->y0 - q.y, q.y - box->y1});
        labels.push_back({text, *box, colour, bold, q, outside > gap + labelGap});
    };
    for (const Region& region : c.arena.regions) {
        Vec2 centre {0, 0};
        for (const Vec2& p : region.polygon) centre = centre + p;
        put(c.at((1.0 / static_cast<double>(region.polygon.size())) * centre), 0, region.name, regionColour, false);
    }
    for (size_t k = 0; k < robots.size(); ++k) {
        put(c.at(robots[k].trail.front()), body + labelGap, std::to_string(k), robotColours[k], true);
        put(c.at(robots[k].pose.position), body + labelGap, std::to_string(k), robotColours[k], true);
    }
    char text[32];
    for (size_t k = 0; k < robots.size(); ++k)
        for (const Robot::Standstill& s : stretches[k]) {
            std::snprintf(text, sizeof text, "%.0f s", s.seconds);
            put(s.at, standstillSize + labelGap, text, ink, false);
        }
    return labels;
}

void drawLabels(cairo_t* cr, const std::vector<Label>& labels)
{
    for (const Label& l : labels) {
        if (l.tied) { // from the point to the box's nearest point
            cairo_set_source_rgb(cr, l.colour.r, l.colour.g, l.colour.b);
            cairo_set_line_width(cr, leaderWidth);
            cairo_move_to(cr, l.of.x, l.of.y);
            cairo_line_to(cr, std::clamp(l.of.x, l.box.x0, l.box.x1), std::clamp(l.of.y, l.box.y0, l.box.y1));
            cairo_stroke(cr);
        }
    }
    for (const Label& l : labels) {
        labelFont(cr, l.bold);
        cairo_text_extents_t e;
        cairo_text_extents(cr, l.text.c_str(), &e);
        cairo_new_path(cr);
        cairo_move_to(cr, l.box.x0 + labelHalo - e.x_bearing, l.box.y0 + labelHalo - e.y_bearing);
        cairo_text_path(cr, l.text.c_str());
        cairo_set_source_rgb(cr, paper.r, paper.g, paper.b);
        cairo_set_line_width(cr, 2 * labelHalo);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_stroke_preserve(cr);
        cairo_set_source_rgb(cr, l.colour.r, l.colour.g, l.colour.b);
        cairo_fill(cr);
    }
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
constexpr double swatchWidth = 12, swatchHeight = 10;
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

// What the legend explains, in its order.
enum class Symbol { start, end, arrow, contact, robotContact, standstill, wall, obstacle, mark, region };

// The symbols and swatches this picture has: the legend lists only those.
std::vector<Symbol> symbolsOf(const Canvas& c, const World& world)
{
    const Arena& arena = c.arena;
    const std::vector<Robot>& robots = world.robots();
    const auto any = [&](auto has) { return std::any_of(robots.begin(), robots.end(), has); };
    size_t blockEdges = 0; // the walls that are a polygonal obstacle's edges
    for (const auto& block : arena.blocks) blockEdges += block.size();
    std::vector<Symbol> symbols = {Symbol::start, Symbol::end};
    if (any([&](const Robot& r) { return !arrowsOf(c, r).empty(); })) symbols.push_back(Symbol::arrow);
    if (any([](const Robot& r) { return !r.contactPoints.empty(); })) symbols.push_back(Symbol::contact);
    if (any([](const Robot& r) { return !r.robotContactPoints.empty(); })) symbols.push_back(Symbol::robotContact);
    if (any([&](const Robot& r) { return !standstillMarks(c, r).empty(); })) symbols.push_back(Symbol::standstill);
    if (arena.walls.size() > blockEdges) symbols.push_back(Symbol::wall);
    if (!arena.pillars.empty() || !arena.blocks.empty()) symbols.push_back(Symbol::obstacle);
    if (!arena.marks.empty()) symbols.push_back(Symbol::mark);
    if (!arena.regions.empty()) symbols.push_back(Symbol::region);
    return symbols;
}

std::string symbolText(Symbol symbol)
{
    char line[100];
    switch (symbol) {
    case Symbol::start: return "start, with the robot's number";
    case Symbol::end: return "end, with the robot's number (white tick: heading)";
    case Symbol::arrow: std::snprintf(line, sizeof line, "direction of travel, every %.0f s", arrowEvery); return line;
    case Symbol::contact: return "contact with a wall or obstacle";
    case Symbol::robotContact: return "contact with another robot (where each was)";
    case Symbol::standstill:
        std::snprintf(line, sizeof line, "not progressing over %.0f s (for how long, at that place)", longStandstill);
        return line;
    case Symbol::wall: return "wall";
    case Symbol::obstacle: return "obstacle";
    case Symbol::mark: return "dark floor mark (ground sensors)";
    case Symbol::region: return "region, with its name (as the summary reports it)";
    }
    return "";
}

// A swatch of the legend (a wall, an obstacle, a floor mark, a region), at the height `y`.
void drawSwatch(const Canvas& c, Symbol symbol, double y)
{
    using namespace legend;
    cairo_t* cr = c.cr;
    const double dashes[] = {regionDash / 2, regionGap / 2};
    switch (symbol) {
    case Symbol::wall:
        c.colour(ink);
        cairo_set_line_width(cr, wallWidth);
        cairo_move_to(cr, 1, y);
        cairo_line_to(cr, 1 + swatchWidth, y);
        cairo_stroke(cr);
        break;
    case Symbol::obstacle:
        cairo_rectangle(cr, 1, y - swatchHeight / 2, swatchWidth, swatchHeight);
        c.colour(obstacleColour);
        cairo_fill_preserve(cr);
        c.colour(ink);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        break;
    case Symbol::mark:
        c.colour(markColour);
        cairo_rectangle(cr, 1, y - swatchHeight / 2, swatchWidth, swatchHeight);
        cairo_fill(cr);
        break;
    case Symbol::region:
        c.colour(regionColour);
        cairo_set_line_width(cr, regionWidth);
        cairo_set_dash(cr, dashes, 2, 0);
        cairo_rectangle(cr, 1, y - swatchHeight / 2, swatchWidth, swatchHeight);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
        break;
    default: break;
    }
}

// One symbol or swatch of the legend, at the height `y`.
void drawSymbol(const Canvas& c, Symbol symbol, double y)
{
    using namespace legend;
    cairo_t* cr = c.cr;
    const Vec2 q {symbolX, y};
    switch (symbol) {
    case Symbol::start:
        c.colour(legendText);
        cairo_set_line_width(cr, ringWidth);
        c.circle(q, symbolRadius);
        cairo_stroke(cr);
        break;
    case Symbol::end:
        c.colour(legendText);
        c.circle(q, symbolRadius);
        cairo_fill(cr);
        break;
    case Symbol::arrow:
        c.colour(legendText);
        arrowhead(cr, {symbolX - 3, y}, {1, 0}, arrowSize);
        cairo_fill(cr);
        break;
    case Symbol::contact:
        c.colour(contactColour);
        cairo_set_line_width(cr, contactWidth);
        c.cross(q, smallSymbol);
        cairo_stroke(cr);
        break;
    case Symbol::robotContact:
        c.colour(contactColour);
        cairo_set_line_width(cr, ringWidth);
        diamond(cr, q, smallSymbol);
        cairo_stroke(cr);
        break;
    case Symbol::standstill: standstillMark(c, q, legendText); break;
    default: drawSwatch(c, symbol, y); break;
    }
}

// The symbols and swatches the picture is drawn with, from `y` down, each beside its line.
void drawSymbols(const Canvas& c, const World& world, double y)
{
    using namespace legend;
    bool first = true;
    for (const Symbol symbol : symbolsOf(c, world)) {
        if (!first) y += symbolStep;
        first = false;
        drawSymbol(c, symbol, y);
        c.colour(legendText);
        c.text(swatchIndent, y + textDrop, symbolText(symbol).c_str());
    }
}

// The legend, from (0, 0) down: the run, a block per robot, what the packets showed, the symbols.
void drawLegend(const Canvas& c, const SimulationResult& result, const SimulationOptions& options)
{
    double y = drawRunLines(c, result, options, legend::titleBaseline);
    for (size_t k = 0; k < result.world.robots().size(); ++k) y = drawRobotBlock(c, result.world, k, y);
    y = drawSteering(c, result.world, y);
    drawSymbols(c, result.world, y + legend::symbolsGap);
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

// Pixels per metre: the arena's longer side is arenaPixels long.
double scaleOf(const Arena& arena)
{
    return arenaPixels / std::max(arena.width, arena.height);
}

// A context on a surface that draws nowhere, for measuring text as the picture does.
struct Measuring {
    SurfacePtr surface {cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr)};
    ContextPtr cr {cairo_create(surface.get())};
};

} // namespace

std::vector<PictureLabel> pictureLabels(const World& world)
{
    const Measuring m;
    std::vector<PictureLabel> labels;
    for (const Label& l : placeLabels(Canvas {m.cr.get(), world.arena(), scaleOf(world.arena())}, world))
        labels.push_back({l.text, l.box.x0, l.box.y0, l.box.x1, l.box.y1});
    return labels;
}

std::vector<std::string> legendSymbolLines(const World& world)
{
    const Measuring m;
    std::vector<std::string> lines;
    for (const Symbol s : symbolsOf(Canvas {m.cr.get(), world.arena(), scaleOf(world.arena())}, world))
        lines.push_back(symbolText(s));
    return lines;
}

double robotColourMargin()
{
    double least = std::numeric_limits<double>::max();
    for (const Colour& robot : robotColours)
        for (const Colour& mark : markColours) least = std::min(least, distance(robot, mark));
    return least;
}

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
    const double scale = scaleOf(arena);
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
        drawLabels(cr.get(), placeLabels(canvas, result.world));
        cairo_set_source_surface(cr.get(), legend.get(), legendX, margin);
        cairo_paint(cr.get());
    }
    writePng(surface.get(), file);
}

} // namespace sim
