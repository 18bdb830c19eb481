// SPDX-License-Identifier: MIT
// The unseen arenas (tests/sim/arenas/unseen; its README.md describes each): every file loads, and what its
// description claims of the geometry holds, checked without running any rule: each start is free and can reach every
// other, a robot starting in a trap can leave it and every room can be reached, the passages are as wide as
// described, the things stand as far apart as described, and the ring tracks' robots face the ways described.
//
// A passage's width is that of the widest disc that can go from one place to the other. The clearance (the distance
// to the nearest wall, obstacle or frame edge) is worked out exactly at each point of a lattice 1 mm apart; a
// widest-path search over the lattice (clearance in levels of 0.1 mm, a bucket queue) then gives, for each point,
// the widest way to it from the place. On this lattice a width comes out up to 1.6 mm narrower than the exact one
// (the lattice misses a gap's middle by up to 0.7 mm, a level floors by up to 0.1 mm) and at most 1 mm wider; a way
// under 1 mm wide is not told from none (two lattice points 1 mm apart on either side of a thin wall).
// Gaps between things are worked out exactly, from the shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "arena.h"
#include "body.h"
#include "test_support.h"

namespace sim {
namespace {

constexpr double latticeStep = 0.001;    // m between lattice points
constexpr double levelStep = 0.0001;     // m of clearance per level
constexpr double farthest = 0.16;        // m: the most clearance a lattice tells (passages up to 32 cm wide)
constexpr double widthTolerance = 0.002; // m: a passage's width on the lattice against the one described
constexpr double gapTolerance = 5e-5;    // m: an exact gap, as the files write it (to 0.01 mm)
constexpr double startRoom = 0.01;       // m: the least room around a robot's body where it starts
constexpr double startsApart = 2 * robotRadius + 0.02; // m between two starts' centres
// Clearance at which a robot's centre surely fits on the lattice, and at which a point is surely room for one.
constexpr double fits = robotRadius + 0.001, room = robotRadius + 0.002;
constexpr uint16_t maxLevel = static_cast<uint16_t>(farthest / levelStep);

uint16_t levelOf(double clearance)
{
    return static_cast<uint16_t>(std::min(farthest, std::max(0.0, clearance)) / levelStep);
}

// Whether p lies inside the polygon, by the even-odd rule (as the arena's regions count it).
bool inside(const std::vector<Vec2>& polygon, Vec2 p)
{
    bool in = false;
    for (size_t k = 0, j = polygon.size() - 1; k < polygon.size(); j = k++) {
        const Vec2 a = polygon[k], b = polygon[j];
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) in = !in;
    }
    return in;
}

// The exact distance from p to the nearest wall, obstacle or frame edge (0 inside a block).
double clearance(const Arena& a, Vec2 p)
{
    double d = std::min({p.x, p.y, a.width - p.x, a.height - p.y});
    for (const Segment& w : a.walls) d = std::min(d, length(p - closestPoint(w, p)));
    for (const Circle& c : a.pillars) d = std::min(d, std::max(0.0, length(p - c.centre) - c.radius));
    for (const auto& b : a.blocks)
        if (inside(b, p)) return 0;
    return d;
}

// The arena's clearance on the lattice, and widest ways over it.
class Lattice {
public:
    // Clearance beyond `reach` (at most farthest) counts as `reach`: each thing is drawn into the points within
    // `reach` of it, so that a lattice costs what its widest claim needs.
    Lattice(const Arena& a, double reach)
        : columns_(static_cast<int>(std::ceil(a.width / latticeStep))),
          rows_(static_cast<int>(std::ceil(a.height / latticeStep)))
    {
        reach = std::min(reach, farthest);
        std::vector<float> d(static_cast<size_t>(columns_) * rows_);
        for (int j = 0; j < rows_; ++j)
            for (int i = 0; i < columns_; ++i) {
                const Vec2 p = at(i, j);
                d[cell(i, j)] = static_cast<float>(std::min({p.x, p.y, a.width - p.x, a.height - p.y, reach}));
            }
        for (const Segment& w : a.walls)
            near({w.a, w.b}, reach, [&](size_t k, Vec2 p) {
                const Vec2 off = p - closestPoint(w, p);
                d[k] = std::min(d[k], static_cast<float>(std::sqrt(dot(off, off))));
            });
        for (const Circle& c : a.pillars)
            near({c.centre - Vec2 {c.radius, c.radius}, c.centre + Vec2 {c.radius, c.radius}}, reach,
                 [&](size_t k, Vec2 p) {
                     const Vec2 off = p - c.centre;
                     d[k] = std::min(d[k], static_cast<float>(std::max(0.0, std::sqrt(dot(off, off)) - c.radius)));
                 });
        for (const auto& b : a.blocks) fillConvex(b, d);
        level_.resize(d.size());
        for (size_t k = 0; k < d.size(); ++k) level_[k] = levelOf(d[k]);
    }

