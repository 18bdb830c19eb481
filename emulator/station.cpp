// SPDX-License-Identifier: MIT
// The station: the emulated device and the supervised program put together for one run at a time, the signals
// the station itself receives, and the testbed's folder (where it goes, and the stale ones of dead stations).
#include "station.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <glib.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device.h"
#include "input.h"
#include "supervisor.h"
#include "unique_fd.h"

namespace station {
namespace {

const int forwardedSignals[3] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<pid_t> runningChild {0};
std::atomic<int> signalsForwarded {0};
std::atomic<int> signalUnsent {0}; // a stop signal that came while no program ran yet: the run loop sends it
int wakeWrite = -1;                // written by requestStop and the signal handler to wake the run loop

void wake()
{
    if (wakeWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(wakeWrite, &byte, 1);
    }
}

// Each signal the station gets goes to the program once; the program has a process group of its own, so a
// terminal's Ctrl-C reaches it only this way.
void onSignal(int sig)
{
    const int saved = errno;
    ++signalsForwarded;
    if (pid_t child = runningChild.load(); child > 0) {
        kill(child, sig);
        kill(child, SIGCONT); // a stopped program (SIGSTOP) must run to take it; the grace then bounds the rest
    } else
        signalUnsent = sig;
    wake();
    errno = saved;
}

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

// Picks the folder for the testbed before GLib reads TMPDIR (it keeps the first value it reads). Returns the
// TMPDIR the program must see when it differs from ours (empty otherwise).
std::string chooseTemporaryFolder()
{
    const char* set = std::getenv("TMPDIR");
    const std::string tmp = set && *set ? set : "/tmp";
    if (tmp.size() + socketSuffix <= socketPathLimit) return "";
    if (access("/tmp", W_OK | X_OK) != 0)
        throw Error(Error::Kind::Setup, "TMPDIR (" + shownPath(tmp) + ") is " + std::to_string(tmp.size()) +
                                            " characters long, so the emulator's socket path would pass " +
                                            std::to_string(socketPathLimit) +
                                            " bytes, and /tmp is not writable: set TMPDIR to a folder of at most " +
                                            std::to_string(socketPathLimit - socketSuffix) + " characters");
    setenv("TMPDIR", "/tmp", 1);
    return "TMPDIR=" + tmp;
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
    const std::string path = root + "/" + ownerFile, temporary = path + ".new";
    {
        std::ofstream out(temporary);
        out << getpid() << " " << startTimeOf(getpid()) << "\n";
        if (!out.flush()) throw Error(Error::Kind::Setup, "cannot write " + temporary + ": " + std::strerror(errno));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        throw Error(Error::Kind::Setup, "cannot rename " + temporary + ": " + std::strerror(errno));
}

// umockdev reports some faults of the testbed only as GLib warnings; the station treats any warning as fatal.
struct WarningCatcher {
    std::string first;
    const char* domain;
    guint id;
    explicit WarningCatcher(const char* logDomain)
        : domain(logDomain),
          id(g_log_set_handler(logDomain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                               &WarningCatcher::onMessage, this))
    {}
    ~WarningCatcher() { g_log_remove_handler(domain, id); }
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
    std::string programTmpdir;                            // "TMPDIR=..." when ours was replaced by a short one
    std::vector<std::unique_ptr<detail::Device>> devices; // one per base station, all on the one bus
    UniquePipe wakePipe; // the run loop's wake-up: a signal handler or a stop request writes a byte
    struct sigaction previous[3] {};
    std::atomic<bool> stopRequested {false};
    bool denyAccess = false;
};

Station::Station(DeviceSetup setup) : parts_(std::make_unique<Parts>())
{
    Parts& p = *parts_;
    if (setup.pinToOneCpu) pinToCurrentCpu();
    p.denyAccess = setup.present && setup.denyAccess;
    checkTemporaryFolder();
    p.programTmpdir = chooseTemporaryFolder();
    removeStaleTestbeds(g_get_tmp_dir()); // where umockdev makes its folders
    if (!openPipe(p.wakePipe, O_CLOEXEC | O_NONBLOCK))
        throw Error(Error::Kind::Setup, std::string("cannot make a pipe: ") + std::strerror(errno));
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
    writeOwnerFile(p.devices.front()->root());
    wakeWrite = p.wakePipe.write.get();
    signalsForwarded = 0;
    // A signal to the emulator is passed on to the program, so that the run ends and the testbed is removed.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int n = 0; n < 3; ++n) sigaction(forwardedSignals[n], &action, &p.previous[n]);
}

Station::~Station()
{
    Parts& p = *parts_;
    p.devices.clear(); // removes the testbed folder
    for (int n = 0; n < 3; ++n) sigaction(forwardedSignals[n], &p.previous[n], nullptr);
    wakeWrite = -1;
    p.wakePipe = {};
}

std::string Station::rootDir() const
{
    return parts_->devices.front()->root();
}

void Station::requestStop()
{
    parts_->stopRequested = true;
    wake();
}

int Station::programPid()
{
    return runningChild.load();
}

void Station::sendSignal(int signal)
{
    if (pid_t child = runningChild.load(); child > 0) kill(child, signal);
}

bool Station::canDenyAccess(std::string* why)
{
    if (geteuid() != 0) return true; // a node at mode 0000 is closed to its owner
    // Try it in a child: root without CAP_DAC_OVERRIDE must fail to open a file at mode 0000.
    char path[] = "/tmp/proxsteer-deny-XXXXXX";
    if (!UniqueFd(mkstemp(path))) { // made for its mode alone: closed at once
        if (why) *why = std::string("cannot make a test file in /tmp: ") + std::strerror(errno);
        return false;
    }
    chmod(path, 0000);
    const pid_t child = fork();
    if (child == 0) {
        if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0) _exit(2);
        if (prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) _exit(2);
        // The bounding set limits what exec gives; drop the effective capability too for this check.
        __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
        if (syscall(SYS_capget, &header, data) != 0) _exit(2);
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            data[cap / 32].effective &= ~(1u << (cap % 32)), data[cap / 32].permitted &= ~(1u << (cap % 32)),
                data[cap / 32].inheritable &= ~(1u << (cap % 32));
        if (syscall(SYS_capset, &header, data) != 0) _exit(2);
        const int opened = open(path, O_RDONLY);
        _exit(opened < 0 && errno == EACCES ? 0 : 3);
    }
    int status = -1;
    if (child > 0) waitpid(child, &status, 0);
    unlink(path);
    if (child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (why)
        *why = child < 0 ? std::string("cannot fork: ") + std::strerror(errno)
               : WIFEXITED(status) && WEXITSTATUS(status) == 2
                   ? "running as root without CAP_SETPCAP: CAP_DAC_OVERRIDE cannot be dropped for the program"
                   : "running as root, and a file at mode 0000 can still be opened without CAP_DAC_OVERRIDE";
    return false;
}

RunResult Station::run(const RunOptions& options, Behaviour behaviour)
{
    Parts& p = *parts_;
    RunResult result;
    std::vector<std::string> extra;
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
    plan.wake = wake;
    for (size_t k = 0; k + 1 < p.devices.size(); ++k) p.devices[k]->beginRun(plan); // each its own copy
    p.devices.back()->beginRun(std::move(plan));
    p.stopRequested = false;

    // Stop signals from here on are the run's, also those that come before the program's pid is known.
    const int forwardedBefore = signalsForwarded.load();
    signalUnsent = 0;
    detail::Supervisor child(p.wakePipe.read.get());
    try {
        child.spawn(prepared, result);
    } catch (...) {
        for (auto& device : p.devices) device->endRun();
        throw;
    }
    runningChild = child.pid();
    detail::Supervisor::Watch watch;
    watch.forwarded = &signalsForwarded;
    watch.forwardedBefore = forwardedBefore;
    watch.unsent = &signalUnsent;
    watch.stopWanted = [&] {
        const auto now = std::chrono::steady_clock::now();
        bool deviceWants = false;
        for (auto& device : p.devices) deviceWants = device->poll(now) || deviceWants; // each does its own work
        return deviceWants || p.stopRequested.load();
    };
    child.pump(options, watch, result);
    runningChild = 0;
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
