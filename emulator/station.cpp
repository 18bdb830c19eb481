// SPDX-License-Identifier: MIT
// The station: the emulated device and the supervised program put together for one run at a time (the signals it
// passes on are signals.h's), and the testbed's folder (where it goes, and the stale ones of dead stations).
#include "station.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <glib.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device.h"
#include "input.h"
#include "output_file.h"
#include "signals.h"
#include "supervisor.h"
#include "umockdev_version.h"
#include "unique_fd.h"

namespace station {
namespace {

// umockdev's socket is TMPDIR/umockdev.XXXXXX/ioctl/dev/bus/usb/001/NNN and a socket path holds 107 bytes.
constexpr size_t socketPathLimit = 107;
constexpr size_t socketSuffix = std::char_traits<char>::length("/umockdev.XXXXXX/ioctl/dev/bus/usb/001/002");
constexpr const char* ownerFile = ".proxsteer-station"; // in the testbed root: "PID START-TIME"

// The kernel's start time of a process (clock ticks since boot), empty when it is gone.
std::string startTimeOf(pid_t pid)
{
    constexpr size_t startTimeField = 22 - 3; // field 22, counted from the state (field 3)
    const std::vector<std::string> stat = detail::processStat("/proc/" + std::to_string(pid) + "/stat");
    return stat.size() > startTimeField ? stat[startTimeField] : "";
}

} // namespace

void checkTemporaryFolder()
{
    const char* set = std::getenv("TMPDIR");
    const std::string tmp = set && *set ? set : "/tmp";
    const std::string named = set && *set ? "TMPDIR (" + shownPath(tmp) + ")" : "/tmp (TMPDIR is not set)";
    struct stat st {};
    std::string fault;
    if (stat(tmp.c_str(), &st) != 0)
        fault = std::strerror(errno);
    else if (!S_ISDIR(st.st_mode))
        fault = "not a folder";
    else if (access(tmp.c_str(), W_OK | X_OK) != 0)
        fault = std::string("cannot make files in it: ") + std::strerror(errno);
    if (!fault.empty())
        throw Error(Error::Kind::Setup, named + ": " + fault +
                                            "; the emulated base station makes its folder there: set TMPDIR to a "
                                            "folder you may write (or unset it for /tmp)");
}

namespace {

// Picks the folder for the testbed before GLib reads TMPDIR (it keeps the first value it reads): a relative TMPDIR
// is made absolute (umockdev's preload finds nothing through a relative folder), a long one replaced by /tmp.
// Returns the TMPDIR the program must see when it differs from ours (empty otherwise): the one it was given.
std::string chooseTemporaryFolder()
{
    const char* set = std::getenv("TMPDIR");
    std::string tmp = set && *set ? set : "/tmp";
    std::string programSees;
    if (tmp.front() != '/') {
        const std::unique_ptr<char, decltype(&std::free)> absolute(realpath(tmp.c_str(), nullptr), &std::free);
        if (!absolute)
            throw Error(Error::Kind::Setup, "TMPDIR (" + shownPath(tmp) + ") is a relative path, and it cannot be " +
                                                "made absolute: " + std::strerror(errno) +
                                                "; set TMPDIR to an absolute path");
        programSees = "TMPDIR=" + tmp;
        tmp = absolute.get();
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    if (tmp.size() + socketSuffix <= socketPathLimit) return programSees;
    if (access("/tmp", W_OK | X_OK) != 0)
        throw Error(Error::Kind::Setup, "TMPDIR (" + shownPath(tmp) + ") is " + std::to_string(tmp.size()) +
                                            " characters long, so the emulator's socket path would pass " +
                                            std::to_string(socketPathLimit) +
                                            " bytes, and /tmp is not writable: set TMPDIR to a folder of at most " +
                                            std::to_string(socketPathLimit - socketSuffix) + " characters");
    setenv("TMPDIR", "/tmp", 1);
    return programSees.empty() ? "TMPDIR=" + tmp : programSees;
}

// Removes testbed folders of stations that are gone (killed, or ended by a test's time-out); only folders with
// our owner file, of our user, whose process is no longer the one that made them.
void removeStaleTestbeds(const std::string& parent)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        if (entry.path().filename().string().rfind("umockdev.", 0) != 0) continue;
        struct stat st {};
        if (lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
        std::ifstream in(entry.path() / ownerFile);
        pid_t pid = 0;
        std::string started;
        if (!(in >> pid >> started) || pid <= 0) continue;
        if (startTimeOf(pid) == started) continue; // still running
        fs::remove_all(entry.path(), ec);
    }
}

void writeOwnerFile(const std::string& root)
{
    try {
        OutputFile file(root + "/" + ownerFile, "the testbed's owner file");
        file.write(std::to_string(getpid()) + " " + startTimeOf(getpid()) + "\n");
        file.commit();
    } catch (const OutputError& e) {
        throw Error(Error::Kind::Setup, e.what()); // the testbed's, not an output the user named
    }
}

// A GLib log handler, installed while it lives.
class LogHandler {
public:
    LogHandler(const char* domain, GLogLevelFlags levels, GLogFunc handler, gpointer data)
        : domain_(domain), id_(g_log_set_handler(domain, levels, handler, data))
    {}
    ~LogHandler() { g_log_remove_handler(domain_, id_); }
    LogHandler(const LogHandler&) = delete;
    LogHandler& operator=(const LogHandler&) = delete;

private:
    const char* domain_;
    guint id_;
};

// umockdev reports some faults of the testbed only as GLib warnings; the station treats any warning as fatal.
struct WarningCatcher {
    std::string first;
    LogHandler handler;
    explicit WarningCatcher(const char* logDomain)
        : handler(logDomain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                  &WarningCatcher::onMessage, this)
    {}
    static void onMessage(const gchar*, GLogLevelFlags, const gchar* message, gpointer self)
    {
        auto* catcher = static_cast<WarningCatcher*>(self);
        if (catcher->first.empty()) catcher->first = message ? message : "(no message)";
    }
};

// Keeps the calling thread, and the threads and processes it makes from now on, on the CPU it runs on.
void pinToCurrentCpu()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cpu = sched_getcpu();
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || cpu < 0 || !CPU_ISSET(cpu, &allowed)) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one); // an optimisation only: a refusal changes nothing else
}

} // namespace

