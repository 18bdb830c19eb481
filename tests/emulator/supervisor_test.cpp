// SPDX-License-Identifier: MIT
// The station's hold on its program: stop signals from a terminal, a program killed mid-request, what the program
// leaves in its process group, programs that cannot start, and the testbed's folder.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "e2e.h"
#include "station.h"
#include "supervisor.h"
#include "test_support.h"
#include "unique_fd.h"

extern char** environ;

namespace station {
namespace {

using e2e::ExitedWith;
namespace fs = std::filesystem;

std::vector<std::string> linesOf(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether a process is gone (or a zombie nobody has reaped yet).
bool processGone(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A temporary folder for one test, removed at the end.
// The temporary file a packet log at `log` is written to while the run goes on (.NAME.XXXXXX beside it); "" when
// there is none (yet).
std::string logBeingWritten(const std::string& log)
{
    const fs::path target(log);
    const std::string prefix = "." + target.filename().string() + ".";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(target.parent_path(), ec))
        if (const std::string name = entry.path().filename().string();
            name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 6)
            return entry.path().string();
    return "";
}

using Folder = testsupport::TemporaryFolder;

// proxsteer-station with proxsteer in a pseudo-terminal of its own, stopped by one Ctrl-C typed at the terminal.
struct TerminalRun {
    int status = -1;
    std::string screen;           // everything written to the terminal
    std::vector<std::string> log; // the packet log
    termios modes {};             // the terminal's modes once the station has ended
};

// The program gets Ctrl-C once `ready` says so about the screen and the packet log being written.
using Ready = std::function<bool(const std::string& screen, const std::string& logPath)>;

TerminalRun ctrlCAtTerminal(bool passTerminal, const std::string& logPath, std::vector<std::string> program,
                            const Ready& ready, const char* term = nullptr)
{
    TerminalRun run;
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    const UniqueFd terminal(master); // the parent's end; the child execs or exits
    if (child == 0) {
        if (term) setenv("TERM", term, 1);
        // The station leads the terminal's foreground process group, as a shell's job does.
        std::vector<const char*> argv = {STATION_BINARY, "-l", logPath.c_str(), "-t", "20"};
        if (passTerminal) argv.push_back("--terminal");
        argv.push_back("--");
        for (const std::string& a : program) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execv(STATION_BINARY, const_cast<char**>(argv.data()));
        _exit(127);
    }
    if (child < 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool typed = false;
    int waitStatus = 0;
    for (;;) {
        pollfd fd {master, POLLIN, 0};
        if (poll(&fd, 1, 10) > 0) {
            char chunk[1024];
            const ssize_t n = read(master, chunk, sizeof chunk);
            if (n > 0) run.screen.append(chunk, static_cast<size_t>(n));
        }
        // Ctrl-C once the loop runs: a few packets are in the log being written.
        if (!typed && ready(run.screen, logPath)) {
            const char ctrlC = 0x03;
            typed = write(master, &ctrlC, 1) == 1;
        }
        if (waitpid(child, &waitStatus, WNOHANG) == child) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &waitStatus, 0);
            run.screen += "\n[the test gave up waiting]";
            break;
        }
    }
    for (pollfd fd {master, POLLIN, 0}; poll(&fd, 1, 50) > 0;) { // what the station wrote as it ended
        char chunk[1024];
        const ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0) break;
        run.screen.append(chunk, static_cast<size_t>(n));
    }
    tcgetattr(master, &run.modes); // a pseudo-terminal's master reads its terminal's modes
    run.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
    run.log = linesOf(logPath);
    return run;
}

TEST(Terminal, OneCtrlCAlwaysEndsWithTheStopPacket)
{
    Folder folder;
    for (const bool passTerminal : {false, true}) {
        for (int n = 1; n <= 20; ++n) {
            SCOPED_TRACE(std::string(passTerminal ? "--terminal" : "station in the foreground") + ", run " +
                         std::to_string(n));
            const std::string logPath = (folder.path() / "packets.log").string();
            const TerminalRun run = ctrlCAtTerminal(
                passTerminal, logPath, {PROXSTEER_BINARY}, [](const std::string&, const std::string& log) {
                    return linesOf(logBeingWritten(log)).size() >= 5; // a few packets: the loop runs
                });
            ASSERT_EQ(run.status, 0) << run.screen;
            ASSERT_GE(run.log.size(), 5u) << run.screen;
            const std::string& last = run.log.back();
            size_t stops = 0;
            for (size_t at = 0; (at = last.find("right 80(+0) left 80(+0)", at)) != std::string::npos; ++at) ++stops;
            ASSERT_EQ(stops, 4u) << "the last packet stops every robot: " << last;
            EXPECT_EQ(run.screen.find("killed"), std::string::npos) << run.screen;
        }
    }
}

TEST(Terminal, TheProgramHasAGroupOfItsOwnAndTheTerminalOnlyWhenPassed)
{
    // Signals coalesce, so counting them in the program proves little; the groups say it: in its own group the
    // program gets a terminal's Ctrl-C only from the station, once.
    Folder folder;
    const std::vector<std::string> groups = {"/bin/sh", "-c",
                                             "read -r pid comm state ppid pgrp session tty tpgid rest </proc/$$/stat; "
                                             "echo \"own group $([ $pgrp = $$ ] && echo yes || echo no), "
                                             "terminal's foreground $([ $tpgid = $pgrp ] && echo yes || echo no)\""};
    for (const bool passTerminal : {false, true}) {
        SCOPED_TRACE(passTerminal ? "--terminal" : "station in the foreground");
        const TerminalRun run = ctrlCAtTerminal(passTerminal, (folder.path() / "packets.log").string(), groups,
                                                [](const std::string&, const std::string&) { return false; });
        EXPECT_EQ(run.status, 0) << run.screen;
        EXPECT_NE(run.screen.find(passTerminal ? "own group yes, terminal's foreground yes"
                                               : "own group yes, terminal's foreground no"),
                  std::string::npos)
            << run.screen;
    }
}

TEST(Terminal, AProgramKilledInTheMiddleOfItsViewLeavesTheTerminalAsItWas)
{
    // The program takes the terminal raw and into the alternate screen, as a full-screen view does, and is killed
    // before it can undo either: the station puts the modes back and leaves the alternate screen.
    Folder folder;
    const std::vector<std::string> view = {"/bin/sh", "-c",
                                           "stty raw -echo; printf '\\033[?1049hin the view'; kill -KILL $$"};
    for (const char* term : {"xterm-256color", "xterm-of-no-terminfo"}) {
        SCOPED_TRACE(term);
        const TerminalRun run = ctrlCAtTerminal(
            true, (folder.path() / "packets.log").string(), view,
            [](const std::string&, const std::string&) { return false; }, term);
        EXPECT_EQ(run.status, 128 + SIGKILL) << run.screen;
        EXPECT_TRUE(run.modes.c_lflag & ICANON) << "the terminal is left raw";
        EXPECT_TRUE(run.modes.c_lflag & ECHO) << "the terminal is left without echo";
        const size_t entered = run.screen.find("in the view");
        ASSERT_NE(entered, std::string::npos) << run.screen;
        EXPECT_NE(run.screen.find("\033[?1049l", entered), std::string::npos)
            << "the alternate screen is not left: " << run.screen;
    }
}

// Waits for the station, a child of the test, to stop or end, keeping what it writes to the terminal; 0 when it
// did neither in time.
pid_t awaitStation(pid_t station, int master, int& waitStatus, std::string& screen)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        for (pollfd fd {master, POLLIN, 0}; poll(&fd, 1, 10) > 0;) {
            char chunk[1024];
            const ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0) break;
            screen.append(chunk, static_cast<size_t>(n));
        }
        if (const pid_t seen = waitpid(station, &waitStatus, WNOHANG | WUNTRACED); seen != 0) return seen;
        if (std::chrono::steady_clock::now() > deadline) return 0;
    }
}

