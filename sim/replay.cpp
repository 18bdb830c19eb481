// SPDX-License-Identifier: MIT
#include "replay.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "input.h"
#include "sensors.h"

namespace sim {
namespace {

// Records a simulated run frame by frame and turns the record into a page that plays it back. The
// constructor lays down frame 0, step() appends a frame per robot and notes the contacts that
// began, finish() adds the last proximity readings, and page() joins the record with the run's
// result. They share the tracks and frames_, which is both the number of frames stored and the
// index of the next. page() needs finish() first, because proximity runs one frame behind the
// other columns. Headings and speeds are packed as they arrive; positions wait until their extent
// is known.
constexpr double pi = std::numbers::pi;
const replay::Grid headingGrid {-pi, 2 * pi / 65536}; // rad: a heading in [-pi, pi) to 16 bits
// With 16 signed bits this step reaches from -3.2768 to 3.2767 m/s; a coarser step would widen the
// range and lose detail.
constexpr double speedStep = 1e-4;                    // m/s per stored unit of a wheel's actual speed
constexpr uint8_t touchingObstacleBit = 1, touchingRobotBit = 2;
// A robot contact's partner is the nearest other robot; they touched within the step, so it is no farther than this.
constexpr double partnerReach = 2 * robotRadius + 0.01; // m

// Rounds to whole steps, then clamps while still in double, because converting an out-of-range
// double to int16_t is undefined. 0.1234 m/s is stored as 1234; -4 m/s would be -40000 and is
// stored as -32768.
int16_t storedSpeed(double metresPerSecond)
{
    const double v = std::round(metresPerSecond / speedStep);
    return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
}

nlohmann::json point(Vec2 p)
{
    return nlohmann::json::array({p.x, p.y});
}

nlohmann::json polygon(const std::vector<Vec2>& points)
{
    nlohmann::json out = nlohmann::json::array();
    for (const Vec2& p : points) out.push_back(point(p));
    return out;
}

// The point of a wall or obstacle nearest `c`.
Vec2 nearestObstaclePoint(const Arena& arena, Vec2 c)
{
    // With neither walls nor pillars the answer is `c` itself.
    Vec2 best = c;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const Segment& w : arena.walls) {
        const Vec2 q = closestPoint(w, c);
        if (const double d = length(q - c); d < bestDistance) bestDistance = d, best = q;
    }
    for (const Circle& p : arena.pillars) {
        const Vec2 off = c - p.centre;
        // Distance to the pillar's edge, not its centre, so it compares fairly with the wall
        // distances; it is negative when `c` lies inside the pillar.
        const double d = length(off) - p.radius;
        // The edge point lies on the line from the pillar's centre to `c`. With `c` 0.5 m from the
        // centre and a radius of 0.1 m, the offset is scaled by 0.2. At the very centre there is
        // no direction and the division would be by zero, so that pillar is passed over.
        if (d < bestDistance && length(off) > 0) bestDistance = d, best = p.centre + (p.radius / length(off)) * off;
    }
    return best;
}

// "0x0C80", as the summary writes an address.
std::string hexAddress(uint16_t address)
{
    // Room for "0x", the four digits a 16-bit value can need, and the terminating zero.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", unsigned(address));
    return text;
}

// The program as the user gave it: its name without the folder, then its arguments.
std::string commandLine(const std::vector<std::string>& program)
{
    std::string line;
    for (size_t k = 0; k < program.size(); ++k) {
        const std::string& word = program[k];
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole word is kept.
        // "/opt/steer" with "--fast" becomes "steer --fast".
        line += k == 0 ? word.substr(word.rfind('/') + 1) : " " + word;
    }
    return line;
}

} // namespace

