// SPDX-License-Identifier: MIT
#include "outputs.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

const char* signalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

// "0x0C80": a robot's address as the program's options, the summary and the packet log show it.
static std::string hexAddress(uint16_t address)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", unsigned(address));
    return text;
}

nlohmann::json runSummary(const SimulationOptions& options, const SimulationResult& result,
                          const std::string& arenaSource, int exitStatus)
{
    using nlohmann::json;
    json robots = json::array();
    if (result.world.steps() > 0) {
        for (size_t k = 0; k < result.world.robots().size(); ++k) {
            const Robot& r = result.world.robots()[k];
            robots.push_back({{"robot", k},
                              {"address", hexAddress(result.world.address(static_cast<int>(k)))},
                              {"travelled_m", r.distance},
                              {"obstacle_contacts", r.obstacleContacts},
                              {"robot_contacts", r.robotContacts},
                              {"least_clearance_mm", r.leastClearance * 1000},
                              {"stalled_s", r.stalledSeconds},
                              {"not_progressing_s", r.notProgressingSeconds},
                              {"longest_not_progressing_s", r.longestNotProgressing},
                              {"coverage", result.world.coverage(static_cast<int>(k))}});
            if (options.stations > 1) robots.back()["station"] = stationSerial(r.station, options.stations);
            // Per region of the arena: began inside, first left and first entered (s, null: never).
            json regions = json::array();
            for (size_t n = 0; n < r.regions.size(); ++n) {
                const Robot::RegionVisit& v = r.regions[n];
                const Region& region = result.world.arena().regions[n];
                regions.push_back({{"name", region.name},
                                   {"kind", region.kind == Region::Kind::trap ? "trap" : "room"},
                                   {"started_inside", v.startedInside},
                                   {"left_s", v.leftAt < 0 ? json(nullptr) : json(v.leftAt)},
                                   {"entered_s", v.enteredAt < 0 ? json(nullptr) : json(v.enteredAt)}});
            }
            if (!regions.empty()) robots.back()["regions"] = regions;
        }
    }
    const station::RunResult& run = result.run;
    json program = {{"argv", options.program}, {"started", result.started}};
    if (result.started || run.exited || run.signal) {
        program["exited"] = run.exited;
        program["status"] = run.exited ? json(run.status) : json(nullptr);
        program["signal"] = run.exited ? json(nullptr) : json(run.signal);
        program["killed"] = run.killed;
        program["end"] = run.describeEnd();
        program["stderr"] = run.err;
    }
    json summary = {{"arena", result.world.arena().name},
                    {"arena_source", arenaSource},
                    {"seed", options.seed},
                    {"robots", options.robots},
                    {"seconds", options.seconds},
                    {"loss", options.lossRate},
                    {"real_time", options.realTime},
                    {"simulated_s", result.world.time()},
                    {"wall_s", result.wallSeconds},
                    {"complete", result.complete()},
                    {"interrupted", result.interruptedBy ? json(signalName(result.interruptedBy)) : json(nullptr)},
                    {"gave_up", result.gaveUp},
                    {"per_robot", robots},
                    {"program", program},
                    {"stop_packet", result.stopPacketSeen},
                    {"steering",
                     {{"packets_compared", result.world.steering().compared},
                      {"packets_with_different_speeds", result.world.steering().differed},
                      {"seen", result.world.steering().describe()}}},
                    {"exit", exitStatus}};
    if (options.stations > 1) summary["stations"] = options.stations; // robots: in all
    return summary;
}

Trace::Trace(OutputFile& file) : file_(file)
{
    // Right before left, as the command packet, the packet log and proxsteer's --record order the wheels.
    file_.write("time_s,robot,x_m,y_m,heading_deg,command_right,command_left,right_m_s,left_m_s,"
                "touching_obstacle,touching_robot,obstacle_contacts,robot_contacts\n");
}

void Trace::step(const World& world)
{
    if (file_.failed()) return;
    char line[256];
    row_.clear();
    for (size_t k = 0; k < world.robots().size(); ++k) {
        const Robot& r = world.robots()[k];
        const int n = std::snprintf(line, sizeof line, "%.2f,%zu,%.6f,%.6f,%.3f,%d,%d,%.5f,%.5f,%d,%d,%d,%d\n",
                                    world.time(), k, r.pose.position.x, r.pose.position.y, r.pose.heading * 180 / M_PI,
                                    r.commandRight, r.commandLeft, r.right, r.left, r.touchingObstacle ? 1 : 0,
                                    r.touchingRobot ? 1 : 0, r.obstacleContacts, r.robotContacts);
        row_.append(line, static_cast<size_t>(std::min(n, static_cast<int>(sizeof line) - 1)));
    }
    file_.write(row_);
}

} // namespace sim
