// SPDX-License-Identifier: MIT
#include "arena.h"

#include <cerrno>
#include <cstring>
#include <numbers>
#include <unordered_set>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "input.h"
#include "output_file.h"
#include "world.h"

namespace sim {
namespace {

using nlohmann::json;

// The built-in arenas, in the same format as an arena file.
struct Builtin {
    const char* name;
    const char* json;
};
// Each text goes through parseArena just as a file's does, so an entry that breaks a rule throws
// when that arena is asked for, not at program start.
const Builtin builtins[] = {
    {"pillars", R"({
        "name": "pillars", "size": [1.6, 1.2], "boundary": true,
        "pillars": [[0.45, 0.40, 0.07], [1.10, 0.35, 0.05], [0.80, 0.80, 0.08], [1.30, 0.85, 0.06]],
        "blocks": [{"centre": [0.40, 0.90], "size": [0.24, 0.08], "angle": 30}],
        "marks": [{"disc": [1.05, 0.60, 0.10]}, {"rect": {"centre": [0.25, 0.20], "size": [0.20, 0.12], "angle": 0}}],
        "starts": [[0.20, 0.60, 0], [1.40, 0.20, 135], [1.40, 1.00, 200], [0.80, 0.20, 90],
                   [0.80, 1.05, 270], [1.50, 0.60, 180], [0.70, 0.55, 0], [1.10, 0.10, 90]]
    })"},
    {"corridor", R"({
        "name": "corridor", "size": [2.0, 0.8], "boundary": true,
        "walls": [[0.5, 0.0, 0.5, 0.5], [1.0, 0.8, 1.0, 0.3], [1.5, 0.0, 1.5, 0.5]],
        "pillars": [[1.75, 0.55, 0.05]],
        "marks": [{"disc": [0.75, 0.4, 0.08]}],
        "starts": [[0.25, 0.25, 90], [1.75, 0.25, 90], [0.75, 0.15, 90], [1.25, 0.65, 270],
                   [0.25, 0.55, 90], [1.75, 0.10, 180], [0.75, 0.65, 270], [1.25, 0.35, 270]]
    })"},
    {"square", R"({
        "name": "square", "size": [1.0, 1.0], "boundary": true,
        "blocks": [{"centre": [0.5, 0.5], "size": [0.2, 0.2], "angle": 45}],
        "starts": [[0.15, 0.15, 0], [0.85, 0.85, 180], [0.15, 0.85, 270], [0.85, 0.15, 90],
                   [0.50, 0.15, 0], [0.85, 0.50, 90], [0.50, 0.85, 180], [0.15, 0.50, 270]]
    })"},
};

constexpr double degrees = std::numbers::pi / 180;
constexpr double maxAngle = 360;        // degrees, either way
constexpr double startClearance = 1e-4; // m: a start closer than this to anything would begin as a contact
constexpr double straightTurn = 1e-9;   // sine of the turn below which three points count as in a line

