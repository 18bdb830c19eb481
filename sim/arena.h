// SPDX-License-Identifier: MIT
// An arena: walls, obstacles, dark floor marks and the robots' starting poses.
#pragma once

#include <stdexcept>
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

// A named part of the arena whose leaving and entering the simulator reports per robot (the time the robot's centre
// first left it, and first entered it). A "trap" is one a robot starting inside is to get out of (a corridor, a slot,
// a wedge); a "room" is one a robot starting elsewhere is to reach (through a doorway). Only the figures use them.
struct Region {
    enum class Kind { trap, room };
    std::string name;
    Kind kind = Kind::trap;
    std::vector<Vec2> polygon; // its outline; a point is inside by the even-odd rule
    bool contains(Vec2 p) const;
};

struct Arena {
    std::string name;
    double width = 1, height = 1;          // metres: the picture's frame, from (0, 0)
    std::vector<Segment> walls;            // walls and the edges of polygonal obstacles
    std::vector<Circle> pillars;           // round obstacles
    std::vector<std::vector<Vec2>> blocks; // polygonal obstacles (for the picture; their edges are in walls)
    std::vector<Mark> marks;
    std::vector<Pose> starts; // one per robot, robot 0 first
    std::vector<Region> regions;

    bool isDark(Vec2 p) const;
};

// Limits of an arena file, so that every accepted arena can be simulated and drawn.
constexpr double minArenaSide = 0.1;      // m: room for a robot (5 cm across) to move
constexpr double maxArenaSide = 1000;     // m
constexpr double minFeature = 0.001;      // m: the shortest wall or edge, the smallest radius or size
constexpr size_t maxArenaItems = 100'000; // walls, pillars, blocks or marks, each
constexpr size_t maxPolygonPoints = 1000;
constexpr size_t maxArenaBytes = 8 << 20; // bytes of an arena file: its parse tree takes about 14 times that
constexpr size_t maxNameLength = 200;     // characters of an arena's name
constexpr size_t maxRegions = 16;         // named regions: each costs a test per robot and step

// Every fault of an arena: what is wrong and where ("pillars[3]: radius must be a number").
struct ArenaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Built-in arenas by name; names() lists them, the first is the default.
std::vector<std::string> builtinArenaNames();
bool isBuiltinArena(const std::string& name);
Arena builtinArena(const std::string& name); // throws ArenaError for an unknown name
// Reads an arena from JSON (see arenas/sample.json); throws ArenaError naming the field at fault.
Arena parseArena(const std::string& json);
// A built-in arena by name, else the arena file at that path; throws ArenaError prefixed with the file's name.
Arena loadArena(const std::string& nameOrPath);
// Refuses an arena with fewer starting poses than robots.
void requireStarts(const Arena& arena, int robots);

} // namespace sim
