// SPDX-License-Identifier: MIT
#include "outputs.h"

#include "report.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

// Turns a finished run into its machine-readable outputs: file names for the runs of a batch, the
// JSON summary with the descriptor it may go to, and the CSV trace. figuresOf collects a robot's
// raw figures from the World; robotsOf rounds them, and runSummary joins them with the program's
// end and the run's options into one value, which jsonLine serialises. The kept descriptor is
// state shared by the whole process: takeStandardOutputForJson has to succeed before
// writeStandardJson is called. Trace stands apart, writing its heading on construction and a block
// of rows at each step.
std::string perSeed(const std::string& path, uint64_t seed)
{
    const size_t slash = path.rfind('/'), dot = path.rfind('.');
    // A dot in a directory's name is no extension: "v1.2/run" becomes "v1.2/run-seed7". Nor is one
    // right after the last slash, so "out/.run" becomes "out/.run-seed7".
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string tag = "-seed" + std::to_string(seed);
    return hasExtension ? path.substr(0, dot) + tag + path.substr(dot) : path + tag;
}

namespace {
int jsonOut = -1; // the command's standard output, kept for the JSON; -1 when --json names a file or is off
}

// The match is exact, so "./-" still names a regular file called "-".
bool jsonToStandardOutput(const std::string& path)
{
    return path == "-" || path == "/dev/stdout";
}