ReplayRecorder::ReplayRecorder(const SimulationOptions& options) : arena_(options.arena)
{
    tracks_.resize(static_cast<size_t>(options.robots));
    for (size_t k = 0; k < tracks_.size(); ++k) {
        Track& t = tracks_[k];
        // Robots beyond the number of starts wrap round: with 3 starts, robot 3 shares start 0.
        // The arena must have at least one start, or the modulo divides by zero.
        const Pose& start = arena_.starts[k % arena_.starts.size()];
        t.x.push_back(static_cast<float>(start.position.x));
        t.y.push_back(static_cast<float>(start.position.y));
        // A start heading may be any angle, so remainder first brings it within half a turn of
        // zero: 3 * pi / 2 becomes -pi / 2.
        t.heading.push_back(
            replay::quantise(std::remainder(start.heading, 2 * pi), headingGrid.origin, headingGrid.scale));
        t.commandRight.push_back(0);
        t.commandLeft.push_back(0);
        t.right.push_back(0);
        t.left.push_back(0);
        t.touching.push_back(0);
    }
    // Frame 0 now exists in each column but proximity, whose values for it arrive with the first
    // step() or with finish().
    frames_ = 1;
}

void ReplayRecorder::step(const World& world)
{
    for (size_t k = 0; k < tracks_.size(); ++k) {
        const Robot& r = world.robots()[k];
        Track& t = tracks_[k];
        // Here the tracks hold frames_ frames and one set of readings fewer; this insert completes
        // the newest of them before the new frame is added below.
        t.proximity.insert(t.proximity.end(), r.sensedProximity.begin(), r.sensedProximity.end()); // the frame before
        t.x.push_back(static_cast<float>(r.pose.position.x));
        t.y.push_back(static_cast<float>(r.pose.position.y));
        // Stored without wrapping, unlike the start heading: the world's pose has to be within the
        // grid's [-pi, pi) already.
        t.heading.push_back(replay::quantise(r.pose.heading, headingGrid.origin, headingGrid.scale));
        t.commandRight.push_back(static_cast<int8_t>(std::clamp(r.commandRight, -128, 127)));
        t.commandLeft.push_back(static_cast<int8_t>(std::clamp(r.commandLeft, -128, 127)));
        t.right.push_back(storedSpeed(r.right));
        t.left.push_back(storedSpeed(r.left));
        t.touching.push_back(static_cast<uint8_t>((r.touchingObstacle ? touchingObstacleBit : 0) |
                                                  (r.touchingRobot ? touchingRobotBit : 0)));
    }
    // Must come before the increment: frames_ is still the index of the frame just appended, which
    // is what a contact records. In the first step that is 1.
    noteContacts(world);
    ++frames_;
}

void ReplayRecorder::finish(const World& world)
{
    for (size_t k = 0; k < tracks_.size(); ++k) {
        Track& t = tracks_[k];
        const auto& sensed = world.robots()[k].sensedProximity;
        // After n steps there are n + 1 frames but n sets of readings, so one set is added. A
        // second call finds the count complete and adds nothing.
        while (t.proximity.size() < frames_ * proxSensors)
            t.proximity.insert(t.proximity.end(), sensed.begin(), sensed.end());
    }
}

// A contact that began this step: with a wall or obstacle where the body met it, with a robot between the two
// (the nearest other robot; a pair that began touching is one contact).
void ReplayRecorder::noteContacts(const World& world)
{
    const auto& robots = world.robots();
    // Contacts from this index on belong to the current step; the search for a pair below must not
    // match an older contact between the same two robots.
    const size_t before = contacts_.size();
    for (size_t k = 0; k < robots.size(); ++k) {
        const Robot& r = robots[k];
        Track& t = tracks_[k];
        // A contact shows as a rise in the robot's running count. However far the count rose in
        // this step, one contact is recorded, at the point nearest the pose after the step.
        if (r.obstacleContacts > t.obstacleContacts)
            contacts_.push_back({frames_, static_cast<int>(k), -1, nearestObstaclePoint(arena_, r.pose.position)});
        if (r.robotContacts > t.robotContacts) {
            int partner = -1;
            // Starting from the reach rather than infinity rules out robots too far away to have
            // touched. If none is nearer, partner stays -1 and no contact is recorded.
            double nearest = partnerReach;
            for (size_t j = 0; j < robots.size(); ++j)
                if (const double d = length(robots[j].pose.position - r.pose.position); j != k && d < nearest)
                    nearest = d, partner = static_cast<int>(j);
            bool paired = false; // the partner's side of the same contact is in already
            // When robots 0 and 1 touch, both counts rise. Robot 0 records the contact with 1;
            // robot 1 then finds that entry and adds none of its own.
            for (size_t c = before; c < contacts_.size(); ++c)
                paired = paired || (contacts_[c].robot == partner && contacts_[c].with == static_cast<int>(k));
            if (!paired && partner >= 0)
                contacts_.push_back({frames_, static_cast<int>(k), partner,
                                     0.5 * (r.pose.position + robots[static_cast<size_t>(partner)].pose.position)});
        }
        // Updated whether or not a contact was recorded, so the next step compares against this
        // one and does not report the same rise again.
        t.obstacleContacts = r.obstacleContacts;
        t.robotContacts = r.robotContacts;
    }
}