// %g prints six significant digits at most and drops trailing zeros, so 0.50 shows as 0.5. The
// messages use it for degrees and centimetres too.
std::string metres(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Callers count on this not returning: the code after a failed check uses the value as if it had
// passed. An empty `where` stands for the arena as a whole and leaves out the prefix.
[[noreturn]] void fail(const std::string& where, const std::string& what)
{
    throw ArenaError(where.empty() ? what : where + ": " + what);
}

std::string indexed(const std::string& where, size_t k)
{
    return where + "[" + std::to_string(k) + "]";
}

void requireObject(const json& v, const std::string& where)
{
    if (!v.is_object()) fail(where, std::string("must be an object {...}, not ") + v.type_name());
}

// Refusing unknown keys keeps a misspelt optional one from being ignored: "pilars" is reported
// with 'pillars' as the suggestion, instead of giving an arena without pillars. `known` must hold
// one key at least, since the message always names the closest.
void checkKeys(const json& object, const std::string& where, std::initializer_list<const char*> known)
{
    for (const auto& item : object.items()) {
        bool found = false;
        const char* closest = nullptr;
        size_t best = SIZE_MAX;
        for (const char* k : known) {
            if (item.key() == k) found = true;
            // Keys far longer than any known one are not worth comparing (and would cost quadratic time).
            const size_t distance = item.key().size() > 64 ? item.key().size() : station::editDistance(item.key(), k);
            // The strict comparison keeps the earliest key on a tie. A key over 64 characters has
            // the same distance to each known key, so the first in the list is suggested.
            if (distance < best) best = distance, closest = k;
        }
        if (!found)
            fail(where,
                 "unknown key " + station::safeQuote(item.key()) + " (did you mean '" + std::string(closest) + "'?)");
    }
}

// The result refers into `object`, which must outlive it.
const json& member(const json& object, const char* key, const std::string& where)
{
    const auto it = object.find(key);
    if (it == object.end()) fail(where, std::string("'") + key + "' is missing");
    return *it;
}

// Whole numbers are accepted and converted; true and false are not numbers here. What comes back
// is finite, so the range checks that follow need not think of NaN or infinity.
double number(const json& v, const std::string& where, const std::string& what)
{
    if (!v.is_number()) fail(where, what + " must be a number, not " + v.type_name());
    const double d = v.get<double>();
    if (!std::isfinite(d)) fail(where, what + " is too large");
    return d;
}

// A fixed list of numbers [a, b, ...]; the last `optional` of them may be left out (as 0).
std::vector<double> numbers(const json& v, const std::string& where, std::initializer_list<const char*> names,
                            size_t optional = 0)
{
    std::string list;
    for (const char* n : names) list += (list.empty() ? "" : ", ") + std::string(n);
    // For a start, three names with one optional give 2 to 3 numbers: [0.2, 0.6] is read as x 0.2,
    // y 0.6 and heading 0.
    const size_t most = names.size(), least = most - optional;
    if (!v.is_array() || v.size() < least || v.size() > most)
        fail(where, "must be [" + list + "]" + (optional ? " (" + std::to_string(least) + " to " : " (") +
                        std::to_string(most) + " numbers), not " +
                        (v.is_array() ? "an array of " + std::to_string(v.size()) : std::string(v.type_name())));
    std::vector<double> out(most, 0.0);
    size_t k = 0;
    for (const char* n : names) {
        if (k < v.size()) out[k] = number(v[k], where, n);
        ++k;
    }
    return out;
}

// Checks type and length and hands back the same reference, so a call can wrap the value where it
// is used. The limit is tested before any entry is read.
const json& array(const json& v, const std::string& where, size_t most)
{
    if (!v.is_array()) fail(where, std::string("must be an array [...], not ") + v.type_name());
    if (v.size() > most) fail(where, "has " + std::to_string(v.size()) + " entries; at most " + std::to_string(most));
    return v;
}

// The arena's rectangle, with one corner at the origin. A point exactly on an edge counts as
// inside. `contains` answers by throwing, not by a bool.
struct Frame {
    double width, height;

    void contains(Vec2 p, const std::string& where, const std::string& what) const
    {
        if (p.x < 0 || p.x > width || p.y < 0 || p.y > height)
            fail(where, what + " (" + metres(p.x) + ", " + metres(p.y) + ") lies outside the frame (0 to " +
                            metres(width) + ", 0 to " + metres(height) + " m)");
    }
};

// Zero and negative values fall under the first test, so no separate check for them is needed. The
// value is returned unchanged for use in an expression.
double size(double v, const std::string& where, const std::string& what, double most)
{
    if (v < minFeature) fail(where, what + " must be at least " + metres(minFeature) + " m, not " + metres(v));
    if (v > most) fail(where, what + " " + metres(v) + " m exceeds " + metres(most) + " m");
    return v;
}

// Takes degrees and returns radians, so the result must not be passed in again. Both limits are
// allowed: 360 and -360 pass.
double angle(double v, const std::string& where, const std::string& what)
{
    if (std::abs(v) > maxAngle)
        fail(where, what + " " + metres(v) + " must lie between -" + metres(maxAngle) + " and " + metres(maxAngle) +
                        " degrees");
    return v * degrees;
}

// Why the polygon is not a simple convex one with edges of minFeature at least; empty when it is.
std::string polygonFault(const std::vector<Vec2>& p)
{
    const size_t n = p.size();
    double turning = 0;
    int sign = 0;
    for (size_t k = 0; k < n; ++k) {
        // e1 runs from point k to the next and e2 from there to the one after; the modulo closes
        // the outline, so the last point's edge leads back to point 0. The turn between them
        // happens at point k + 1, which is why the messages name that one.
        const Vec2 e1 = p[(k + 1) % n] - p[k], e2 = p[(k + 2) % n] - p[(k + 1) % n];
        if (length(e1) < minFeature)
            return "the edge from point " + std::to_string(k) + " is shorter than " + metres(minFeature) + " m";
        // Dividing by both lengths leaves the sine of the turn, so the test for a straight line
        // does not depend on how long the edges are. An edge that doubles straight back has sine 0
        // too and is refused with it.
        const double turn = cross(e1, e2) / (length(e1) * length(e2));
        if (std::abs(turn) < straightTurn)
            return "point " + std::to_string((k + 1) % n) + " lies in line with its neighbours";
        const int s = turn > 0 ? 1 : -1;
        // Either direction is accepted, clockwise or anticlockwise, as long as it is the same at
        // every point.
        if (sign != 0 && s != sign)
            return "it is not convex (it turns the other way at point " + std::to_string((k + 1) % n) + ")";
        sign = s;
        // atan2 gives the signed turn itself, which the sine alone cannot tell beyond 90 degrees.
        // A square adds up 4 x 90 = 360 degrees and passes; a five-pointed star drawn in one
        // stroke adds 5 x 144 = 720 and is refused below.
        turning += std::atan2(cross(e1, e2), dot(e1, e2));
    }
    // A star turns one way at every point too, but goes round more than once.
    if (std::abs(turning) > 2 * std::numbers::pi + 1e-6) return "it crosses itself";
    return {};
}

// Only the centre has to lie in the frame; the corners may reach beyond it, as they are not
// checked.
std::vector<Vec2> rectangle(const json& j, const std::string& where, const Frame& frame)
{
    requireObject(j, where);
    checkKeys(j, where, {"centre", "size", "angle"});
    const auto centre = numbers(member(j, "centre", where), where + ".centre", {"x", "y"});
    const Vec2 c {centre[0], centre[1]};
    frame.contains(c, where, "the centre");
    const auto sides = numbers(member(j, "size", where), where + ".size", {"width", "height"});
    // Either side may be as long as the frame's longer one, whichever way the rectangle is turned.
    const double side = std::max(frame.width, frame.height);
    const double w = size(sides[0], where, "the width", side) / 2, h = size(sides[1], where, "the height", side) / 2;
    const double a = j.contains("angle") ? angle(number(j["angle"], where, "angle"), where, "the angle") : 0.0;
    std::vector<Vec2> corners;
    // Goes round the corners in order, so that neighbours in the list share an edge, and turns
    // each about the centre. With centre (0.5, 0.5), sides 0.2 and angle 45, the local corner
    // (-0.1, -0.1) turns to (0, -0.141) and lands at (0.5, 0.359).
    for (Vec2 local : {Vec2 {-w, -h}, Vec2 {w, -h}, Vec2 {w, h}, Vec2 {-w, h}})
        corners.push_back(
            c + Vec2 {local.x * std::cos(a) - local.y * std::sin(a), local.x * std::sin(a) + local.y * std::cos(a)});
    return corners;
}

// Stricter than the outline of a region: the points must also form a convex polygon without short
// edges. Each point is checked against the frame first, so a point outside is reported before any
// fault of the shape.
std::vector<Vec2> polygon(const json& points, const std::string& where, const Frame& frame)
{
    array(points, where, maxPolygonPoints);
    if (points.size() < 3) fail(where, "a polygon needs three points at least, not " + std::to_string(points.size()));
    std::vector<Vec2> out;
    for (size_t k = 0; k < points.size(); ++k) {
        const auto xy = numbers(points[k], indexed(where, k), {"x", "y"});
        out.push_back({xy[0], xy[1]});
        frame.contains(out.back(), indexed(where, k), "the point");
    }
    if (const std::string fault = polygonFault(out); !fault.empty()) fail(where, fault);
    return out;
}

// A block, or a mark given as a shape: {"polygon": [...]} or a rectangle {"centre", "size", "angle"}.
std::vector<Vec2> shape(const json& j, const std::string& where, const Frame& frame)
{
    requireObject(j, where);
    if (j.contains("polygon")) {
        // Once 'polygon' is there, no other key may be, so a shape cannot carry a polygon and a
        // centre at once with one of them ignored.
        checkKeys(j, where, {"polygon"});
        return polygon(j["polygon"], where + ".polygon", frame);
    }
    return rectangle(j, where, frame);
}

// Even-odd rule: counts the edges crossed by a ray from p towards larger x, and an odd count means
// inside. It works for concave outlines and either direction of the points. An empty polygon
// contains nothing, as the loop does not run.
bool inside(const std::vector<Vec2>& polygon, Vec2 p)
{
    bool in = false;
    for (size_t k = 0, j = polygon.size() - 1; k < polygon.size(); j = k++) {
        const Vec2 a = polygon[k], b = polygon[j];
        // The comparison of the two ends' sides counts a corner at the ray's height once rather
        // than twice. It also skips horizontal edges, so b.y - a.y is not zero in the division. In
        // a unit square, the point (0.5, 0.5) has only the edge at x = 1 to its right: one
        // crossing, inside.
        if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) in = !in;
    }
    return in;
}