TEST(Terminal, AProgramStoppedAtTheTerminalStopsTheStationWhichGoesOnWhenContinued)
{
    // Under --terminal a Ctrl-Z reaches the program alone, but the shell waits for the station: unless the station
    // stops too and takes the terminal back, the terminal stays with a stopped program and nothing can be typed.
    Folder folder;
    const std::string logPath = (folder.path() / "packets.log").string();
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    const UniqueFd terminal(master);
    if (child == 0) {
        execl(STATION_BINARY, STATION_BINARY, "-l", logPath.c_str(), "-t", "20", "--terminal", "--", "/bin/sh", "-c",
              "kill -TSTP $$; echo went on", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(child, 0);
    std::string screen;
    int waitStatus = 0;
    const pid_t stopped = awaitStation(child, master, waitStatus, screen);
    if (stopped == 0) {
        kill(child, SIGKILL); // its stopped program, orphaned then, gets SIGHUP from the kernel
        waitpid(child, &waitStatus, 0);
    }
    ASSERT_NE(stopped, 0) << "the station neither stopped with its stopped program nor ended; screen: " << screen;
    ASSERT_TRUE(WIFSTOPPED(waitStatus)) << "the station ended instead of stopping (wait status " << waitStatus
                                        << "); screen: " << screen;
    EXPECT_EQ(tcgetpgrp(master), child) << "the stopped station has not taken the terminal back";
    EXPECT_EQ(screen.find("went on"), std::string::npos) << "the program went on while stopped: " << screen;

    kill(child, SIGCONT); // the shell's fg
    const pid_t ended = awaitStation(child, master, waitStatus, screen);
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &waitStatus, 0);
    }
    ASSERT_NE(ended, 0) << "the continued station did not end; screen: " << screen;
    EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0)
        << "wait status " << waitStatus << "; screen: " << screen;
    EXPECT_NE(screen.find("went on"), std::string::npos) << "the program was not continued: " << screen;
}

