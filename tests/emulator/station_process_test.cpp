// SPDX-License-Identifier: MIT
// proxsteer-station (and proxsteer-sim, where it shares the station's ways) as a process among others: a stop signal
// at its first instant, its own streams that nobody reads or that are closed, a relative TMPDIR.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::readFile;

constexpr int closed = -1; // a standard stream the process starts without

// A process started with its standard streams as given (a descriptor of ours, or `closed`), in folder `cwd`, with
// `extraEnv` (NAME=value) over ours.
pid_t spawn(const std::vector<std::string>& args, std::array<int, 3> streams, const std::string& cwd,
            const std::vector<std::string>& extraEnv = {})
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : extraEnv) replaced = replaced || entry.rfind(x.substr(0, x.find('=') + 1), 0) == 0;
        if (!replaced) env.push_back(entry);
    }
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
        if (streams[fd] == closed)
            posix_spawn_file_actions_addclose(&actions, fd);
        else
            posix_spawn_file_actions_adddup2(&actions, streams[fd], fd);
    }
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0) << args[0];
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Its exit status, 128 + N when signal N ended it, or -1 when it had not ended within `limit` (it is killed).
int waitWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool catches(pid_t pid, int signal)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1;
    return false;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    return lines;
}

// A packet log's line of a packet that stops all four robots.
bool stopsEveryRobot(const std::string& line)
{
    size_t stopped = 0;
    for (size_t at = 0; (at = line.find("right 80(+0) left 80(+0)", at)) != std::string::npos; ++at) ++stopped;
    return line.rfind('#', 0) == 0 && stopped == 4;
}

class StationProcess : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) const
    {
        std::ofstream(path(name)) << text;
        chmod(path(name).c_str(), mode);
        return path(name);
    }
    // A program that drives the robots and writes without end on both of its streams.
    std::string chattyProgram() const
    {
        return write("chatty",
                     "#!/bin/sh\n( while :; do echo 'out out out out out out'; echo 'err err err' >&2; "
                     "done ) &\nexec '" PROXSTEER_BINARY "' \"$@\"\n",
                     0755);
    }

    const testsupport::TemporaryFolder folder_ {"station_process"};
    const std::string dir_ = folder_.str();
    const int devNull_ = open("/dev/null", O_RDWR | O_CLOEXEC);
};

// The handler is in place from the station's first instant: a stop signal sent the moment it is, before the station
// has even made its device, reaches the program as it starts (it ends by the signal, before it sent anything, or
// stops the robots). A lost one left the program driving until the test's time-out.
TEST_F(StationProcess, AStopSignalAtTheHandlersFirstInstantStopsTheProgram)
{
    constexpr int rounds = 17; // per signal: 51 starts in all
    const std::string log = path("packets.log");
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(std::string(strsignal(signal)) + ", start " + std::to_string(round + 1));
            const pid_t station = spawn({STATION_BINARY, "--log", log}, {devNull_, devNull_, devNull_}, dir_);
            while (!catches(station, signal) && waitpid(station, nullptr, WNOHANG) == 0) {}
            kill(station, signal);
            const int status = waitWithin(station, std::chrono::seconds(20));
            ASSERT_TRUE(status == 0 || status == 128 + signal) << "status " << status << " (-1: still driving)";
            const std::vector<std::string> lines = linesOf(readFile(log));
            if (status == 0)
                ASSERT_TRUE(!lines.empty() && stopsEveryRobot(lines.back())) << "stopped, with the stop packet last";
            else
                ASSERT_TRUE(lines.empty()) << "ended by the signal before it sent a packet";
        }
    }
}

