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
namespace {

mode_t creationMode()
{
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        umask(mask);
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

} // namespace

const char* signalName(int signal)
{
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

OutputFile::OutputFile(std::string path, std::string what) : path_(std::move(path)), what_(std::move(what))
{
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw OutputError("cannot write " + what_ + " to '" + path_ + "': it exists and is not a regular file");
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (name.empty()) throw OutputError("cannot write " + what_ + " to '" + path_ + "': that names a folder");
    std::string pattern = folder + "." + name + ".XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) fail("cannot write " + what_ + " to '" + path_ + "'", errno);
    temporary_ = pattern;
    fchmod(fd, creationMode()); // mkstemp's 0600 would hide the result from the other users a umask allows
    stream_ = fdopen(fd, "w");
    if (!stream_) {
        const int error = errno;
        close(fd);
        unlink(temporary_.c_str());
        fail("cannot write " + what_ + " to '" + path_ + "'", error);
    }
}

OutputFile::~OutputFile()
{
    if (!done_) abandon();
}

void OutputFile::fail(const std::string& doing, int error) const
{
    throw OutputError(doing + ": " + std::strerror(error));
}

void OutputFile::write(std::string_view text)
{
    if (error_ || !stream_ || text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) error_ = errno ? errno : EIO;
}

void OutputFile::commit()
{
    const std::string doing = "cannot write " + what_ + " to '" + path_ + "'";
    if (stream_) {
        if (std::fflush(stream_) != 0 && !error_) error_ = errno;
        if (std::fclose(stream_) != 0 && !error_) error_ = errno;
        stream_ = nullptr;
    }
    if (error_) {
        const int error = error_;
        abandon();
        fail(doing, error);
    }
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        abandon();
        fail(doing, error);
    }
    done_ = true;
}

void OutputFile::abandon()
{
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    if (!temporary_.empty() && !done_) unlink(temporary_.c_str());
    done_ = true;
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
                              {"address", result.world.address(static_cast<int>(k))},
                              {"travelled_m", r.distance},
                              {"obstacle_contacts", r.obstacleContacts},
                              {"robot_contacts", r.robotContacts},
                              {"least_clearance_mm", r.leastClearance * 1000},
                              {"stalled_s", r.stalledSeconds},
                              {"not_progressing_s", r.notProgressingSeconds},
                              {"longest_not_progressing_s", r.longestNotProgressing},
                              {"coverage", result.world.coverage(static_cast<int>(k))}});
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
    return {{"arena", result.world.arena().name},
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
}

Trace::Trace(OutputFile& file) : file_(file)
{
    file_.write("time_s,robot,x_m,y_m,heading_deg,command_left,command_right,left_m_s,right_m_s,"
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
                                    r.commandLeft, r.commandRight, r.left, r.right, r.touchingObstacle ? 1 : 0,
                                    r.touchingRobot ? 1 : 0, r.obstacleContacts, r.robotContacts);
        row_.append(line, static_cast<size_t>(std::min(n, static_cast<int>(sizeof line) - 1)));
    }
    file_.write(row_);
}

} // namespace sim