struct Station::Parts {
    std::string programTmpdir; // "TMPDIR=..." when ours was replaced (made absolute, or by a short one)
    std::vector<std::unique_ptr<detail::Device>> devices; // one per base station, all on the one bus
    UniquePipe wakePipe; // the run loop's wake-up: a signal handler or a stop request writes a byte
    std::optional<signals::Forwarding> forwarding; // while the Station lives
    std::atomic<bool> stopRequested {false};
    bool denyAccess = false;
};

Station::Station(DeviceSetup setup) : parts_(std::make_unique<Parts>())
{
    Parts& p = *parts_;
    // First: a signal to the emulator from here on is passed on to the program (kept until it runs), so that the run
    // ends and the testbed is removed.
    if (!openPipe(p.wakePipe, O_CLOEXEC | O_NONBLOCK))
        throw Error(Error::Kind::Setup, std::string("cannot make a pipe: ") + std::strerror(errno));
    p.forwarding.emplace(p.wakePipe.write.get());
    checkUmockdev(); // the preload the program gets speaks what the station answers
    if (setup.pinToOneCpu) pinToCurrentCpu();
    p.denyAccess = setup.present && setup.denyAccess;
    checkTemporaryFolder();
    p.programTmpdir = chooseTemporaryFolder();
    removeStaleTestbeds(g_get_tmp_dir()); // where umockdev makes its folders
    {
        WarningCatcher warnings("umockdev");
        try {
            const int stations = std::clamp(setup.stations, 1, maxStations);
            for (int k = 0; k < stations; ++k)
                p.devices.push_back(
                    std::make_unique<detail::Device>(setup, k, k == 0 ? nullptr : p.devices.front().get()));
        } catch (...) {
            p.devices.clear();
            throw;
        }
        if (!warnings.first.empty()) {
            p.devices.clear();
            throw Error(Error::Kind::Setup, "umockdev cannot serve the emulated base station: " + warnings.first);
        }
    }
    for (const std::string& root : p.devices.front()->roots()) writeOwnerFile(root);
}

Station::~Station()
{
    Parts& p = *parts_;
    p.devices.clear(); // removes the testbed folder
    p.forwarding.reset();
    p.wakePipe = {};
}

std::string Station::rootDir() const
{
    return parts_->devices.front()->roots().front();
}

std::vector<std::string> Station::testbedRoots() const
{
    return parts_->devices.front()->roots();
}

std::string numberedSerial(int station)
{
    char serial[16];
    std::snprintf(serial, sizeof serial, "EMU%05d", station + 1);
    return serial;
}

void Station::requestStop()
{
    parts_->stopRequested = true;
    signals::wake();
}

int Station::programPid()
{
    return signals::program();
}