std::string point(Vec2 p)
{
    return "(" + metres(p.x) + ", " + metres(p.y) + ")";
}

// Each start must leave its robot free: inside the frame, touching nothing, apart from the other robots.
void checkStarts(const Arena& a, const std::vector<std::string>& wallNames)
{
    // The clearance is added to the radius, so a robot that just touches something is refused as
    // well.
    const double r = robotRadius + startClearance;
    for (size_t k = 0; k < a.starts.size(); ++k) {
        const std::string where = indexed("starts", k);
        const Vec2 p = a.starts[k].position;
        const std::string robot = "the robot at " + point(p);
        if (p.x < r || p.x > a.width - r || p.y < r || p.y > a.height - r)
            fail(where,
                 robot + " does not fit inside the frame (a robot is " + metres(2 * robotRadius * 100) + " cm across)");
        // The wall test below measures only the distance to edges, so a robot in the middle of a
        // large block would pass it. This test must also come first for a centre inside a block to
        // be reported as such.
        for (size_t b = 0; b < a.blocks.size(); ++b)
            if (inside(a.blocks[b], p)) fail(where, point(p) + " lies inside " + indexed("blocks", b));
        // `w` indexes both lists, which is why each wall added must have its name added in the
        // same place.
        for (size_t w = 0; w < a.walls.size(); ++w)
            if (length(p - closestPoint(a.walls[w], p)) < r) fail(where, robot + " touches " + wallNames[w]);
        for (size_t q = 0; q < a.pillars.size(); ++q)
            if (length(p - a.pillars[q].centre) < r + a.pillars[q].radius)
                fail(where, robot + " overlaps " + indexed("pillars", q));
        // Comparing with earlier starts only takes each pair once and blames the later one. The
        // clearance counts once per pair here, so 2 * r would ask for too much.
        for (size_t j = 0; j < k; ++j)
            if (length(p - a.starts[j].position) < 2 * robotRadius + startClearance)
                fail(where, robot + " overlaps the robot of " + indexed("starts", j));
    }
}