nlohmann::json ReplayRecorder::arenaOf(const Arena& arena) const
{
    using nlohmann::json;
    // Explicit empty arrays: a default json is null, and an arena without pillars would then give
    // null instead of [].
    json walls = json::array(), pillars = json::array(), blocks = json::array(), marks = json::array(),
         regions = json::array();
    for (const Segment& w : arena.walls) walls.push_back({w.a.x, w.a.y, w.b.x, w.b.y});
    for (const Circle& p : arena.pillars) pillars.push_back({p.centre.x, p.centre.y, p.radius});
    for (const auto& b : arena.blocks) blocks.push_back(polygon(b));
    for (const Mark& m : arena.marks)
        marks.push_back(m.polygon.empty() ? json {{"disc", {m.disc.centre.x, m.disc.centre.y, m.disc.radius}}}
                                          : json {{"polygon", polygon(m.polygon)}});
    for (const Region& r : arena.regions)
        regions.push_back({{"name", r.name},
                           {"kind", r.kind == Region::Kind::trap ? "trap" : "room"},
                           {"polygon", polygon(r.polygon)}});
    return {{"name", arena.name}, {"width", arena.width}, {"height", arena.height}, {"walls", walls},
            {"pillars", pillars}, {"blocks", blocks},     {"marks", marks},         {"regions", regions}};
}

void ReplayRecorder::addColumns(replay::Page& page) const
{
    // The grids must cover the arena and each recorded position. In an arena 2 m wide with a robot
    // that reached x = -0.05, the x grid spans -0.05 to 2. One grid serves all robots, so a column
    // needs a single scale and origin.
    double lowX = 0, highX = arena_.width, lowY = 0, highY = arena_.height; // the frame, and wherever a robot went
    for (const Track& t : tracks_)
        for (size_t f = 0; f < t.x.size(); ++f) {
            lowX = std::min(lowX, double {t.x[f]}), highX = std::max(highX, double {t.x[f]});
            lowY = std::min(lowY, double {t.y[f]}), highY = std::max(highY, double {t.y[f]});
        }
    const replay::Grid gx = replay::gridOver(lowX, highX), gy = replay::gridOver(lowY, highY);
    std::vector<uint16_t> x, y, heading, proximity;
    std::vector<int8_t> commandRight, commandLeft;
    std::vector<int16_t> right, left;
    std::vector<uint8_t> touching;
    // Columns are laid out robot after robot, each with its frames in order. With 100 frames,
    // frame 5 of robot 1 is entry 105, and its proximity readings start at 105 * proxSensors. Each
    // track must therefore contribute exactly frames_ frames.
    for (const Track& t : tracks_) {
        for (const float v : t.x) x.push_back(replay::quantise(v, gx.origin, gx.scale));
        for (const float v : t.y) y.push_back(replay::quantise(v, gy.origin, gy.scale));
        heading.insert(heading.end(), t.heading.begin(), t.heading.end());
        commandRight.insert(commandRight.end(), t.commandRight.begin(), t.commandRight.end());
        commandLeft.insert(commandLeft.end(), t.commandLeft.begin(), t.commandLeft.end());
        right.insert(right.end(), t.right.begin(), t.right.end());
        left.insert(left.end(), t.left.begin(), t.left.end());
        touching.insert(touching.end(), t.touching.begin(), t.touching.end());
        // Takes exactly frames_ sets; before finish() the track is one set short and this range
        // would run past its end.
        proximity.insert(proximity.end(), t.proximity.begin(), t.proximity.begin() + frames_ * proxSensors);
    }
    page.add("x", x, gx.scale, gx.origin);
    page.add("y", y, gy.scale, gy.origin);
    page.add("heading", heading, headingGrid.scale, headingGrid.origin);
    // Raw readings, hence scale 1 and origin 0; the last argument says that a frame holds
    // proxSensors values instead of one.
    page.add("proximity", proximity, 1, 0, proxSensors);
    page.add("commandRight", commandRight);
    page.add("commandLeft", commandLeft);
    page.add("right", right, speedStep);
    page.add("left", left, speedStep);
    page.add("touching", touching);
}