    // Per lattice point, the clearance level of the widest way to it from p (0: none).
    std::vector<uint16_t> widestFrom(Vec2 p) const
    {
        std::vector<uint16_t> way(level_.size(), 0);
        std::vector<std::vector<uint32_t>> bucket(maxLevel + 1);
        const uint32_t from = index(p);
        way[from] = level_[from];
        bucket[way[from]].push_back(from);
        for (int l = maxLevel; l > 0; --l) {
            std::vector<uint32_t>& now = bucket[l]; // grows while it is read: indexed, not iterated
            for (size_t n = 0; n < now.size(); ++n) {
                const uint32_t q = now[n];
                if (way[q] != l) continue; // reached more widely since
                const auto visit = [&](uint32_t r) {
                    const uint16_t w = std::min(static_cast<uint16_t>(l), level_[r]);
                    if (w > way[r]) way[r] = w, bucket[w].push_back(r);
                };
                const uint32_t i = q % columns_, j = q / columns_;
                if (i > 0) visit(q - 1);
                if (i + 1 < static_cast<uint32_t>(columns_)) visit(q + 1);
                if (j > 0) visit(q - columns_);
                if (j + 1 < static_cast<uint32_t>(rows_)) visit(q + columns_);
            }
            std::vector<uint32_t>().swap(now);
        }
        return way;
    }

    uint32_t index(Vec2 p) const
    {
        const int i = std::clamp(static_cast<int>(p.x / latticeStep), 0, columns_ - 1);
        const int j = std::clamp(static_cast<int>(p.y / latticeStep), 0, rows_ - 1);
        return cell(i, j);
    }
    static double width(uint16_t level) { return 2 * levelStep * level; }
    // The widest way to any lattice point inside the polygon (or outside it).
    uint16_t widestInto(const std::vector<uint16_t>& way, const std::vector<Vec2>& polygon, bool in = true) const
    {
        const auto [lo, hi] = boxAround(polygon);
        uint16_t best = 0;
        for (int j = 0; j < rows_; ++j)
            for (int i = 0; i < columns_; ++i) {
                const uint32_t k = cell(i, j);
                if (way[k] <= best) continue;
                const Vec2 p = at(i, j);
                const bool inBox = p.x >= lo.x && p.x <= hi.x && p.y >= lo.y && p.y <= hi.y;
                if ((inBox && inside(polygon, p)) == in) best = way[k];
            }
        return best;
    }
    uint16_t widestOutOf(const std::vector<uint16_t>& way, const std::vector<Vec2>& polygon) const
    {
        return widestInto(way, polygon, false);
    }
    // Lattice points with room for a robot that the way does not reach with a robot's width.
    size_t unreached(const std::vector<uint16_t>& way) const
    {
        size_t missed = 0;
        for (size_t k = 0; k < level_.size(); ++k) missed += level_[k] >= levelOf(room) && way[k] < levelOf(fits);
        return missed;
    }

private:
    Vec2 at(int i, int j) const { return {(i + 0.5) * latticeStep, (j + 0.5) * latticeStep}; }
    uint32_t cell(int i, int j) const { return static_cast<uint32_t>(j) * columns_ + i; }