// {"name": "corridor", "kind": "trap" or "room", and "rect": {...} or "polygon": [...]}.
Region region(const json& j, const std::string& where, const Frame& frame)
{
    requireObject(j, where);
    checkKeys(j, where, {"name", "kind", "rect", "polygon"});
    Region r;
    const json& name = member(j, "name", where);
    if (!name.is_string()) fail(where + ".name", std::string("must be a string, not ") + name.type_name());
    r.name = name.get<std::string>();
    // As only these characters are let through, readRegions can put the name in its message as it
    // is.
    if (r.name.empty() || r.name.size() > 40 ||
        r.name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.") !=
            std::string::npos)
        fail(where + ".name", "must be 1 to 40 letters, digits, '-', '_' or '.'");
    const json& kind = member(j, "kind", where);
    // A kind that is not a string compares unequal to both words and so ends in the same message
    // as a wrong word.
    if (kind == "trap")
        r.kind = Region::Kind::trap;
    else if (kind == "room")
        r.kind = Region::Kind::room;
    else
        fail(where + ".kind",
             "must be \"trap\" (to be left by the robots starting inside) or \"room\" (to be reached)");
    // The two are equal when both keys are given and when neither is, so this one test refuses
    // both cases.
    if (j.contains("rect") == j.contains("polygon")) fail(where, "needs a 'rect' or a 'polygon' (one of them)");
    if (j.contains("rect")) {
        r.polygon = rectangle(j["rect"], where + ".rect", frame);
        return r;
    }
    // Any outline, concave too (an L-shaped corridor): a point is inside by the even-odd rule.
    const std::string at = where + ".polygon";
    const json& points = array(j["polygon"], at, maxPolygonPoints);
    if (points.size() < 3) fail(at, "a polygon needs three points at least, not " + std::to_string(points.size()));
    for (size_t k = 0; k < points.size(); ++k) {
        const auto xy = numbers(points[k], indexed(at, k), {"x", "y"});
        r.polygon.push_back({xy[0], xy[1]});
        frame.contains(r.polygon.back(), indexed(at, k), "the point");
    }
    return r;
}