void takeStandardOutputForJson()
{
    // The duplicate is made before dup2 replaces descriptor 1, or the original output would be
    // lost. Its number is at least 3, which keeps it off the standard descriptors even when one of
    // them is closed, and close-on-exec keeps it from programs started later.
    jsonOut = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (jsonOut < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        throw tool::Error(tool::Error::Kind::Output,
                          std::string("cannot write the JSON to standard output: ") + std::strerror(errno));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

bool jsonOnStandardOutput()
{
    return jsonOut >= 0;
}

// Needs the descriptor that takeStandardOutputForJson kept; while jsonOut is -1, any text that is
// not empty ends in the exception. Empty text writes nothing.
void writeStandardJson(const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        // A pipe may take only part of the text: if 4096 of 10000 bytes go out, the next call
        // offers the remaining 5904. An interruption by a signal before any byte was written is
        // simply tried again.
        const ssize_t n = write(jsonOut, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            throw OutputError(tool::Error::Kind::Write,
                              std::string("cannot write the JSON to standard output: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

std::string hexAddress(uint16_t address)
{
    // Four hex digits hold any 16-bit address, so the text is six characters and its terminator.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", unsigned(address));
    return text;
}

std::string jsonLine(const nlohmann::json& value)
{
    // An indent of -1 puts the whole value on one line; line breaks inside strings are escaped, so
    // the newline added here is the only one.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// k must be below the number of robots; it is not checked. The row is indexed by the table's
// column names, so the order of these assignments does not matter.
FigureRow figuresOf(const World& world, size_t k)
{
    const Robot& r = world.robots()[k];
    FigureRow v {};
    v[travelled] = r.distance;
    v[obstacleContacts] = r.obstacleContacts;
    v[robotContacts] = r.robotContacts;
    // The world keeps clearance in metres, the table in millimetres: 0.0123 becomes 12.3.
    v[leastClearance] = r.leastClearance * 1000;
    v[stalled] = r.stalledSeconds;
    v[notProgressing] = r.notProgressingSeconds;
    v[longestNotProgressing] = r.longestNotProgressing;
    v[coverage] = world.coverage(static_cast<int>(k));
    return v;
}

namespace {

// What a figure's JSON value is rounded to, per unit of it: the sums of whole steps to the step, lengths to the
// micrometre, shares to a millionth, the wall clock to the microsecond. Dividing the rounded whole number by a power
// of ten gives the double nearest the decimal, which JSON then shows as that decimal (107.42, not
// 107.42000000001805).
constexpr double perStep = 1 / stepSeconds;
constexpr double perMicrometre = 1e6; // per metre
// For lengths already in millimetres, as figuresOf gives the clearance: 12.34567 becomes 12346
// thousandths, then 12.346.
constexpr double perMicrometreInMm = 1e3;
constexpr double perMillionth = 1e6;
constexpr double perMicrosecond = 1e6;

double rounded(double v, double perUnit)
{
    return std::round(v * perUnit) / perUnit;
}

// Per region of the arena: began inside, first left and first entered (s, null: never).
nlohmann::json regionsOf(const World& world, const Robot& r)
{
    using nlohmann::json;
    json regions = json::array();
    for (size_t n = 0; n < r.regions.size(); ++n) {
        const Robot::RegionVisit& v = r.regions[n];
        // A robot's visits and the arena's regions are paired by index, so both lists must keep
        // the same order.
        const Region& region = world.arena().regions[n];
        regions.push_back({{"name", region.name},
                           {"kind", region.kind == Region::Kind::trap ? "trap" : "room"},
                           {"started_inside", v.startedInside},
                           {"left_s", v.leftAt < 0 ? json(nullptr) : json(rounded(v.leftAt, perStep))},
                           {"entered_s", v.enteredAt < 0 ? json(nullptr) : json(rounded(v.enteredAt, perStep))}});
    }
    return regions;
}

// Every figure of every robot; none when no step was simulated.
nlohmann::json robotsOf(const SimulationOptions& options, const World& world)
{
    nlohmann::json robots = nlohmann::json::array();
    // An empty array tells a run without steps from one whose figures are really zero.
    if (world.steps() == 0) return robots;
    for (size_t k = 0; k < world.robots().size(); ++k) {
        const Robot& r = world.robots()[k];
        const FigureRow v = figuresOf(world, k);
        // The contact counts come from the robot itself and not from the row, which keeps them
        // whole numbers in the JSON.
        robots.push_back({{"robot", k},
                          {"address", hexAddress(world.address(static_cast<int>(k)))},
                          {"travelled_m", rounded(v[travelled], perMicrometre)},
                          {"obstacle_contacts", r.obstacleContacts},
                          {"robot_contacts", r.robotContacts},
                          {"least_clearance_mm", rounded(v[leastClearance], perMicrometreInMm)},
                          {"stalled_s", rounded(v[stalled], perStep)},
                          {"not_progressing_s", rounded(v[notProgressing], perStep)},
                          {"longest_not_progressing_s", rounded(v[longestNotProgressing], perStep)},
                          {"coverage", rounded(v[coverage], perMillionth)}});
        // "station" and "regions" are left out, not null, when there is one station or no region;
        // a reader must allow for missing keys.
        if (options.stations > 1) robots.back()["station"] = stationSerial(r.station, options.stations);
        if (nlohmann::json regions = regionsOf(world, r); !regions.empty()) robots.back()["regions"] = regions;
    }
    return robots;
}

// The program's command line, and how it ended once it started or ended.
nlohmann::json programOf(const SimulationOptions& options, const SimulationResult& result)
{
    using nlohmann::json;
    const station::RunResult& run = result.run;
    json program = {{"argv", options.program}, {"started", result.started}};
    // A program that neither started nor ended gets only "argv" and "started". Otherwise one of
    // "status" and "signal" is null, depending on whether it exited by itself.
    if (result.started || run.exited || run.signal) {
        program["exited"] = run.exited;
        program["status"] = run.exited ? json(run.status) : json(nullptr);
        program["signal"] = run.exited ? json(nullptr) : json(run.signal);
        program["killed"] = run.killed;
        program["end"] = run.describeEnd();
        program["stdout"] = run.out;
        program["stderr"] = run.err;
    }
    return program;
}

} // namespace

nlohmann::json runSummary(const SimulationOptions& options, const SimulationResult& result,
                          const std::string& arenaSource, int exitStatus)
{
    using nlohmann::json;
    json summary = {{"format_version", jsonFormatVersion},
                    {"arena", result.world.arena().name},
                    {"arena_source", arenaSource},
                    {"seed", options.seed},
                    {"robots", options.robots},
                    {"seconds", options.seconds},
                    {"loss", options.lossRate},
                    {"real_time", options.realTime},
                    {"simulated_s", rounded(result.world.time(), perStep)},
                    {"wall_s", rounded(result.wallSeconds, perMicrosecond)},
                    {"complete", result.complete()},
                    {"interrupted", result.interruptedBy ? json(signalName(result.interruptedBy)) : json(nullptr)},
                    {"gave_up", result.gaveUp},
                    {"per_robot", robotsOf(options, result.world)},
                    {"program", programOf(options, result)},
                    {"stop_packet", stopPacketSent(result)},
                    {"steering",
                     {{"packets_compared", result.world.steering().compared},
                      {"packets_with_different_speeds", result.world.steering().differed},
                      {"seen", result.world.steering().describe()}}},
                    {"exit", exitStatus}};
    if (options.stations > 1) summary["stations"] = options.stations; // robots: in all
    return summary;
}

// Keeps a reference, so the file must outlive the trace. The heading's 13 columns must match the
// format in step, in number and order.
Trace::Trace(OutputFile& file) : file_(file)
{
    // Right before left, as the command packet, the packet log and proxsteer's --record order the wheels.
    file_.write("time_s,robot,x_m,y_m,heading_deg,command_right,command_left,right_m_s,left_m_s,"
                "touching_obstacle,touching_robot,obstacle_contacts,robot_contacts\n");
}

void Trace::step(const World& world)
{
    // After a failed write, later steps cost no formatting.
    if (file_.failed()) return;
    char line[256];
    // The rows of all robots are gathered and written in one call per step; clearing the member
    // string lets its memory serve again.
    row_.clear();
    for (size_t k = 0; k < world.robots().size(); ++k) {
        const Robot& r = world.robots()[k];
        const int n = std::snprintf(line, sizeof line, "%.2f,%zu,%.6f,%.6f,%.3f,%d,%d,%.5f,%.5f,%d,%d,%d,%d\n",
                                    world.time(), k, r.pose.position.x, r.pose.position.y, r.pose.heading * 180 / M_PI,
                                    r.commandRight, r.commandLeft, r.right, r.left, r.touchingObstacle ? 1 : 0,
                                    r.touchingRobot ? 1 : 0, r.obstacleContacts, r.robotContacts);
        // snprintf returns the length the full row would need, which can exceed the buffer; the
        // cap of 255 keeps append from reading past it.
        row_.append(line, static_cast<size_t>(std::min(n, static_cast<int>(sizeof line) - 1)));
    }
    file_.write(row_);
}

} // namespace sim