    static std::pair<Vec2, Vec2> boxAround(const std::vector<Vec2>& points)
    {
        Vec2 lo = points[0], hi = points[0];
        for (const Vec2& q : points)
            lo = {std::min(lo.x, q.x), std::min(lo.y, q.y)}, hi = {std::max(hi.x, q.x), std::max(hi.y, q.y)};
        return {lo, hi};
    }

    // Calls f(index, point) for every lattice point within `reach` of the box around the points.
    template <typename F>
    void near(const std::vector<Vec2>& points, double reach, F&& f) const
    {
        const auto [lo, hi] = boxAround(points);
        const int i0 = std::max(0, static_cast<int>((lo.x - reach) / latticeStep));
        const int j0 = std::max(0, static_cast<int>((lo.y - reach) / latticeStep));
        const int i1 = std::min(columns_ - 1, static_cast<int>((hi.x + reach) / latticeStep));
        const int j1 = std::min(rows_ - 1, static_cast<int>((hi.y + reach) / latticeStep));
        for (int j = j0; j <= j1; ++j)
            for (int i = i0; i <= i1; ++i) f(cell(i, j), at(i, j));
    }

    // No clearance inside a convex polygon: per row, the stretch between where its edges cross the row.
    void fillConvex(const std::vector<Vec2>& polygon, std::vector<float>& d) const
    {
        const auto [lo, hi] = boxAround(polygon);
        const int j0 = std::max(0, static_cast<int>(lo.y / latticeStep));
        const int j1 = std::min(rows_ - 1, static_cast<int>(hi.y / latticeStep));
        for (int j = j0; j <= j1; ++j) {
            const double y = at(0, j).y;
            double x0 = HUGE_VAL, x1 = -HUGE_VAL;
            for (size_t k = 0; k < polygon.size(); ++k) {
                const Vec2 p = polygon[k], q = polygon[(k + 1) % polygon.size()];
                if ((p.y - y) * (q.y - y) > 0 || p.y == q.y) continue;
                const double x = p.x + (y - p.y) * (q.x - p.x) / (q.y - p.y);
                x0 = std::min(x0, x), x1 = std::max(x1, x);
            }
            if (x0 > x1) continue; // the row passes beside it
            for (int i = std::max(0, static_cast<int>(std::ceil(x0 / latticeStep - 0.5)));
                 i < columns_ && at(i, j).x <= x1; ++i)
                d[cell(i, j)] = 0;
        }
    }