// Refuses a key given twice in one object, at any depth, while the text is parsed: nlohmann::json would keep the
// last value and drop the others in silence. Each open object or array is a frame, named as the messages name it.
class DuplicateKeys {
public:
    // Called by the parser for each event, in the order of the text. Returning true keeps the
    // value, so the parsed result is unchanged by this class.
    bool operator()(int, json::parse_event_t event, json& parsed)
    {
        using Event = json::parse_event_t;
        switch (event) {
        case Event::object_start:
        // childName reads and counts in the enclosing frame, so the name has to be made before the
        // new frame is on the stack.
        case Event::array_start: frames_.push_back({event == Event::object_start, childName(), {}, {}, 0}); break;
        case Event::object_end:
        case Event::array_end: frames_.pop_back(); break;
        case Event::key: {
            Frame& f = frames_.back();
            f.key = parsed.get<std::string>();
            // The set remembers the keys of this object only, so the same key in two different
            // objects, such as "centre" in two blocks, is fine.
            if (!f.keys.insert(f.key).second) fail(f.where, "key " + station::safeQuote(f.key) + " is given twice");
            break;
        }
        case Event::value:
            // Counts plain values in an array; nested objects and arrays are counted by childName
            // when they start. Together they keep the index right: in [5, {}] the object is named
            // [1]. The stack is empty when the whole text is a single plain value.
            if (!frames_.empty() && !frames_.back().object) ++frames_.back().count;
            break;
        }
        return true;
    }

private:
    struct Frame {
        bool object;
        std::string where; // "", "blocks[2]", "marks[0].rect"
        std::unordered_set<std::string> keys;
        std::string key; // the latest key of an object
        size_t count;    // the elements of an array so far
    };
    // The name of an object or array that starts now, inside the innermost frame.
    std::string childName()
    {
        // The outermost value has no name, so that paths start with the key, "marks[0].rect", and
        // not with a dot.
        if (frames_.empty()) return "";
        Frame& f = frames_.back();
        if (!f.object) return indexed(f.where, f.count++);
        // The key comes from the file and may hold anything, at any length, so it is escaped and
        // cut before it becomes part of a name.
        const std::string key = station::escaped(f.key, station::quoteLength);
        return f.where.empty() ? key : f.where + "." + key;
    }
    // The objects and arrays open at this moment, outermost first; each start event adds one and
    // its end event removes it.
    std::vector<Frame> frames_;
};

// nlohmann::json's message without its "[json.exception...] " prefix, the token it last read (which may be a whole
// string of the file) quoted and cut.
std::string parseFault(std::string message)
{
    // Cuts only a prefix at the very start: "[json.exception.parse_error.101] parse error at ..."
    // becomes "parse error at ...". A "] " further on belongs to the message.
    if (const size_t end = message.find("] "); message.rfind("[json.exception", 0) == 0 && end != std::string::npos)
        message.erase(0, end + 2);
    static const std::string lastRead = "; last read: '";
    const size_t from = message.find(lastRead);
    if (from == std::string::npos) return station::escaped(message, station::longQuoteLength);
    const size_t token = from + lastRead.size();
    // Searches from the end, as the token is text from the file and might itself contain these
    // words.
    size_t to = message.rfind("'; expected ");
    if (to == std::string::npos || to < token) to = message.size() - 1; // the token's closing quote ends the message
    // Puts the message together from three parts: up to the token, the token, and the rest. The -
    // 1 and the + 1 leave out the message's own quotes around the token, which safeQuote handles
    // instead.
    return station::escaped(message.substr(0, from + lastRead.size() - 1), station::longQuoteLength) +
           station::safeQuote(message.substr(token, to - token)) +
           station::escaped(message.substr(to + 1), station::longQuoteLength);
}

} // namespace