void Station::sendSignal(int signal)
{
    if (const pid_t child = signals::program(); child > 0) kill(child, signal);
}

void Station::checkDenyAccess()
{
    detail::checkAccessCanBeDenied();
}

RunResult Station::run(const RunOptions& options, Behaviour behaviour)
{
    Parts& p = *parts_;
    RunResult result;
    // The first testbed, whichever umockdev made last (each sets UMOCKDEV_DIR in our environment).
    std::vector<std::string> extra = {"UMOCKDEV_DIR=" + rootDir()};
    if (!p.programTmpdir.empty()) extra.push_back(p.programTmpdir);
    const bool restrictAccess = p.denyAccess && geteuid() == 0; // as anybody else the node's mode suffices
    const detail::Prepared prepared = detail::Supervisor::prepare(options, restrictAccess, extra);

    detail::RunPlan plan;
    plan.behaviour = std::move(behaviour);
    plan.onEvent = options.onEvent;
    plan.record = options.recordPackets;
    plan.stopAfter = options.stopAfterPackets;
    plan.expect = options.expect;
    plan.start = std::chrono::steady_clock::now();
    plan.wake = signals::wake;
    for (size_t k = 0; k + 1 < p.devices.size(); ++k) p.devices[k]->beginRun(plan); // each its own copy
    p.devices.back()->beginRun(std::move(plan));
    p.stopRequested = false;

    // Stop signals from here on are the run's; one that came before (kept by the Forwarding) goes to the program too.
    const int forwardedBefore = signals::forwarded();
    detail::Supervisor child(p.wakePipe.read.get());
    try {
        child.spawn(prepared);
    } catch (...) {
        for (auto& device : p.devices) device->endRun();
        throw;
    }
    signals::setProgram(child.pid());
    detail::Supervisor::Watch watch;
    watch.forwardedBefore = forwardedBefore;
    watch.stopWanted = [&] {
        const auto now = std::chrono::steady_clock::now();
        bool deviceWants = false;
        for (auto& device : p.devices) deviceWants = device->poll(now) || deviceWants; // each does its own work
        return deviceWants || p.stopRequested.load();
    };
    child.pump(options, watch, result);
    signals::setProgram(0);
    child.collect(result);

    for (auto& device : p.devices) {
        detail::RunLog log = device->endRun();
        result.packetCount += log.packetCount;
        result.claims += log.claims;
        result.packets.insert(result.packets.end(), log.packets.begin(), log.packets.end());
        result.events.insert(result.events.end(), log.events.begin(), log.events.end());
        if (result.unexpected.empty()) result.unexpected = std::move(log.unexpected);
    }
    if (p.devices.size() > 1) { // the stations' logs as one, in time order
        std::stable_sort(result.packets.begin(), result.packets.end(),
                         [](const Packet& a, const Packet& b) { return a.time < b.time; });
        std::stable_sort(result.events.begin(), result.events.end(),
                         [](const Event& a, const Event& b) { return a.time < b.time; });
    }
    return result;
}

std::string RunResult::describeEnd() const
{
    if (exited) return "exit status " + std::to_string(status);
    std::string text = "ended by signal " + std::to_string(signal);
    if (const char* name = strsignal(signal)) text += std::string(" (") + name + ")";
    return text;
}

std::string Event::describe() const
{
    char text[64];
    switch (kind) {
    case Kind::ClearHalt:
        std::snprintf(text, sizeof text, "clear halt on 0x%02x%s", endpoint, wasHalted ? "" : " (not halted)");
        return text;
    case Kind::Unplugged: return "unplugged";
    case Kind::Replugged: std::snprintf(text, sizeof text, "replugged as 001/%03d", devnum); return text;
    case Kind::Request: return this->text;
    }
    return "?";
}

bool Expectation::matches(const Expectation& came) const
{
    if (request != came.request) return false;
    if (request == Request::ClearHalt) return endpoint == came.endpoint;
    if (request == Request::Command && bytes && came.bytes) return *bytes == *came.bytes;
    return true;
}

std::string Expectation::describe() const
{
    switch (request) {
    case Request::Claim: return "claim interface 0";
    case Request::Release: return "release interface 0";
    case Request::Command:
        return bytes ? "command packet " + describeCommand(bytes->data(), packetSize) : "a command packet";
    case Request::ClearHalt: {
        char text[32];
        std::snprintf(text, sizeof text, "clear halt on 0x%02x", endpoint);
        return text;
    }
    }
    return "?";
}

std::string programBeside(const std::string& name)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return name;
    const std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + name;
}

} // namespace station
