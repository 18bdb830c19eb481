// SPDX-License-Identifier: MIT
// Plane geometry for the arena, in metres and radians (counter-clockwise positive).
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace sim {

// A squared distance of `limit` squared times this or more is surely a distance of `limit` or more: hypot and the
// square root of a sum of squares differ by an ulp or two, far inside the margin.
constexpr double sureMargin = 1 + 1e-9;

struct Vec2 {
    double x = 0, y = 0;
};
inline Vec2 operator+(Vec2 a, Vec2 b)
{
    return {a.x + b.x, a.y + b.y};
}
inline Vec2 operator-(Vec2 a, Vec2 b)
{
    return {a.x - b.x, a.y - b.y};
}
inline Vec2 operator*(double k, Vec2 a)
{
    return {k * a.x, k * a.y};
}
inline double dot(Vec2 a, Vec2 b)
{
    return a.x * b.x + a.y * b.y;
}
inline double cross(Vec2 a, Vec2 b)
{
    return a.x * b.y - a.y * b.x;
}
inline double length(Vec2 a)
{
    return std::hypot(a.x, a.y);
}
inline Vec2 direction(double angle)
{
    return {std::cos(angle), std::sin(angle)};
}

struct Segment {
    Vec2 a, b;
};

struct Circle {
    Vec2 centre;
    double radius = 0;
};

constexpr double noHit = std::numeric_limits<double>::infinity();

inline Vec2 closestPoint(const Segment& s, Vec2 p)
{
    const Vec2 ab = s.b - s.a;
    const double len2 = dot(ab, ab);
    const double t = len2 > 0 ? std::clamp(dot(p - s.a, ab) / len2, 0.0, 1.0) : 0.0;
    return s.a + t * ab;
}

// Distance along the ray from `origin` in unit direction `dir` to the segment, or noHit.
inline double rayHit(Vec2 origin, Vec2 dir, const Segment& s)
{
    const Vec2 e = s.b - s.a;
    const double denom = cross(dir, e);
    if (std::abs(denom) < 1e-12) return noHit;
    const Vec2 w = s.a - origin;
    const double t = cross(w, e) / denom;   // along the ray
    const double u = cross(w, dir) / denom; // along the segment
    return (t >= 0 && u >= 0 && u <= 1) ? t : noHit;
}

inline double rayHit(Vec2 origin, Vec2 dir, const Circle& c)
{
    const Vec2 m = origin - c.centre;
    const double b = dot(m, dir);
    const double cc = dot(m, m) - c.radius * c.radius;
    if (cc <= 0) return 0; // the origin is inside
    const double disc = b * b - cc;
    if (disc < 0 || b > 0) return noHit;
    return -b - std::sqrt(disc);
}

// The cosine of the angle between a ray in unit direction `dir` and the normal of the surface it meets: 1 head-on,
// towards 0 at grazing incidence: for a segment the same all along it, for a circle at the point `distance` along
// the ray from `origin` (1 from inside).
inline double incidence(Vec2 dir, const Segment& s)
{
    const Vec2 e = s.b - s.a;
    const double len = length(e);
    return len > 0 ? std::abs(cross(dir, e)) / len : 1.0;
}

inline double incidence(Vec2 origin, Vec2 dir, double distance, const Circle& c)
{
    if (distance <= 0 || c.radius <= 0) return 1.0;
    const Vec2 normal = (origin + distance * dir) - c.centre;
    const double len = length(normal);
    return len > 0 ? std::min(1.0, std::abs(dot(dir, normal)) / len) : 1.0;
}

} // namespace sim