bool Region::contains(Vec2 p) const
{
    return inside(polygon, p);
}

// A mark without polygon points is a disc, as readMark leaves it. The disc's rim counts as dark:
// for a disc at (0.75, 0.4) with radius 0.08, the point (0.80, 0.45) is 0.071 away and so dark.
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

bool isBuiltinArena(const std::string& name)
{
    for (const Builtin& b : builtins)
        if (name == b.name) return true;
    return false;
}

// Parses the text anew at each call. A fault in it is passed on with the arena's name in front, so
// it is not taken for a fault in a user's file.
Arena builtinArena(const std::string& name)
{
    for (const Builtin& b : builtins) {
        if (name != b.name) continue;
        try {
            return parseArena(b.json);
        } catch (const ArenaError& e) {
            throw ArenaError("built-in arena '" + name + "': " + e.what());
        }
    }
    std::string all;
    for (const std::string& n : builtinArenaNames()) all += (all.empty() ? "" : ", ") + n;
    throw ArenaError("no built-in arena is called " + station::safeQuote(name) + " (there are " + all + ")");
}

namespace {

// The text as JSON: within maxArenaBytes, comments allowed, no key twice.
json readJson(const std::string& text)
{
    // Tested before parsing, so an oversized text costs no parse. The shift by 20 turns bytes into
    // MiB.
    if (text.size() > maxArenaBytes)
        fail("", "an arena is at most " + std::to_string(maxArenaBytes >> 20) + " MiB of JSON");
    json j;
    try {
        j = json::parse(text, DuplicateKeys(), true, true); // comments allowed
    } catch (const json::exception& e) {                    // a syntax error, or a number beyond a double's range
        fail("", parseFault(e.what()));
    }
    requireObject(j, "the arena");
    checkKeys(j, "", {"name", "size", "boundary", "walls", "pillars", "blocks", "marks", "starts", "regions"});
    return j;
}

// The array under `key`, empty when there is none.
const json& optionalArray(const json& j, const char* key, size_t most)
{
    // Static because a reference to it is returned, which must stay valid after the call. The
    // contains test is needed since looking up a missing key in a const json is not allowed.
    static const json none = json::array();
    return array(j.contains(key) ? j[key] : none, key, most);
}

std::string arenaName(const json& j)
{
    if (!j.contains("name")) return "arena";
    const json& name = j["name"];
    if (!name.is_string()) fail("name", std::string("must be a string, not ") + name.type_name());
    std::string text = name.get<std::string>();
    // Counts bytes, not characters: a letter outside ASCII takes two or more in UTF-8.
    if (text.size() > maxNameLength) fail("name", "is longer than " + std::to_string(maxNameLength) + " bytes");
    // As unsigned char, the bytes of UTF-8 letters are 0x80 or more and pass; as a signed char
    // they would be negative and look like control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) fail("name", "contains a control character");
    return text;
}

void readSize(const json& j, Arena& a)
{
    const auto side = numbers(member(j, "size", ""), "size", {"width", "height"});
    for (int k = 0; k < 2; ++k) {
        const char* what = k == 0 ? "the width" : "the height";
        if (!(side[k] >= minArenaSide && side[k] <= maxArenaSide))
            fail("size", std::string(what) + " " + metres(side[k]) + " m must lie between " + metres(minArenaSide) +
                             " and " + metres(maxArenaSide) + " m");
    }
    a.width = side[0];
    a.height = side[1];
}

// The walls: the boundary's (unless "boundary" is false), then the listed ones; `wallNames` names each for the
// starts' messages.
void readWalls(const json& j, const Frame& frame, Arena& a, std::vector<std::string>& wallNames)
{
    bool boundary = true;
    if (j.contains("boundary")) {
        if (!j["boundary"].is_boolean())
            fail("boundary", std::string("must be true or false, not ") + j["boundary"].type_name());
        boundary = j["boundary"].get<bool>();
    }
    if (boundary) {
        // The corners in order round the frame; wall k joins corner k to the next, and the modulo
        // closes the last one back to the origin.
        const Vec2 c[4] = {{0, 0}, {a.width, 0}, {a.width, a.height}, {0, a.height}};
        for (int k = 0; k < 4; ++k) {
            a.walls.push_back({c[k], c[(k + 1) % 4]});
            wallNames.push_back("the boundary");
        }
    }
    const json& walls = optionalArray(j, "walls", maxArenaItems);
    for (size_t k = 0; k < walls.size(); ++k) {
        const std::string where = indexed("walls", k);
        const auto w = numbers(walls[k], where, {"x1", "y1", "x2", "y2"});
        const Segment s {{w[0], w[1]}, {w[2], w[3]}};
        frame.contains(s.a, where, "the end");
        frame.contains(s.b, where, "the end");
        if (length(s.b - s.a) < minFeature) fail(where, "a wall must be " + metres(minFeature) + " m long at least");
        a.walls.push_back(s);
        wallNames.push_back(where);
    }
}

// The pillars, and the blocks (whose edges are walls too).
void readObstacles(const json& j, const Frame& frame, Arena& a, std::vector<std::string>& wallNames)
{
    const double longest = std::max(a.width, a.height);
    const json& pillars = optionalArray(j, "pillars", maxArenaItems);
    for (size_t k = 0; k < pillars.size(); ++k) {
        const std::string where = indexed("pillars", k);
        const auto p = numbers(pillars[k], where, {"x", "y", "radius"});
        const Circle c {{p[0], p[1]}, p[2]};
        frame.contains(c.centre, where, "the centre");
        // Called for its checks alone; the radius is already in `c`.
        size(c.radius, where, "the radius", longest);
        a.pillars.push_back(c);
    }
    const json& blocks = optionalArray(j, "blocks", maxArenaItems);
    for (size_t k = 0; k < blocks.size(); ++k) {
        const std::string where = indexed("blocks", k);
        std::vector<Vec2> polygon = shape(blocks[k], where, frame);
        // A block is kept twice: its edges as walls, for distances, and its outline in a.blocks,
        // for the test whether a point lies inside. All its edges share the block's name in
        // messages. The edges must be copied before the outline is moved away below.
        for (size_t e = 0; e < polygon.size(); ++e) {
            a.walls.push_back({polygon[e], polygon[(e + 1) % polygon.size()]});
            wallNames.push_back(where);
        }
        a.blocks.push_back(std::move(polygon));
    }
}

// {"disc": [x, y, radius]}, {"rect": {...}}, or a polygon or a rectangle's centre, size and angle.
Mark readMark(const json& m, const std::string& where, const Frame& frame, double longest)
{
    requireObject(m, where);
    Mark mark;
    if (m.contains("disc")) {
        checkKeys(m, where, {"disc"});
        const auto d = numbers(m["disc"], where + ".disc", {"x", "y", "radius"});
        // The polygon stays empty here, which is what tells a disc from a shape later on.
        mark.disc = {{d[0], d[1]}, d[2]};
        frame.contains(mark.disc.centre, where, "the centre");
        size(mark.disc.radius, where, "the radius", longest);
    } else if (m.contains("rect")) {
        checkKeys(m, where, {"rect"});
        mark.polygon = rectangle(m["rect"], where + ".rect", frame);
    } else {
        // Without this, {} would be read as a rectangle and the message would speak only of a
        // missing 'centre'.
        if (m.empty()) fail(where, "needs a 'disc', a 'rect', a 'polygon' or a 'centre' and 'size'");
        // Checks against the keys of all forms first, so that a misspelt "dics" is answered with
        // 'disc'. shape then narrows the keys to those of the form it finds.
        checkKeys(m, where, {"disc", "rect", "polygon", "centre", "size", "angle"});
        mark.polygon = shape(m, where, frame);
    }
    return mark;
}

void readStarts(const json& j, Arena& a, const std::vector<std::string>& wallNames)
{
    // Unlike the other lists, this one must be there, and the check for an empty one follows
    // below.
    const json& starts = array(member(j, "starts", ""), "starts", maxWorldRobots);
    for (size_t k = 0; k < starts.size(); ++k) {
        const std::string where = indexed("starts", k);
        const auto s = numbers(starts[k], where, {"x", "y", "heading"}, 1);
        a.starts.push_back({{s[0], s[1]}, angle(s[2], where, "the heading")});
    }
    if (a.starts.empty()) fail("starts", "needs one pose at least");
    // Needs the walls, pillars and blocks complete, or a start on top of a later one would pass.
    checkStarts(a, wallNames);
}

void readRegions(const json& j, const Frame& frame, Arena& a)
{
    const json& regions = optionalArray(j, "regions", maxRegions);
    for (size_t k = 0; k < regions.size(); ++k) {
        a.regions.push_back(region(regions[k], indexed("regions", k), frame));
        // The new region is already in the list, so the loop stops short of it. Names that differ
        // only in upper and lower case count as different.
        for (size_t other = 0; other < k; ++other)
            if (a.regions[other].name == a.regions[k].name)
                fail(indexed("regions", k),
                     "the name '" + a.regions[k].name + "' is taken by " + indexed("regions", other));
    }
}

} // namespace