    int columns_, rows_;
    std::vector<uint16_t> level_;
};

// --- gaps between things, exactly -----------------------------------------------------------------------------------

// A thing standing on its own: a pillar, a block, or a wall that is neither the boundary nor a block's edge.
struct Thing {
    std::vector<Vec2> polygon; // a block's corners, a wall's two ends, or empty for a pillar
    Circle disc;
};

bool crosses(const Segment& s, const Segment& t)
{
    const auto side = [](Vec2 a, Vec2 b, Vec2 c) { return cross(b - a, c - a); };
    return side(s.a, s.b, t.a) * side(s.a, s.b, t.b) < 0 && side(t.a, t.b, s.a) * side(t.a, t.b, s.b) < 0;
}

double between(const Segment& s, const Segment& t)
{
    if (crosses(s, t)) return 0;
    return std::min({length(s.a - closestPoint(t, s.a)), length(s.b - closestPoint(t, s.b)),
                     length(t.a - closestPoint(s, t.a)), length(t.b - closestPoint(s, t.b))});
}

std::vector<Segment> edgesOf(const Thing& t)
{
    std::vector<Segment> e;
    if (t.polygon.size() == 2) return {{t.polygon[0], t.polygon[1]}};
    for (size_t k = 0; k < t.polygon.size(); ++k) e.push_back({t.polygon[k], t.polygon[(k + 1) % t.polygon.size()]});
    return e;
}

double pointTo(const Thing& t, Vec2 p)
{
    if (t.polygon.empty()) return std::max(0.0, length(p - t.disc.centre) - t.disc.radius);
    if (t.polygon.size() > 2 && inside(t.polygon, p)) return 0;
    double d = HUGE_VAL;
    for (const Segment& e : edgesOf(t)) d = std::min(d, length(p - closestPoint(e, p)));
    return d;
}

double between(const Thing& s, const Thing& t)
{
    if (s.polygon.empty()) return std::max(0.0, pointTo(t, s.disc.centre) - s.disc.radius);
    if (t.polygon.empty()) return std::max(0.0, pointTo(s, t.disc.centre) - t.disc.radius);
    for (const Vec2& p : s.polygon)
        if (t.polygon.size() > 2 && inside(t.polygon, p)) return 0;
    for (const Vec2& p : t.polygon)
        if (s.polygon.size() > 2 && inside(s.polygon, p)) return 0;
    double d = HUGE_VAL;
    for (const Segment& e : edgesOf(s))
        for (const Segment& f : edgesOf(t)) d = std::min(d, between(e, f));
    return d;
}

double toFrame(const Arena& a, const Thing& t)
{
    if (t.polygon.empty()) {
        const Vec2 c = t.disc.centre;
        return std::min({c.x, c.y, a.width - c.x, a.height - c.y}) - t.disc.radius;
    }
    double d = HUGE_VAL;
    for (const Vec2& p : t.polygon) d = std::min({d, p.x, p.y, a.width - p.x, a.height - p.y});
    return d;
}

// The arena's things. Its walls are the boundary's four (when it has one), then the listed walls, then each block's
// edges (the parser's order); `boundary` says whether the first four are the boundary's.
std::vector<Thing> thingsOf(const Arena& a, bool boundary)
{
    size_t blockEdges = 0;
    for (const auto& b : a.blocks) blockEdges += b.size();
    const size_t first = boundary ? 4 : 0;
    std::vector<Thing> things;
    for (size_t k = first; k + blockEdges < a.walls.size(); ++k) things.push_back({{a.walls[k].a, a.walls[k].b}, {}});
    for (const Circle& c : a.pillars) things.push_back({{}, c});
    for (const auto& b : a.blocks) things.push_back({b, {}});
    return things;
}

// --- what the descriptions claim --------------------------------------------------------------------------------

// From a place to another (or out of a region), the widest way is `width` wide. A place is a start (its index) or a
// point; a claim's places must have room for the width themselves, else it would measure them.
struct Passage {
    int fromStart = -1;
    Vec2 from {};
    int toStart = -1;
    Vec2 to {};
    const char* outOf = nullptr; // a region's name: the widest way to anywhere outside it
    double width = 0;            // m; 0: none at all (a solid island, the outside of a closed wall)
    const char* what = "";
};

struct Range {
    double least = 0, most = 0; // m; most 0: no claim
};

struct Claims {
    const char* arena;
    size_t starts;
    int things = -1; // pillars, blocks and free walls; -1: not claimed
    std::vector<Passage> passages {};
    Range apart {};        // the least gap between two things
    Range fromWalls {};    // the least gap between a thing and the frame
    int exactPairs = 0;    // pairs of things exactly apart.least apart, at least
    bool onePiece = false; // every place with room for a robot can be reached from the starts
    Vec2 ringCentre {};
    const char* senses = nullptr; // per start: '+' heading counter-clockwise about ringCentre, '-' clockwise
};

Passage fromStartTo(int from, int to, double width, const char* what)
{
    return {.fromStart = from, .toStart = to, .width = width, .what = what};
}
Passage fromStartToPoint(int from, Vec2 to, double width, const char* what)
{
    return {.fromStart = from, .to = to, .width = width, .what = what};
}
Passage fromPointTo(Vec2 from, Vec2 to, double width, const char* what)
{
    return {.from = from, .to = to, .width = width, .what = what};
}
Passage outOf(Vec2 from, const char* region, double width, const char* what)
{
    return {.from = from, .outOf = region, .width = width, .what = what};
}
Passage startOutOf(int from, const char* region, double width, const char* what)
{
    return {.fromStart = from, .outOf = region, .width = width, .what = what};
}

const std::vector<Claims>& claims()
{
    static const std::vector<Claims> all = {
        {.arena = "chicane",
         .starts = 8,
         .passages = {startOutOf(0, "corridor", 0.09, "out of the corridor past a baffle: 9 cm"),
                      fromStartTo(0, 1, 0.09, "from one robot in the corridor to the other: 9 cm"),
                      fromPointTo({0.15, 0.15}, {1.95, 0.65}, 0.30, "the room round the corridor: 30 cm")}},
        {.arena = "zigzag",
         .starts = 4,
         .passages = {startOutOf(0, "corridor", 0.12, "the corridor: 12 cm"),
                      fromStartTo(0, 1, 0.12, "from the second leg to the fifth: 12 cm")}},
        {.arena = "spiral", .starts = 4, .passages = {startOutOf(0, "spiral", 0.15, "the spiral's corridor: 15 cm")}},
        {.arena = "round-room",
         .starts = 8,
         .passages = {fromPointTo({0.85, 0.85}, {0.1, 0.1}, 0.01, "out between two boards: 1 cm")}},
        {.arena = "comb",
         .starts = 8,
         .passages = {fromStartToPoint(2, {0.53, 0.97}, 0.06, "into the 6 cm bay"),
                      fromStartToPoint(2, {0.595, 0.965}, 0.07, "into the 7 cm bay"),
                      fromStartToPoint(2, {0.67, 0.96}, 0.08, "into the 8 cm bay"),
                      fromStartToPoint(2, {0.755, 0.955}, 0.09, "into the 9 cm bay"),
                      fromStartToPoint(2, {0.85, 0.95}, 0.10, "into the 10 cm bay"),
                      fromStartToPoint(2, {0.96, 0.94}, 0.12, "into the 12 cm bay"),
                      fromStartToPoint(2, {1.095, 0.925}, 0.15, "into the 15 cm bay"),
                      fromStartToPoint(2, {1.1, 0.05}, 0.10, "into a south bay: 10 cm"),
                      outOf({1.095, 0.925}, "bay-15cm", 0.15, "out of the 15 cm bay"),
                      outOf({1.1, 0.05}, "bay-10cm", 0.10, "out of the 10 cm bay")}},
        {.arena = "boxes-85",
         .starts = 8,
         .things = 85,
         .apart = {0.075, 0.075},
         .fromWalls = {0.075, 0.075},
         .exactPairs = 5 * 8 + 5 * 7 + 9, // neighbours in each row, and each row to the one before
         .onePiece = true},
        {.arena = "corridor-niches",
         .starts = 8,
         .passages = {fromStartTo(0, 1, 0.15, "end to end: 15 cm"),
                      fromStartToPoint(0, {0.5, 0.29}, 0.12, "into a north niche: 12 cm"),
                      fromStartToPoint(0, {1.0, 0.06}, 0.12, "into a south niche: 12 cm")}},
        {.arena = "closed-box", .starts = 8, .passages = {outOf({0.8, 0.6}, "box", 0.10, "the box's one exit: 10 cm")}},
        {.arena = "closed-box-corner",
         .starts = 4,
         .passages = {outOf({0.6, 0.5}, "box", 0.10, "the box's one exit, at its corner: 10 cm")}},
        {.arena = "shallow-branches", .starts = 8},
        {.arena = "cross",
         .starts = 8,
         .passages = {fromStartTo(0, 1, 0.15, "north arm to south arm: 15 cm"),
                      fromStartTo(2, 3, 0.15, "east arm to west arm: 15 cm")}},
        {.arena = "ring-track",
         .starts = 8,
         .passages = {fromStartTo(0, 2, 0.15, "round the track: 15 cm"),
                      fromStartToPoint(0, {0.7, 0.7}, 0, "the island is solid"),
                      fromStartToPoint(0, {0.05, 0.05}, 0, "the outer wall is closed")},
         .ringCentre = {0.7, 0.7},
         .senses = "-+-++-+-"},
        {.arena = "sparse-room",
         .starts = 8,
         .things = 6,
         .apart = {0.40, 1.0},
         .fromWalls = {0.40, 1.0},
         .onePiece = true},
        {.arena = "posts-10cm",
         .starts = 8,
         .things = 187,
         .passages = {fromStartTo(0, 1, 0.09, "across the posts: 9 cm")},
         .apart = {0.09, 0.09},
         .fromWalls = {0.095, 0.095},
         .onePiece = true},
        {.arena = "posts-12cm",
         .starts = 8,
         .things = 144,
         .apart = {0.09, 0.11},
         .fromWalls = {0.105, 0.125},
         .onePiece = true},
        {.arena = "posts-15cm-turned",
         .starts = 8,
         .passages = {fromStartTo(0, 1, 0.14, "across the posts: 14 cm")},
         .apart = {0.14, 0.14},
         .fromWalls = {0.065, 1.0},
         .onePiece = true},
        {.arena = "rooms-corridor-10cm",
         .starts = 8,
         .passages = {startOutOf(0, "corridor", 0.10, "out of the corridor: 10 cm"),
                      fromStartTo(2, 3, 0.10, "from room to room: 10 cm")}},
        {.arena = "ring-narrow",
         .starts = 4,
         .passages = {fromStartTo(0, 2, 0.10, "round the track: 10 cm"),
                      fromStartToPoint(0, {0.5, 0.5}, 0, "the island is solid"),
                      fromStartToPoint(0, {0.03, 0.03}, 0, "the outer wall is closed")},
         .ringCentre = {0.5, 0.5},
         .senses = "----"},
        {.arena = "ring-square",
         .starts = 8,
         .passages = {fromStartTo(0, 2, 0.12, "round the track: 12 cm"),
                      fromStartToPoint(0, {0.6, 0.6}, 0, "the island is solid"),
                      fromStartToPoint(0, {0.05, 0.05}, 0, "the outer wall is closed")},
         .ringCentre = {0.6, 0.6},
         .senses = "++++++++"},
        {.arena = "ring-oval",
         .starts = 8,
         .passages = {fromStartTo(0, 1, 0.20, "round the track: 20 cm"),
                      fromStartToPoint(0, {1.0, 0.5}, 0, "the island is solid"),
                      fromStartToPoint(0, {0.03, 0.03}, 0, "the outer wall is closed")},
         .ringCentre = {1.0, 0.5},
         .senses = "+-+-+-+-"},
        {.arena = "ring-wide",
         .starts = 8,
         .passages = {fromStartTo(0, 2, 0.30, "round the track: 30 cm"),
                      fromStartToPoint(0, {0.9, 0.9}, 0, "the island is solid")},
         .ringCentre = {0.9, 0.9},
         .senses = "-+-++-+-"},
        {.arena = "clutter-small",
         .starts = 4,
         .things = 12,
         .apart = {0.09, 1.0},
         .fromWalls = {0.08, 1.0},
         .onePiece = true},
        {.arena = "clutter-medium",
         .starts = 8,
         .things = 30,
         .apart = {0.08, 1.0},
         .fromWalls = {0.08, 1.0},
         .onePiece = true},
        {.arena = "clutter-large",
         .starts = 8,
         .things = 60,
         .apart = {0.08, 1.0},
         .fromWalls = {0.08, 1.0},
         .onePiece = true},
        {.arena = "clutter-dense",
         .starts = 8,
         .things = 45,
         .apart = {0.065, 1.0},
         .fromWalls = {0.07, 1.0},
         .onePiece = true},
    };
    return all;
}

// gtest shows a parameter by this (else as its bytes).
void PrintTo(const Claims& c, std::ostream* out)
{
    *out << c.arena;
}

std::string path(const Claims& c)
{
    return std::string(UNSEEN_ARENA_DIR "/") + c.arena + ".json";
}

std::string centimetres(double m)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f cm", 100 * m);
    return text;
}