replay::Page ReplayRecorder::page(const SimulationResult& result, const SimulationOptions& options) const
{
    using nlohmann::json;
    const World& world = result.world;
    char line[256];
    // Cut to 255 characters if the arena's name is long, as snprintf keeps within the buffer.
    std::snprintf(line, sizeof line, "arena '%s', %.0f x %.0f cm, %.2f s simulated, seed %llu", arena_.name.c_str(),
                  arena_.width * 100, arena_.height * 100, world.time(), static_cast<unsigned long long>(options.seed));
    json lines = json::array({line});
    std::string robotsLine = std::to_string(tracks_.size()) + (tracks_.size() == 1 ? " robot" : " robots");
    if (options.stations > 1) robotsLine += "; " + describeStations(world);
    // Rounded to a whole per cent: a rate of 0.125 reads as 13 %.
    if (options.lossRate > 0)
        robotsLine += "; radio loss " + std::to_string(std::lround(options.lossRate * 100)) + " % of replies";
    lines.push_back(robotsLine);
    lines.push_back("steered by " + commandLine(options.program) + ": " + world.steering().describe());
    json robots = json::array(), contacts = json::array();
    // Distances and contact counts come from the world at the end of the run, so they are totals
    // for the run, not values of a frame.
    for (size_t k = 0; k < tracks_.size(); ++k) {
        const Robot& r = world.robots()[k];
        robots.push_back({{"name", "robot " + std::to_string(k)},
                          {"address", hexAddress(world.address(static_cast<int>(k)))},
                          {"travelled_m", r.distance},
                          {"obstacle_contacts", r.obstacleContacts},
                          {"robot_contacts", r.robotContacts}});
        if (options.stations > 1) robots.back()["station"] = stationSerial(r.station, options.stations);
    }
    // "with" has two types: the text "obstacle" for a wall or obstacle, otherwise the other
    // robot's number.
    for (const Contact& c : contacts_)
        contacts.push_back({{"frame", c.frame},
                            {"robot", c.robot},
                            {"with", c.with < 0 ? json("obstacle") : json(c.with)},
                            {"at", point(c.at)}});
    json angles = json::array();
    for (int k = 0; k < proxSensors; ++k) angles.push_back(proxSensorAngle(k) / degree);
    replay::Page page;
    page.meta = {{"format", 1},
                 {"kind", "simulation"},
                 {"title", "proxsteer in the simulated arena"},
                 {"lines", lines},
                 {"stepSeconds", stepSeconds},
                 {"frames", frames_},
                 {"robots", robots},
                 {"body",
                  {{"radius", robotRadius},
                   {"sensorAngles", angles},
                   {"range", proxRange},
                   {"coneHalfAngle", (proxConeRays / 2) * proxRaySpacing / degree},
                   {"atContact", proxAtContact}}},
                 {"speedUnit", speedUnit},
                 {"arena", arenaOf(arena_)},
                 {"contacts", contacts}};
    addColumns(page);
    return page;
}

void writeReplay(const ReplayRecorder& recorder, const SimulationResult& result, const SimulationOptions& options,
                 station::OutputFile& file)
{
    // The page is assembled in memory first; render then hands its text to the lambda, which
    // passes it on to the file.
    replay::render(recorder.page(result, options), [&](std::string_view text) { file.write(text); });
}

} // namespace sim
