// An arena: walls, obstacles, dark floor marks and the robots' starting poses.
#pragma once

#include <string>
#include <vector>

#include "geometry.h"

namespace sim {

struct Pose {
    Vec2 position;
    double heading = 0; // radians, 0 along +x
};

// A floor mark: a dark disc or a dark convex polygon.
struct Mark {
    std::vector<Vec2> polygon; // empty for a disc
    Circle disc;
};

struct Arena {
    std::string name;
    double width = 1, height = 1;      // metres: the picture's frame, from (0, 0)
    std::vector<Segment> walls;        // walls and the edges of polygonal obstacles
    std::vector<Circle> pillars;       // round obstacles
    std::vector<std::vector<Vec2>> blocks; // polygonal obstacles (for the picture; their edges are in walls)
    std::vector<Mark> marks;
    std::vector<Pose> starts;          // one per robot, robot 0 first

    bool isDark(Vec2 p) const;
};

// Built-in arenas by name; names() lists them, the first is the default.
std::vector<std::string> builtinArenaNames();
bool builtinArena(const std::string& name, Arena& arena);
// Reads an arena from JSON (see arenas/sample.json); on a fault returns false with the reason in error.
bool parseArena(const std::string& json, Arena& arena, std::string& error);

} // namespace sim