class UnseenArena : public testing::TestWithParam<Claims> {};

TEST_P(UnseenArena, GeometryIsAsDescribed)
{
    const Claims& c = GetParam();
    const std::string text = testsupport::readFile(path(c));
    ASSERT_EQ(text.rfind("// ", 0), 0u) << "its first line says what it is";
    Arena a;
    ASSERT_NO_THROW(a = loadArena(path(c)));
    EXPECT_EQ(a.name, c.arena);
    ASSERT_EQ(a.starts.size(), c.starts);
    const bool boundary = text.find("\"boundary\": true") != std::string::npos;

    // Starts: room around each body, apart from each other.
    for (size_t k = 0; k < a.starts.size(); ++k) {
        const Vec2 p = a.starts[k].position;
        EXPECT_GE(clearance(a, p), robotRadius + startRoom) << "start " << k << " has little room";
        for (size_t j = 0; j < k; ++j)
            EXPECT_GE(length(p - a.starts[j].position), startsApart) << "starts " << j << " and " << k;
    }

    // Reachability, all from start 0: the starts are one piece, and every trap and room is joined to it.
    double widest = room;
    for (const Passage& p : c.passages) widest = std::max(widest, p.width / 2);
    const Lattice lattice(a, widest + 0.005);
    std::map<uint32_t, std::vector<uint16_t>> ways; // per place, its widest ways
    const auto waysFrom = [&](Vec2 p) -> const std::vector<uint16_t>& {
        const uint32_t k = lattice.index(p);
        if (!ways.count(k)) ways[k] = lattice.widestFrom(p);
        return ways[k];
    };
    const std::vector<uint16_t>& fromStart0 = waysFrom(a.starts[0].position);
    for (size_t k = 1; k < a.starts.size(); ++k)
        EXPECT_GE(fromStart0[lattice.index(a.starts[k].position)], levelOf(fits))
            << "start " << k << " cannot be reached from start 0";
    for (const Region& r : a.regions) {
        SCOPED_TRACE("region " + r.name);
        if (r.kind == Region::Kind::trap) {
            EXPECT_TRUE(std::any_of(a.starts.begin(), a.starts.end(), [&](const Pose& s) {
                return r.contains(s.position);
            })) << "a trap no robot starts in measures nothing";
            EXPECT_GE(lattice.widestOutOf(fromStart0, r.polygon), levelOf(fits)) << "no way out of it";
        } else {
            bool reached = false;
            for (size_t k = 0; k < a.starts.size(); ++k) {
                const Vec2 p = a.starts[k].position;
                reached = reached || (!r.contains(p) && fromStart0[lattice.index(p)] >= levelOf(fits));
            }
            EXPECT_TRUE(reached) << "no robot starts outside it";
            EXPECT_GE(lattice.widestInto(fromStart0, r.polygon), levelOf(fits)) << "no way into it";
        }
    }
    if (c.onePiece) {
        EXPECT_EQ(lattice.unreached(fromStart0), 0u) << "lattice points with room that no start reaches";
    }

    // The passages described.
    for (const Passage& p : c.passages) {
        SCOPED_TRACE(p.what);
        const Vec2 from = p.fromStart >= 0 ? a.starts.at(p.fromStart).position : p.from;
        ASSERT_GE(clearance(a, from), p.width / 2 - widthTolerance) << "the claim's starting place is narrower";
        const std::vector<uint16_t>& way = waysFrom(from);
        double width = 0;
        if (p.outOf) {
            const auto r =
                std::find_if(a.regions.begin(), a.regions.end(), [&](const Region& g) { return g.name == p.outOf; });
            ASSERT_NE(r, a.regions.end()) << "no region " << p.outOf;
            width = Lattice::width(lattice.widestOutOf(way, r->polygon));
        } else {
            const Vec2 to = p.toStart >= 0 ? a.starts.at(p.toStart).position : p.to;
            if (p.width > 0) {
                ASSERT_GE(clearance(a, to), p.width / 2 - widthTolerance) << "the claim's end place is narrower";
            }
            width = Lattice::width(way[lattice.index(to)]);
        }
        EXPECT_NEAR(width, p.width, widthTolerance) << "measured " << centimetres(width);
        RecordProperty(std::string("passage: ") + p.what, centimetres(width));
    }

    // Gaps between things, exactly.
    const std::vector<Thing> things = thingsOf(a, boundary);
    if (c.things >= 0) {
        EXPECT_EQ(things.size(), static_cast<size_t>(c.things)) << "things";
    }
    if (c.apart.most > 0 || c.fromWalls.most > 0) {
        double apart = HUGE_VAL, fromWalls = HUGE_VAL;
        int exact = 0;
        for (size_t k = 0; k < things.size(); ++k) {
            const double w = toFrame(a, things[k]);
            fromWalls = std::min(fromWalls, w);
            for (size_t j = 0; j < k; ++j) {
                const double d = between(things[k], things[j]);
                apart = std::min(apart, d);
                exact += std::abs(d - c.apart.least) <= gapTolerance;
            }
        }
        if (c.apart.most > 0) {
            EXPECT_GE(apart, c.apart.least - gapTolerance) << "least gap between things";
            EXPECT_LE(apart, c.apart.most + gapTolerance) << "least gap between things";
        }
        if (c.fromWalls.most > 0) {
            EXPECT_GE(fromWalls, c.fromWalls.least - gapTolerance) << "least gap to the walls";
            EXPECT_LE(fromWalls, c.fromWalls.most + gapTolerance) << "least gap to the walls";
        }
        EXPECT_GE(exact, c.exactPairs) << "gaps of exactly " << centimetres(c.apart.least);
        RecordProperty("least gap between things", centimetres(apart));
        RecordProperty("least gap to the walls", centimetres(fromWalls));
    }

    // The rings' directions.
    if (c.senses) {
        ASSERT_EQ(std::string(c.senses).size(), a.starts.size());
        for (size_t k = 0; k < a.starts.size(); ++k) {
            const double turn = cross(a.starts[k].position - c.ringCentre, direction(a.starts[k].heading));
            EXPECT_EQ(turn > 0 ? '+' : '-', c.senses[k]) << "start " << k << " faces the other way round";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Arenas, UnseenArena, testing::ValuesIn(claims()),
                         [](const testing::TestParamInfo<Claims>& info) {
                             std::string name = info.param.arena;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Every file of the folder has its claims here, and every arena claimed has its file: a file added or renamed
// without its claims fails here rather than going unchecked.
TEST(UnseenArenas, EachFileHasItsClaims)
{
    std::set<std::string> files, claimed;
    for (const auto& entry : std::filesystem::directory_iterator(UNSEEN_ARENA_DIR))
        if (entry.path().extension() == ".json") files.insert(entry.path().stem().string());
    for (const Claims& c : claims()) EXPECT_TRUE(claimed.insert(c.arena).second) << c.arena << " is claimed twice";
    EXPECT_EQ(files, claimed);
}

} // namespace
} // namespace sim
