#include "picture.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include <cairo.h>

namespace sim {
namespace {

constexpr double arenaPixels = 720; // the longer side of the arena
constexpr double margin = 24, legendWidth = 330;
struct Colour {
    double r, g, b;
};
const Colour robotColours[maxRobots] = {{0.12, 0.47, 0.71}, {1.0, 0.50, 0.05}, {0.17, 0.63, 0.17}, {0.58, 0.40, 0.74}};
const Colour contactColour{0.85, 0.1, 0.1};
const Colour obstacleColour{0.78, 0.62, 0.50};
const Colour markColour{0.30, 0.30, 0.30};
const Colour legendText{0.3, 0.3, 0.3};

} // namespace

bool writePicture(const SimulationResult& result, const SimulationOptions& options, const std::string& path,
                  std::string& error)
{
    const Arena& arena = result.world.arena();
    const double scale = arenaPixels / std::max(arena.width, arena.height);
    const int width = static_cast<int>(arena.width * scale + 2 * margin + legendWidth);
    const int height = static_cast<int>(std::max(arena.height * scale + 2 * margin, 330.0));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    auto at = [&](Vec2 p) { return Vec2{margin + p.x * scale, margin + (arena.height - p.y) * scale}; };
    auto moveTo = [&](Vec2 p) { Vec2 q = at(p); cairo_move_to(cr, q.x, q.y); };
    auto lineTo = [&](Vec2 p) { Vec2 q = at(p); cairo_line_to(cr, q.x, q.y); };
    auto setColour = [&](const Colour& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); };
    auto cross = [&](Vec2 q, double size) {
        cairo_move_to(cr, q.x - size, q.y - size);
        cairo_line_to(cr, q.x + size, q.y + size);
        cairo_move_to(cr, q.x - size, q.y + size);
        cairo_line_to(cr, q.x + size, q.y - size);
    };

    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // Floor, marks, obstacles, walls.
    cairo_set_source_rgb(cr, 0.97, 0.96, 0.93);
    cairo_rectangle(cr, margin, margin, arena.width * scale, arena.height * scale);
    cairo_fill(cr);
    setColour(markColour);
    for (const Mark& m : arena.marks) {
        cairo_new_path(cr);
        if (m.polygon.empty()) {
            const Vec2 c = at(m.disc.centre);
            cairo_arc(cr, c.x, c.y, m.disc.radius * scale, 0, 2 * std::numbers::pi);
        } else {
            moveTo(m.polygon[0]);
            for (const Vec2& p : m.polygon) lineTo(p);
            cairo_close_path(cr);
        }
        cairo_fill(cr);
    }
    cairo_set_line_width(cr, 1.5);
    auto obstacle = [&] {
        setColour(obstacleColour);
        cairo_fill_preserve(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        cairo_stroke(cr);
    };
    for (const Circle& p : arena.pillars) {
        const Vec2 c = at(p.centre);
        cairo_new_path(cr);
        cairo_arc(cr, c.x, c.y, p.radius * scale, 0, 2 * std::numbers::pi);
        obstacle();
    }
    for (const auto& block : arena.blocks) {
        moveTo(block[0]);
        for (const Vec2& p : block) lineTo(p);
        cairo_close_path(cr);
        obstacle();
    }
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_line_width(cr, 3);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (const Segment& w : arena.walls) {
        moveTo(w.a);
        lineTo(w.b);
    }
    cairo_stroke(cr);

    // Trajectories, starts (rings), ends (discs with a heading tick), contacts (crosses).
    const auto& robots = result.world.robots();
    for (size_t k = 0; k < robots.size(); ++k) {
        const Robot& r = robots[k];
        setColour(robotColours[k]);
        cairo_set_line_width(cr, k == 0 ? 2.2 : 1.4);
        moveTo(r.trail.front());
        for (const Vec2& p : r.trail) lineTo(p);
        lineTo(r.pose.position);
        cairo_stroke(cr);
        const Vec2 s = at(r.trail.front());
        cairo_set_line_width(cr, 2);
        cairo_new_path(cr);
        cairo_arc(cr, s.x, s.y, robotRadius * scale, 0, 2 * std::numbers::pi);
        cairo_stroke(cr);
        const Vec2 e = at(r.pose.position);
        cairo_new_path(cr);
        cairo_arc(cr, e.x, e.y, robotRadius * scale, 0, 2 * std::numbers::pi);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        moveTo(r.pose.position);
        lineTo(r.pose.position + robotRadius * direction(r.pose.heading));
        cairo_stroke(cr);
    }
    setColour(contactColour);
    cairo_set_line_width(cr, 2.5);
    for (const Robot& r : robots)
        for (const Vec2& p : r.contactPoints) cross(at(p), 6);
    cairo_stroke(cr);

    // Legend.
    const double x = arena.width * scale + 2 * margin;
    double y = margin + 14;
    char line[160];
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 15);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, "proxsteer in the simulated arena");
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);
    std::snprintf(line, sizeof line, "arena '%s', %.0f x %.0f cm, %.0f s, seed %llu", arena.name.c_str(),
                  arena.width * 100, arena.height * 100, result.world.time(),
                  static_cast<unsigned long long>(options.seed));
    cairo_move_to(cr, x, y += 20);
    cairo_show_text(cr, line);
    if (options.lossRate > 0) {
        std::snprintf(line, sizeof line, "radio loss %.0f %% of replies", options.lossRate * 100);
        cairo_move_to(cr, x, y += 16);
        cairo_show_text(cr, line);
    }
    y += 12;
    for (size_t k = 0; k < robots.size(); ++k) {
        const Robot& r = robots[k];
        setColour(robotColours[k]);
        cairo_rectangle(cr, x, y + 8, 14, 10);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        std::snprintf(line, sizeof line, "robot %zu (0x%04X): %.2f m, %d contact%s", k, firstRobotAddress + unsigned(k),
                      r.distance, r.obstacleContacts, r.obstacleContacts == 1 ? "" : "s");
        cairo_move_to(cr, x + 22, y += 18);
        cairo_show_text(cr, line);
        std::snprintf(line, sizeof line, "least clearance %.1f mm, stalled %.1f s", r.leastClearance * 1000,
                      r.stalledSeconds);
        cairo_move_to(cr, x + 22, y += 15);
        cairo_show_text(cr, line);
    }
    if (robots.size() > 1) {
        cairo_set_source_rgb(cr, 0.35, 0.1, 0.1);
        cairo_move_to(cr, x, y += 24);
        cairo_show_text(cr, "All robots get the speeds computed from");
        cairo_move_to(cr, x, y += 15);
        cairo_show_text(cr, "robot 0's sensors: the others steer blind.");
    }
    // Symbols.
    y += 28;
    setColour(legendText);
    cairo_set_line_width(cr, 2);
    cairo_new_path(cr);
    cairo_arc(cr, x + 7, y, 6, 0, 2 * std::numbers::pi);
    cairo_stroke(cr);
    cairo_move_to(cr, x + 22, y + 4);
    cairo_show_text(cr, "start");
    cairo_new_path(cr);
    cairo_arc(cr, x + 7, y += 20, 6, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
    cairo_move_to(cr, x + 22, y + 4);
    cairo_show_text(cr, "end (white tick: heading)");
    setColour(contactColour);
    cross({x + 7, y += 20}, 5);
    cairo_stroke(cr);
    setColour(legendText);
    cairo_move_to(cr, x + 22, y + 4);
    cairo_show_text(cr, "contact with a wall or obstacle");
    auto swatch = [&](const Colour& colour, const char* label, double step) {
        setColour(colour);
        cairo_rectangle(cr, x + 1, y += step, 12, 10);
        cairo_fill(cr);
        setColour(legendText);
        cairo_move_to(cr, x + 22, y + 9);
        cairo_show_text(cr, label);
    };
    swatch(obstacleColour, "wall or obstacle", 14);
    swatch(markColour, "dark floor mark (ground sensors)", 20);

    cairo_destroy(cr);
    const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        error = cairo_status_to_string(status);
        return false;
    }
    return true;
}

} // namespace sim