// The station's own standard output or error is a pipe that nobody reads: --seconds and --packets still stop the
// program on time (the log is in place once the program has ended), and the station then ends once its output is
// read.
TEST_F(StationProcess, TheLimitsHoldWhileNobodyReadsTheStationsOwnStreams)
{
    const std::string program = chattyProgram(), log = path("packets.log");
    const struct {
        const char* name;
        bool outUnread, errUnread;
        std::vector<std::string> limit;
    } cases[] = {
        {"standard output unread, --seconds", true, false, {"--seconds", "1"}},
        {"standard error unread, --packets", false, true, {"--packets", "300"}},
        {"both unread, --seconds", true, true, {"--seconds", "1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int unread[2];
        ASSERT_EQ(pipe2(unread, O_CLOEXEC), 0);
        std::vector<std::string> args = {STATION_BINARY, "--log", log};
        args.insert(args.end(), c.limit.begin(), c.limit.end());
        args.insert(args.end(), {"--", program});
        const auto start = Clock::now();
        const pid_t station =
            spawn(args, {devNull_, c.outUnread ? unread[1] : devNull_, c.errUnread ? unread[1] : devNull_}, dir_);
        close(unread[1]);
        struct stat st {};
        while (stat(log.c_str(), &st) != 0 && Clock::now() - start < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Now read: the station writes out what waited, and ends.
        std::string got;
        char chunk[65536];
        for (ssize_t n; (n = read(unread[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<size_t>(n));
        close(unread[0]);
        const int status = waitWithin(station, std::chrono::seconds(20));
        ASSERT_LT(seconds, 15) << "the program was not stopped while nobody read the station's output";
        EXPECT_EQ(status, 0);
        const std::vector<std::string> lines = linesOf(readFile(log));
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(stopsEveryRobot(lines.back())) << lines.back();
        if (c.limit[0] == "--packets") {
            EXPECT_LE(lines.size(), 310u) << "packets went on after the limit";
        } else {
            const double last = std::stod(lines.back().substr(lines.back().find('+') + 1));
            EXPECT_LT(last, 3.0) << "the stop packet came long after the 1 s limit";
        }
        EXPECT_NE(got.find(c.outUnread ? "out out" : "err err"), std::string::npos) << "the program's output, relayed";
        std::remove(log.c_str());
    }
}

// Standard streams closed at start are opened on /dev/null: no file the tool opens takes their place (the station's
// packet log once got the program's "claimed interface" and the summary; the simulator could not write its summary).
TEST_F(StationProcess, ClosedStandardStreamsTakeNoFilesPlace)
{
    const std::string log = path("packets.log");
    const struct {
        const char* name;
        std::array<int, 3> streams;
    } cases[] = {
        {"standard output closed", {devNull_, closed, devNull_}},
        {"standard error closed", {devNull_, devNull_, closed}},
        {"all three closed", {closed, closed, closed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t station = spawn({STATION_BINARY, "--log", log, "--packets", "50"}, c.streams, dir_);
        EXPECT_EQ(waitWithin(station, std::chrono::seconds(30)), 0);
        const std::vector<std::string> lines = linesOf(readFile(log));
        ASSERT_FALSE(lines.empty());
        for (const std::string& line : lines) ASSERT_EQ(line.rfind('#', 0), 0u) << "not a packet's line: " << line;
        const pid_t sim = spawn(
            {SIM_BINARY, "--robots", "1", "--seconds", "0.5", "--picture", "", "--json", "run.json"}, c.streams, dir_);
        EXPECT_EQ(waitWithin(sim, std::chrono::seconds(60)), 0) << "the simulator could write its summary";
        const std::string json = readFile(path("run.json"));
        EXPECT_TRUE(json.rfind("{\"arena\"", 0) == 0) << json.substr(0, 200);
        std::remove(path("run.json").c_str());
    }
}

// A relative TMPDIR is made absolute for the testbed (the preload finds nothing through a relative one) and the
// program sees it as it was given; the testbed's folder goes at the end.
TEST_F(StationProcess, ARelativeTmpdirWorksAndTheProgramSeesItAsGiven)
{
    ASSERT_EQ(mkdir(path("tmp").c_str(), 0700), 0);
    const std::string program =
        write("program", "#!/bin/sh\necho \"TMPDIR=$TMPDIR\"\nexec '" PROXSTEER_BINARY "'\n", 0755);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t station = spawn({STATION_BINARY, "--log", "packets.log", "--packets", "20", "--", program},
                                {devNull_, out[1], devNull_}, dir_, {"TMPDIR=tmp"});
    close(out[1]);
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    EXPECT_EQ(waitWithin(station, std::chrono::seconds(30)), 0) << got;
    EXPECT_EQ(got, "TMPDIR=tmp\nclaimed interface\n");
    EXPECT_GE(linesOf(readFile(path("packets.log"))).size(), 20u);
    const pid_t sim = spawn({SIM_BINARY, "--robots", "1", "--seconds", "0.5", "--picture", ""},
                            {devNull_, devNull_, devNull_}, dir_, {"TMPDIR=tmp"});
    EXPECT_EQ(waitWithin(sim, std::chrono::seconds(60)), 0);
    EXPECT_EQ(std::system(("rmdir '" + path("tmp") + "'").c_str()), 0) << "a testbed folder was left in TMPDIR";
}

// Under the simulator the program's standard output and error are each kept up to 64 kB, with the count of what was
// cut, in the summary and in the JSON (a rule's megabyte of messages went into both whole).
TEST_F(StationProcess, TheSimulatorKeepsEachOfTheProgramsStreamsUpToItsBound)
{
    const std::string program =
        write("noisy",
              "#!/bin/sh\nhead -c 1000000 /dev/zero | tr '\\0' o\nhead -c 1000000 /dev/zero | tr '\\0' e >&2\n"
              "exec '" PROXSTEER_BINARY "' \"$@\"\n",
              0755);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t sim =
        spawn({SIM_BINARY, "--robots", "1", "--seconds", "0.5", "--picture", "", "--json", "run.json", "--", program},
              {devNull_, out[1], devNull_}, dir_);
    close(out[1]);
    std::string summary;
    char chunk[65536];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) summary.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    EXPECT_EQ(waitWithin(sim, std::chrono::seconds(60)), 0);
    const std::string json = readFile(path("run.json"));
    for (const std::string* text : {static_cast<const std::string*>(&summary), &json}) {
        EXPECT_LT(text->size(), 2 * 65536 + 4096u) << "kept whole";
        // Standard output: its first 32 kB, the count, then its last 32 kB, "claimed interface" last.
        const std::string cutOut = "[" + std::to_string(1'000'000 + 18 - 65536) + " bytes cut here]";
        const std::string cutErr = "[" + std::to_string(1'000'000 - 65536) + " bytes cut here]";
        EXPECT_NE(text->find(cutOut), std::string::npos) << text->substr(0, 300);
        EXPECT_NE(text->find(cutErr), std::string::npos) << text->substr(0, 300);
    }
    EXPECT_NE(summary.find("its standard output:\n" + std::string(32768, 'o')), std::string::npos);
}

// Started with another umockdev than the one whose preload protocol it speaks (here 0.19.1, as the umockdev-run
// installed beside the preload the loader finds says), the station refuses in one line, before any program runs.
TEST_F(StationProcess, AnotherUmockdevIsRefusedInOneLineAtStartUp)
{
    void* handle = dlopen("libumockdev-preload.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (!handle) GTEST_SKIP() << "umockdev's preload is not installed";
    link_map* map = nullptr;
    ASSERT_EQ(dlinfo(handle, RTLD_DI_LINKMAP, &map), 0);
    const std::string real = map->l_name;
    dlclose(handle);
    ASSERT_EQ(mkdir(path("lib").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
    ASSERT_EQ(std::system(("cp '" + real + "' '" + path("lib/libumockdev-preload.so.0") + "'").c_str()), 0);
    write("bin/umockdev-run", "#!/bin/sh\necho 0.19.1\n", 0755);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t station = spawn({STATION_BINARY, "--log", "packets.log", "--", "/bin/echo", "ran"},
                                {devNull_, devNull_, err[1]}, dir_, {"LD_LIBRARY_PATH=" + path("lib")});
    close(err[1]);
    std::string got;
    char chunk[4096];
    for (ssize_t n; (n = read(err[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<size_t>(n));
    close(err[0]);
    EXPECT_EQ(waitWithin(station, std::chrono::seconds(30)), 125);
    EXPECT_EQ(got.rfind("proxsteer-station: umockdev 0.19.1 is installed (" + path("lib/libumockdev-preload.so.0") +
                            "), but the emulated base station speaks the preload protocol of umockdev ",
                        0),
              0u)
        << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
    struct stat st {};
    EXPECT_NE(stat(path("packets.log").c_str(), &st), 0) << "nothing ran, no log";
}

} // namespace