// The order matters: the size gives the frame that later checks use, and all obstacles must be
// read before the starts are tested against them. The first fault throws, so a returned arena has
// passed every check.
Arena parseArena(const std::string& text)
{
    const json j = readJson(text);
    Arena a;
    a.name = arenaName(j);
    readSize(j, a);
    const Frame frame {a.width, a.height};
    std::vector<std::string> wallNames; // for the starts' messages, one per entry of a.walls
    readWalls(j, frame, a, wallNames);
    readObstacles(j, frame, a, wallNames);
    const json& marks = optionalArray(j, "marks", maxArenaItems);
    for (size_t k = 0; k < marks.size(); ++k)
        a.marks.push_back(readMark(marks[k], indexed("marks", k), frame, std::max(a.width, a.height)));
    readStarts(j, a, wallNames);
    readRegions(j, frame, a);
    return a;
}

Arena loadArena(const std::string& nameOrPath)
{
    // A built-in name is a plain word, so "./pillars" always means the file; a bare name of both is refused.
    if (struct stat st {}; isBuiltinArena(nameOrPath) && lstat(nameOrPath.c_str(), &st) == 0)
        throw ArenaError("'" + nameOrPath + "' is a built-in arena and also a file in this folder: write ./" +
                         nameOrPath + " for the file, or rename the file to use the built-in arena");
    if (isBuiltinArena(nameOrPath)) return builtinArena(nameOrPath);
    std::string all;
    for (const std::string& n : builtinArenaNames()) all += (all.empty() ? "" : ", ") + n;
    const std::string file = station::shownPath(nameOrPath);
    // Without waiting: a FIFO with no writer, or a device, is refused at once instead of hanging the open.
    station::UniqueFd fd;
    int error = 0;
    const station::Opened opened = station::openRegularForReading(nameOrPath, fd, error);
    if (opened == station::Opened::CannotOpen)
        throw ArenaError(station::safeQuote(nameOrPath, station::longQuoteLength) + " is neither a built-in arena (" +
                         all + ") nor a readable file: " + std::strerror(error));
    if (opened != station::Opened::File)
        throw ArenaError(file + (opened == station::Opened::Directory
                                     ? ": cannot read it: Is a directory"
                                     : ": not a regular file (an arena is read from a file, not a FIFO or a device)"));
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd.get(), chunk, sizeof chunk);
        // A signal may interrupt the read before any data came; that is no fault of the file, so
        // it is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            throw ArenaError(file + ": cannot read it: " + std::strerror(errno));
        }
        if (got == 0) break;
        text.append(chunk, static_cast<size_t>(got));
        // Tested after each chunk, so a file that is too large, or grows while being read, stops
        // the loop at most one chunk past the limit.
        if (text.size() > maxArenaBytes)
            throw ArenaError(file + ": larger than " + std::to_string(maxArenaBytes >> 20) +
                             " MiB; an arena file is at most that");
    }
    fd.reset();
    try {
        return parseArena(text);
    } catch (const ArenaError& e) {
        throw ArenaError(file + ": " + e.what());
    }
}

// Spare starts are fine; only too few are refused. A negative count would turn into a huge one in
// the cast and be refused as well.
void requireStarts(const Arena& arena, int robots)
{
    if (arena.starts.size() < static_cast<size_t>(robots))
        throw ArenaError("arena " + station::safeQuote(arena.name) + " has " + std::to_string(arena.starts.size()) +
                         " starting pose" + (arena.starts.size() == 1 ? "" : "s") + ": " + std::to_string(robots) +
                         " robots need " + std::to_string(robots) + " (one per robot in 'starts')");
}

} // namespace sim