TEST(Program, KilledAtAnyMomentNeverCrashesTheStation)
{
    std::mt19937 random(20261222); // fixed: a failure can be run again
    for (int n = 1; n <= 30; ++n) {
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150'000)(random));
        SCOPED_TRACE("run " + std::to_string(n) + ", SIGKILL after " + std::to_string(delay.count()) + " us");
        std::string root;
        {
            Station device;
            root = device.rootDir();
            RunOptions options;
            options.argv = {PROXSTEER_BINARY};
            options.timeLimit = std::chrono::seconds(10);
            std::jthread killer;
            bool started = false;
            const RunResult result = device.run(options, [&](const Packet&) {
                if (!started) {
                    started = true; // from the first packet on, while requests come and go
                    killer = std::jthread([delay] {
                        std::this_thread::sleep_for(delay);
                        if (const int pid = Station::programPid(); pid > 0) kill(pid, SIGKILL);
                    });
                }
                return Answer::withReply(Bytes(packetSize, 0));
            });
            killer = std::jthread {}; // the one that ran is joined
            EXPECT_FALSE(result.exited) << result.describeEnd() << "\n" << result.err;
            EXPECT_EQ(result.signal, SIGKILL) << result.describeEnd();
        }
        EXPECT_FALSE(fs::exists(root)) << "the testbed folder is removed";
    }
}

TEST(Program, NothingItLeavesInItsGroupOutlivesTheRun)
{
    struct Case {
        const char* name;
        std::string script; // prints the grandchild's pid
        bool groupKilled;   // SIGTERM was not enough
        std::chrono::milliseconds timeLimit;
    };
    const Case cases[] = {
        {"a grandchild holds the pipes", "sleep 60 & echo $!", false, std::chrono::seconds(20)},
        {"a grandchild deaf to SIGTERM", "trap '' TERM; sleep 60 & echo $!", true, std::chrono::seconds(20)},
        {"the station stops the program", "sleep 60 & echo $!; wait", false, std::chrono::milliseconds(300)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Station device;
        RunOptions options;
        options.argv = {"/bin/sh", "-c", c.script};
        options.timeLimit = c.timeLimit;
        options.killGrace = std::chrono::milliseconds(500);
        const RunResult result = device.run(options, {});
        EXPECT_LT(result.seconds, 5) << "nothing keeps the station waiting";
        EXPECT_EQ(result.groupKilled, c.groupKilled);
        const pid_t grandchild = std::atoi(result.out.c_str());
        ASSERT_GT(grandchild, 0) << result.out;
        EXPECT_TRUE(processGone(grandchild)) << "pid " << grandchild;
    }
}

TEST(Program, AChildThatCannotStartSaysWhy)
{
    Folder folder;
    const std::string notExecutable = (folder.path() / "not executable").string();
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    chmod(notExecutable.c_str(), 0644);
    struct Case {
        std::string program;
        const char* why;
    };
    const Case cases[] = {
        {(folder.path() / "missing").string(), "No such file or directory"},
        {notExecutable, "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        Station device;
        RunOptions options;
        options.argv = {c.program};
        const RunResult result = device.run(options, {});
        EXPECT_PRED_FORMAT2(ExitedWith, result, childCannotExecute);
        EXPECT_EQ(result.err, "emulated base station: cannot start '" + c.program + "': " + c.why + "\n");
    }
}

// Runs a command with an environment of our own and waits for it; its output goes to `out`.
int runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string& out)
{
    UniquePipe output;
    if (!openPipe(output, 0)) return -1;
    const int pipeFds[2] = {output.read.get(), output.write.get()};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> a, e;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&actions);
    output.write.reset();
    char chunk[4096];
    for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
    output.read.reset();
    int status = -1;
    if (failed == 0) waitpid(pid, &status, 0);
    return failed == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TestbedFolder, ALongTmpdirFallsBackToAShortOneAndTheProgramStillSeesItsOwn)
{
    Folder folder;
    fs::path longTmp = folder.path();
    while (longTmp.string().size() < 100) longTmp /= "a-long-folder-name";
    fs::create_directories(longTmp);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.push_back(*e);
    env.push_back("TMPDIR=" + longTmp.string());
    const std::string log = (folder.path() / "packets.log").string();
    std::string out;
    // A run of the real program through a long TMPDIR; then the program's own view of TMPDIR.
    EXPECT_EQ(runCommand({STATION_BINARY, "-n", "3", "-l", log, "--", PROXSTEER_BINARY}, env, out), 0) << out;
    EXPECT_GE(linesOf(log).size(), 3u) << out;
    out.clear();
    EXPECT_EQ(runCommand({STATION_BINARY, "-l", log, "--", "/bin/sh", "-c", "echo \"$TMPDIR\""}, env, out), 0) << out;
    EXPECT_EQ(out.substr(0, out.find('\n')), longTmp.string());
    EXPECT_TRUE(fs::is_empty(longTmp)) << "nothing was made in the long folder";
}

