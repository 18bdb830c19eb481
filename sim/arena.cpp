#include "arena.h"

#include <numbers>

#include <nlohmann/json.hpp>

namespace sim {
namespace {

// The built-in arenas, in the same format as an arena file.
struct Builtin {
    const char* name;
    const char* json;
};
const Builtin builtins[] = {
    {"pillars", R"({
        "name": "pillars", "size": [1.6, 1.2], "boundary": true,
        "pillars": [[0.45, 0.40, 0.07], [1.10, 0.35, 0.05], [0.80, 0.80, 0.08], [1.30, 0.85, 0.06]],
        "blocks": [{"centre": [0.40, 0.90], "size": [0.24, 0.08], "angle": 30}],
        "marks": [{"disc": [1.05, 0.60, 0.10]}, {"rect": {"centre": [0.25, 0.20], "size": [0.20, 0.12], "angle": 0}}],
        "starts": [[0.20, 0.60, 0], [1.40, 0.20, 135], [1.40, 1.00, 200], [0.80, 0.20, 90]]
    })"},
    {"corridor", R"({
        "name": "corridor", "size": [2.0, 0.8], "boundary": true,
        "walls": [[0.5, 0.0, 0.5, 0.5], [1.0, 0.8, 1.0, 0.3], [1.5, 0.0, 1.5, 0.5]],
        "pillars": [[1.75, 0.55, 0.05]],
        "marks": [{"disc": [0.75, 0.4, 0.08]}],
        "starts": [[0.25, 0.25, 90], [1.75, 0.25, 90], [0.75, 0.15, 90], [1.25, 0.65, 270]]
    })"},
    {"square", R"({
        "name": "square", "size": [1.0, 1.0], "boundary": true,
        "blocks": [{"centre": [0.5, 0.5], "size": [0.2, 0.2], "angle": 45}],
        "starts": [[0.15, 0.15, 0], [0.85, 0.85, 180], [0.15, 0.85, 270], [0.85, 0.15, 90]]
    })"},
};

constexpr double degrees = std::numbers::pi / 180;

std::vector<Vec2> rectangle(const nlohmann::json& j)
{
    const Vec2 c{j.at("centre").at(0).get<double>(), j.at("centre").at(1).get<double>()};
    const double w = j.at("size").at(0).get<double>() / 2, h = j.at("size").at(1).get<double>() / 2;
    const double a = j.value("angle", 0.0) * degrees;
    std::vector<Vec2> corners;
    for (Vec2 local : {Vec2{-w, -h}, Vec2{w, -h}, Vec2{w, h}, Vec2{-w, h}})
        corners.push_back(c + Vec2{local.x * std::cos(a) - local.y * std::sin(a), local.x * std::sin(a) + local.y * std::cos(a)});
    return corners;
}

std::vector<Vec2> polygonOf(const nlohmann::json& j)
{
    if (j.contains("polygon")) {
        std::vector<Vec2> points;
        for (const auto& p : j.at("polygon")) points.push_back({p.at(0).get<double>(), p.at(1).get<double>()});
        if (points.size() < 3) throw std::invalid_argument("a polygon needs three points at least");
        return points;
    }
    return rectangle(j);
}

bool inside(const std::vector<Vec2>& polygon, Vec2 p)
{
    bool in = false;
    for (size_t k = 0, j = polygon.size() - 1; k < polygon.size(); j = k++) {
        const Vec2 a = polygon[k], b = polygon[j];
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) in = !in;
    }
    return in;
}

} // namespace

bool Arena::isDark(Vec2 p) const
{
    for (const Mark& m : marks) {
        if (m.polygon.empty() ? length(p - m.disc.centre) <= m.disc.radius : inside(m.polygon, p)) return true;
    }
    return false;
}

std::vector<std::string> builtinArenaNames()
{
    std::vector<std::string> names;
    for (const Builtin& b : builtins) names.push_back(b.name);
    return names;
}

bool builtinArena(const std::string& name, Arena& arena)
{
    for (const Builtin& b : builtins) {
        if (name != b.name) continue;
        std::string error;
        return parseArena(b.json, arena, error);
    }
    return false;
}

bool parseArena(const std::string& text, Arena& arena, std::string& error)
{
    try {
        const nlohmann::json j = nlohmann::json::parse(text, nullptr, true, true); // comments allowed
        Arena a;
        a.name = j.value("name", "arena");
        a.width = j.at("size").at(0).get<double>();
        a.height = j.at("size").at(1).get<double>();
        if (!(a.width > 0 && a.height > 0)) throw std::invalid_argument("the size must be positive");
        if (j.value("boundary", true)) {
            const Vec2 c[4] = {{0, 0}, {a.width, 0}, {a.width, a.height}, {0, a.height}};
            for (int k = 0; k < 4; ++k) a.walls.push_back({c[k], c[(k + 1) % 4]});
        }
        for (const auto& w : j.value("walls", nlohmann::json::array()))
            a.walls.push_back({{w.at(0).get<double>(), w.at(1).get<double>()}, {w.at(2).get<double>(), w.at(3).get<double>()}});
        for (const auto& p : j.value("pillars", nlohmann::json::array())) {
            const Circle c{{p.at(0).get<double>(), p.at(1).get<double>()}, p.at(2).get<double>()};
            if (!(c.radius > 0)) throw std::invalid_argument("a pillar's radius must be positive");
            a.pillars.push_back(c);
        }
        for (const auto& b : j.value("blocks", nlohmann::json::array())) {
            std::vector<Vec2> polygon = polygonOf(b);
            for (size_t k = 0; k < polygon.size(); ++k) a.walls.push_back({polygon[k], polygon[(k + 1) % polygon.size()]});
            a.blocks.push_back(std::move(polygon));
        }
        for (const auto& m : j.value("marks", nlohmann::json::array())) {
            Mark mark;
            if (m.contains("disc"))
                mark.disc = {{m["disc"].at(0).get<double>(), m["disc"].at(1).get<double>()}, m["disc"].at(2).get<double>()};
            else if (m.contains("rect"))
                mark.polygon = rectangle(m["rect"]);
            else
                mark.polygon = polygonOf(m);
            a.marks.push_back(std::move(mark));
        }
        for (const auto& s : j.at("starts"))
            a.starts.push_back({{s.at(0).get<double>(), s.at(1).get<double>()}, (s.size() > 2 ? s[2].get<double>() : 0.0) * degrees});
        if (a.starts.empty()) throw std::invalid_argument("'starts' needs one pose at least");
        arena = std::move(a);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

} // namespace sim