TEST(TestbedFolder, StaleFoldersOfStationsThatAreGoneAreRemoved)
{
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const fs::path tmp = g_get_tmp_dir();
    const fs::path stale = tmp / "umockdev.stale-test", alive = tmp / "umockdev.alive-test",
                   foreign = tmp / "umockdev.foreign-test";
    for (const fs::path& p : {stale, alive, foreign}) fs::create_directories(p / "dev");
    std::ofstream(stale / ".proxsteer-station") << dead << " 12345\n";
    std::string started;
    {
        std::ifstream in("/proc/self/stat");
        std::string stat;
        std::getline(in, stat);
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        for (int n = 3; n <= 22; ++n) fields >> started;
    }
    std::ofstream(alive / ".proxsteer-station") << getpid() << " " << started << "\n";
    {
        Station device;
    }
    EXPECT_FALSE(fs::exists(stale)) << "its station is gone";
    EXPECT_TRUE(fs::exists(alive)) << "its station still runs";
    EXPECT_TRUE(fs::exists(foreign)) << "not a station's";
    fs::remove_all(alive);
    fs::remove_all(foreign);
    fs::remove_all(stale);
}

// What a run keeps of each of the program's streams: everything, or with a bound the first half and the last (from
// its first whole line), with one line that says how many bytes were cut between them.
TEST(Program, OutputBeyondTheBoundIsCutInTheMiddleAndCounted)
{
    std::string lines;
    for (int n = 0; n < 1000; ++n) lines += "line " + std::to_string(n) + "\n"; // 8,890 bytes
    const struct {
        size_t limit;
        std::string_view text, kept;
        uint64_t cut;
    } cases[] = {
        {0, lines, lines, 0},
        {lines.size(), lines, lines, 0},
        {20, "0123456789\nabcdefghij\nklmnop\n", "0123456789\n[12 bytes cut here]\nklmnop\n", 12},
        {10, "0123456789abcdefghij", "01234\n[10 bytes cut here]\nfghij", 10}, // no whole line at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        detail::KeptText kept;
        for (size_t at = 0; at < c.text.size(); at += 7) kept.append(c.text.substr(at, 7), c.limit); // as it comes
        uint64_t cut = 0;
        EXPECT_EQ(kept.take(cut), c.kept);
        EXPECT_EQ(cut, c.cut);
    }
    // Through a run: a megabyte on each stream, each kept to its bound.
    Station device;
    RunOptions options;
    options.argv = {"/bin/sh", "-c",
                    "head -c 1000000 /dev/zero | tr '\\0' o; head -c 1000000 /dev/zero | tr '\\0' e >&2"};
    options.keepOutput = 4096;
    const RunResult result = device.run(options, {});
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(result.out, std::string(2048, 'o') + "\n[" + std::to_string(1'000'000 - 4096) + " bytes cut here]\n" +
                              std::string(2048, 'o'));
    EXPECT_EQ(result.errCut, 1'000'000u - 4096);
    EXPECT_EQ(result.err.size(), 4096 + std::string("\n[995904 bytes cut here]\n").size());
}

} // namespace
} // namespace station
