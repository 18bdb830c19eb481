// SPDX-License-Identifier: MIT
// proxsteer-station's command line, end to end: the binary run as a user runs it, in a scratch folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

struct Outcome {
    int status = -1; // exit status; -1 when it did not exit by itself
    std::string out, err;
};

using testsupport::readFile;

bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

size_t lineCount(const std::string& text)
{
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class StationCli : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write(const std::string& name, const std::string& text) const
    {
        std::ofstream out(path(name), std::ios::binary);
        out << text;
        EXPECT_TRUE(out.flush()) << name;
        return path(name);
    }

    // Starts proxsteer-station with `args` in the scratch folder; its output goes to files there.
    // With `asNobody` (when we are root) it runs as the user nobody.
    pid_t start(const std::vector<std::string>& args, rlim_t fileSizeLimit = RLIM_INFINITY, bool asNobody = false) const
    {
        std::vector<char*> argv {const_cast<char*>(STATION_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const std::string out = path("stdout"), err = path("stderr");
        const pid_t child = fork();
        if (child == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(90);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY); // no terminal, whatever ran the test
            if (o < 0 || e < 0 || in < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(in, 0) < 0) _exit(91);
            const rlimit limit {fileSizeLimit, fileSizeLimit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(92);
            if (asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(94);
            execv(argv[0], argv.data());
            _exit(93);
        }
        return child;
    }
    Outcome finish(pid_t child) const
    {
        Outcome run;
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
        run.out = readFile(path("stdout"));
        run.err = readFile(path("stderr"));
        // Output files of the test itself are not the station's.
        std::remove(path("stdout").c_str());
        std::remove(path("stderr").c_str());
        return run;
    }
    // As finish, but a station still running after `limit` is killed and reported (status -1, "[hung]" on err).
    Outcome finishWithin(pid_t child, std::chrono::seconds limit) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                Outcome hung = finish(child);
                hung.err += "[hung: killed by the test after " + std::to_string(limit.count()) + " s]";
                return hung;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Outcome run;
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
        run.out = readFile(path("stdout"));
        run.err = readFile(path("stderr"));
        std::remove(path("stdout").c_str());
        std::remove(path("stderr").c_str());
        return run;
    }
    Outcome station(const std::vector<std::string>& args, rlim_t fileSizeLimit = RLIM_INFINITY,
                    bool asNobody = false) const
    {
        return finish(start(args, fileSizeLimit, asNobody));
    }
    // What the scratch folder holds besides the files the test wrote.
    std::vector<std::string> leftOver(const std::vector<std::string>& ours = {}) const
    {
        std::vector<std::string> found;
        const std::string list = dir_ + "/.list";
        EXPECT_EQ(std::system(("ls -A '" + dir_ + "' > '" + list + "'").c_str()), 0);
        std::istringstream names(readFile(list));
        std::remove(list.c_str());
        for (std::string name; std::getline(names, name);)
            if (name != ".list" && std::find(ours.begin(), ours.end(), name) == ours.end()) found.push_back(name);
        return found;
    }

    const testsupport::TemporaryFolder folder_ {"station_cli"};
    const std::string dir_ = folder_.str();
};

TEST_F(StationCli, EachRefusalIsOneLineWithStatus125AndNothingIsWritten)
{
    write("garbage", "reply 03\n\x01\x02\x1b[31mred\xff\n");
    write("nested", "stall-out stall-out stall\n");
    write("crlf-fault", "reply 03\r\ntimeout now\r\n");
    const std::string tooBig = write("big", std::string((1 << 20) + 1, '\n'));
    struct Case {
        std::vector<std::string> args;
        std::string message; // the whole line after "proxsteer-station: "
    };
    const std::string seconds = "--seconds: wants a number of seconds from 0 (no limit) to 31536000 (a year), not ";
    const std::string packets = "--packets: wants a whole number from 0 (no limit) to 1000000000000, not ";
    const std::string help = " (see proxsteer-station --help)";
    const Case cases[] = {
        {{"--seconds", "nan"}, seconds + "'nan'" + help},
        {{"--seconds", "-nan"}, seconds + "'-nan'" + help},
        {{"--seconds", "inf"}, seconds + "'inf'" + help},
        {{"--seconds", "-1"}, seconds + "'-1'" + help},
        {{"--seconds", "1e10"}, seconds + "'1e10'" + help},
        {{"--seconds", "31536000.5"}, seconds + "'31536000.5'" + help},
        {{"--seconds", "2s"}, seconds + "'2s'" + help},
        {{"--seconds", ""}, seconds + "''" + help},
        {{"--packets", "-1"}, packets + "'-1'" + help},
        {{"--packets", "18446744073709551616"}, packets + "'18446744073709551616'" + help},
        {{"--packets", "1000000000001"}, packets + "'1000000000001'" + help},
        {{"--packets", "1.5"}, packets + "'1.5'" + help},
        {{"--packets", "+3"}, packets + "'+3'" + help},
        {{"--packets", "3\x1b[2J"}, packets + "'3\\x1b[2J'" + help},
        {{"--signal", "KILL"}, "--signal: wants TERM or INT, not 'KILL'" + help},
        {{"--frobnicate"}, "unknown option '--frobnicate'" + help},
        {{"--scipt", "x"}, "unknown option '--scipt': did you mean --script?" + help},
        {{"--stations=3", "--absnt"}, "unknown option '--absnt': did you mean --absent?" + help},
        {{"--busy=1"}, "option '--busy' takes no value" + help},
        {{"--help=yes"}, "option '--help' takes no value" + help},
        {{"--log"}, "option '--log' needs a value" + help},
        {{"--script"}, "option '--script' needs a value" + help},
        {{"--script", "none"}, "none: cannot open the script: No such file or directory"},
        {{"--script", ""}, "'': cannot open the script: No such file or directory"},
        {{"--script", "."}, ".: the script is a directory"},
        {{"--script", "/dev/zero"}, "/dev/zero: the script is not a regular file"},
        {{"--script", tooBig}, tooBig + ": the script is larger than 1048576 bytes (1 MiB)"},
        {{"--script", "garbage"},
         "garbage: line 2: unknown answer '\\x01\\x02\\x1b[31mred\\xff' (reply, short, "
         "timeout, stall, unplug, replug, delay, late, stall-out, timeout-out; a line may start with repeat N or "
         "default)"},
        {{"--script", "nested"},
         "nested: line 1: 'stall-out' takes a plain answer (reply, short, timeout, stall, "
         "unplug, replug, delay, late), not another 'stall-out'"},
        {{"--script", "crlf-fault"}, "crlf-fault: line 2: 'timeout' takes nothing after it, not 'now'"},
        {{"--log", "no/such/folder/packets.log"},
         "cannot write the packet log no/such/folder/packets.log: No such file or directory"},
        {{"--log", "."}, "cannot write the packet log .: Is a directory"},
        {{"--log", ""}, "cannot write the packet log '': the name is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome run = station(c.args);
        EXPECT_EQ(run.status, 125);
        EXPECT_EQ(run.err, "proxsteer-station: " + c.message + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(leftOver({"garbage", "nested", "crlf-fault", "big"}), std::vector<std::string> {})
            << "a refused run writes nothing";
    }
}

// One case per kind of bad input, each with the files it needs: status 125, one line, nothing written.
TEST_F(StationCli, TheRefusalTable)
{
    const std::string huge(131071, 'a'); // the longest argument Linux passes
    const std::string help = " (see proxsteer-station --help)";
    const std::string hint =
        " looks like an option, not a file name (a file whose name starts with '-' is given as ./NAME, or as ";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> files; // name, text
        std::string line;                                       // after "proxsteer-station: "
    };
    const Case cases[] = {
        // Quoted input escaped and cut: an option, an argument of 128 KiB, a file's name, script text.
        {{"--\x1b]0;x\x07"}, {}, "unknown option '--\\x1b]0;x\\x07'" + help},
        {{"--packets", huge},
         {},
         "--packets: wants a whole number from 0 (no limit) to 1000000000000, not '" + std::string(60, 'a') + "'..." +
             help},
        {{"--script", "no\x1b[2J"}, {}, "'no\\x1b[2J': cannot open the script: No such file or directory"},
        {{"--script", "long.txt"},
         {{"long.txt", std::string(1000, 'x') + "\x1b\n"}},
         "long.txt: line 1: unknown answer '" + std::string(60, 'x') +
             "'... (reply, short, timeout, stall, unplug, replug, delay, late, stall-out, timeout-out; a line may "
             "start with repeat N or "
             "default)"},
        // Odd values: one number form for the tools, an empty program name, no terminal to hand over, a forgotten
        // file name.
        {{"--seconds", "0x0.2"},
         {},
         "--seconds: wants a number of seconds from 0 (no limit) to 31536000 (a year), not '0x0.2'" + help},
        {{"--", ""}, {}, "the program name is empty (give the program after --)" + help},
        {{"--stations", "9"}, {}, "--stations: wants a whole number of base stations from 1 to 8, not '9'" + help},
        {{"--stations", "2", "--serial", std::string(125, 's')},
         {},
         "--serial with --stations 2: the serial number is at most 124 characters, so that its suffix fits" + help},
        {{"--terminal"},
         {},
         "--terminal: standard input is not a terminal, so there is none to hand to the program (run it from a "
         "terminal, or leave --terminal out)" +
             help},
        {{"--script", "--log", "x.log"}, {}, "--script: '--log'" + hint + "--script=NAME)" + help},
        // -s is proxsteer-sim's --seed: the station's script has its long name alone.
        {{"-s", "x.txt"}, {{"x.txt", "timeout\n"}}, "unknown option '-s'" + help},
        {{"-l", "-x"}, {}, "-l: '-x'" + hint + "-l=NAME)" + help},
        // Whole numbers are decimal, leading zeros and all: 010 is ten, not eight.
        {{"--stations", "010"}, {}, "--stations: wants a whole number of base stations from 1 to 8, not '010'" + help},
        {{"--stations", "0x2"}, {}, "--stations: wants a whole number of base stations from 1 to 8, not '0x2'" + help},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 100));
        std::vector<std::string> ours;
        for (const auto& [name, text] : c.files) write(name, text), ours.push_back(name);
        const Outcome run = station(c.args);
        EXPECT_EQ(run.status, 125);
        EXPECT_EQ(run.err, "proxsteer-station: " + c.line + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(leftOver(ours), std::vector<std::string> {}) << "a refused run writes nothing";
        for (const std::string& name : ours) std::remove(path(name).c_str());
    }
}

TEST_F(StationCli, AScriptItsUserMayNotReadIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the station as another user";
    const std::string script = write("locked.txt", "stall\n");
    ASSERT_EQ(chmod(script.c_str(), 0000), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0); // nobody writes its output and the log here
    const Outcome run = station({"--script", script}, RLIM_INFINITY, true);
    if (run.status == 94) GTEST_SKIP() << "cannot become the user nobody here";
    if (run.status == 93) GTEST_SKIP() << "the user nobody cannot reach " STATION_BINARY;
    EXPECT_EQ(run.status, 125);
    EXPECT_EQ(run.err, "proxsteer-station: " + script + ": cannot open the script: Permission denied\n");
    EXPECT_EQ(leftOver({"locked.txt"}), std::vector<std::string> {});
}

TEST_F(StationCli, VersionAndHelp)
{
    Outcome run = station({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "proxsteer-station " PROXSTEER_VERSION "\n");
    EXPECT_EQ(run.err, "");

    run = station({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // What it says, read across the lines it is wrapped on.
    std::string words;
    for (char c : run.out)
        if (c != ' ' && c != '\n')
            words += c;
        else if (!words.empty() && words.back() != ' ')
            words += ' ';
    for (const char* said : {"0: no limit", "at most 1 MiB", ".LOG.XXXXXX", "renamed to LOG", "128 + N", "125",
                             "-n, --packets N Stop", "--busy Interface 0", "-- PROGRAM [ARGUMENT]... The program"})
        EXPECT_NE(words.find(said), std::string::npos) << said << " is not in:\n" << run.out;
    for (size_t at = 0, end; (end = run.out.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_LE(end - at, 79u) << "fits 80 columns: " << run.out.substr(at, end - at);
}

TEST_F(StationCli, AGoodRunPutsItsLogInPlaceAndSaysHowTheProgramEnded)
{
    // CRLF endings and a byte-order mark, as an editor on another system may save it.
    write("replies.txt", "\xEF\xBB\xBFreply 03 2c 01\r\nrepeat 2 reply 03\r\n");
    Outcome run = station({"--script", "replies.txt", "--packets", "3"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "claimed interface\n");
    // The stop goes out after the third packet; the program's stop packet and any in flight come after it.
    unsigned long long sent = 0;
    char rest[200] = {};
    ASSERT_EQ(std::sscanf(run.err.c_str(), "proxsteer-station: %llu command packets %199[^\n]", &sent, rest), 2)
        << run.err;
    EXPECT_GE(sent, 4u);
    EXPECT_EQ(std::string(rest), "(log: packets.log); the program ended with exit status 0");
    const std::string log = readFile(path("packets.log"));
    EXPECT_EQ(lineCount(log), sent) << "one line per packet";
    EXPECT_EQ(log.rfind("#0 +", 0), 0u) << log;
    EXPECT_NE(log.find("-> reply 03 2c 01\n#1 "), std::string::npos) << log;
    EXPECT_EQ(leftOver({"replies.txt", "packets.log"}), std::vector<std::string> {}) << "no temporary file left";

    // How the program ended, read well, and its status passed on.
    const std::pair<std::string, std::pair<int, std::string>> ends[] = {
        {"exit 7", {7, "the program ended with exit status 7\n"}},
        {"kill -TERM $$", {128 + 15, "the program was ended by signal 15 (Terminated)\n"}},
    };
    for (const auto& [command, want] : ends) {
        SCOPED_TRACE(command);
        run = station({"--log", "-", "--", "/bin/sh", "-c", command});
        EXPECT_EQ(run.status, want.first);
        EXPECT_EQ(run.err, "proxsteer-station: 0 command packets (log: -); " + want.second);
    }
}

// With several base stations each line starts with its station's serial, and each station answers from the script
// counting its own packets: the program on the second one gets the script's first answer first.
TEST_F(StationCli, SeveralBaseStationsEachAnswerFromTheScriptAndMarkTheirLines)
{
    write("replies.txt", "reply 03 2c 01\nrepeat 2 reply 03\n");
    const Outcome run = station({"--stations", "2", "--serial", "LAB", "--script", "replies.txt", "--packets", "3",
                                 "--", PROXSTEER_BINARY, "--serial", "LAB-2"});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string log = readFile(path("packets.log"));
    EXPECT_NE(("\n" + log).find("\nLAB-2 #0 +"), std::string::npos) << log;
    EXPECT_NE(log.find("-> reply 03 2c 01\nLAB-2 #1 +"), std::string::npos) << log;
    for (size_t begin = 0, end; (end = log.find('\n', begin)) != std::string::npos; begin = end + 1)
        EXPECT_EQ(log.compare(begin, 6, "LAB-2 "), 0) << log.substr(begin, end - begin);
}

TEST_F(StationCli, TheLogIsReadableWhileATimeOutRuns)
{
    // Two exchanges answered, then a reply that never comes: the program waits out its 5 s time-out, and the
    // log being written already holds the three packets, each on a whole line.
    write("replies.txt", "reply 03\nreply 03\ntimeout\n");
    const pid_t child = start({"--script", "replies.txt", "--seconds", "2.5"});
    std::string during, temporary;
    for (int n = 0; n < 200 && lineCount(during) < 3; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const std::string& name : leftOver({"replies.txt", "stdout", "stderr"}))
            if (name.rfind(".packets.log.", 0) == 0) temporary = name;
        if (!temporary.empty()) during = readFile(path(temporary));
    }
    EXPECT_EQ(temporary.size(), std::string(".packets.log.XXXXXX").size()) << temporary;
    EXPECT_FALSE(exists(path("packets.log"))) << "the log is put in place when the run ends";
    const Outcome run = finish(child);
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(lineCount(during), 3u) << during;
    EXPECT_EQ(during.back(), '\n');
    EXPECT_NE(during.find("-> timeout\n"), std::string::npos) << during;
    const std::string after = readFile(path("packets.log"));
    EXPECT_EQ(after.substr(0, during.size()), during);
    EXPECT_FALSE(exists(path(temporary)));
}

TEST_F(StationCli, AFailedLogWriteStopsTheRunAndLeavesNothingHalfWritten)
{
    struct Case {
        std::string name;
        std::vector<std::string> args;
        rlim_t fileSizeLimit;
        std::string message;
    };
    const Case cases[] = {
        {"a full device",
         {"--log", "/dev/full"},
         RLIM_INFINITY,
         "proxsteer-station: cannot write the packet log /dev/full: No space left on device; the program was "
         "stopped\n"},
        {"a file-size limit",
         {"--log", "packets.log"},
         4096,
         "proxsteer-station: cannot write the packet log packets.log: File too large; the program was stopped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--packets", "100000"});
        const Outcome run = station(args, c.fileSizeLimit);
        EXPECT_EQ(run.status, 125);
        const size_t summary = run.err.find("proxsteer-station: ");
        ASSERT_NE(summary, std::string::npos) << run.err;
        EXPECT_NE(run.err.find("(log: not written); the program ended with exit status 0\n" + c.message, summary),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(leftOver(), std::vector<std::string> {}) << "neither the log nor its temporary file";
    }
}

TEST_F(StationCli, AProgramThatCannotStartIsNamedWithTheReason)
{
    write("not-executable", "#!/bin/sh\n");
    write("packets.log", "an earlier run's log\n");
    const std::pair<std::string, std::string> cases[] = {
        {path("none"), "No such file or directory"},
        {path("not-executable"), "Permission denied"},
    };
    for (const auto& [program, reason] : cases) {
        SCOPED_TRACE(program);
        const Outcome run = station({"--", program});
        EXPECT_EQ(run.status, 127);
        EXPECT_EQ(run.err, "proxsteer-station: cannot start '" + program + "': " + reason +
                               "\nproxsteer-station: 0 command packets (log: not written); the program could not be "
                               "started\n");
        EXPECT_EQ(readFile(path("packets.log")), "an earlier run's log\n") << "a run that never started keeps the log";
        EXPECT_EQ(leftOver({"not-executable", "packets.log"}), std::vector<std::string> {});
    }
    // The name as given, escaped: a program called "\x1b]0;x" does not set the terminal's title.
    const Outcome run = station({"--", "./\x1b]0;x\x07"});
    EXPECT_EQ(run.status, 127);
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
              "proxsteer-station: cannot start './\\x1b]0;x\\x07': No such file or directory");
}

TEST_F(StationCli, TheLogShowsClearedHaltsAndAReplugInOrderWithThePackets)
{
    write("replies.txt", "reply 03\nstall\nreply 03\nreplug 100\n");
    const Outcome run = station({"--script", "replies.txt", "--packets", "6", "--", PROXSTEER_BINARY, "--reconnect"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Each line's kind and answer, without the times and the decoded packets.
    std::istringstream lines(readFile(path("packets.log")));
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        const size_t answer = line.find(" -> ");
        if (line.rfind("#", 0) == 0)
            seen.push_back(line.substr(0, line.find(' ')) + line.substr(answer));
        else
            seen.push_back(line.substr(0, 3) + line.substr(line.find(' ', 3) + 1));
    }
    const std::vector<std::string> want = {"#0 -> reply 03",          "#1 -> stall",      "-- clear halt on 0x81",
                                           "#2 -> reply 03",          "#3 -> replug 100", "-- unplugged",
                                           "-- replugged as 001/003", "#4 -> reply 03",   "#5 -> reply 03",
                                           "#6 -> reply 03"};
    ASSERT_GE(seen.size(), want.size()) << readFile(path("packets.log"));
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + static_cast<long>(want.size())), want);
}

TEST_F(StationCli, SmallAndLargeLimitsRunAsAsked)
{
    // 0.2 s is 200 ms of exchanges, not a stop at once; a year is far from overflowing the clock; 0 means no limit
    // (the run ends by the other limit).
    const std::pair<std::vector<std::string>, uint64_t> cases[] = {
        {{"--seconds", "0.2"}, 0},
        {{"--seconds", "31536000", "--packets", "5"}, 6},
        {{"--seconds", "0", "--packets", "5"}, 6},
        {{"--packets", "0", "--seconds", "0.2"}, 0},
    };
    for (const auto& [args, packets] : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const Outcome run = station(args);
        EXPECT_EQ(run.status, 0) << run.err;
        unsigned long long sent = 0;
        const size_t summary = run.err.rfind("proxsteer-station: ");
        ASSERT_NE(summary, std::string::npos) << run.err;
        ASSERT_EQ(std::sscanf(run.err.c_str() + summary, "proxsteer-station: %llu command packets", &sent), 1);
        if (packets) // the stop signal goes out after the count; the program's stop packet and any in flight follow
            EXPECT_GE(sent, packets);
        else
            EXPECT_GT(sent, 10u) << "a time limit of 0.2 s ran the program for a while";
        EXPECT_NE(run.err.find("the program ended with exit status 0\n", summary), std::string::npos) << run.err;
    }
}

// Runs `work` as the user nobody in a child process; false when that cannot be done here.
bool asNobody(const std::function<bool()>& work)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(StationCli, TheLogNeverGoesThroughALinkToAFileNorOverWhatTheRunReads)
{
    write("victim", "keep me\n");
    write("replies.txt", "reply 03\n");
    write("rule.so", "keep me\n"); // a file the program's own arguments name
    write("program", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(path("program").c_str(), 0755), 0);
    ASSERT_EQ(symlink("victim", path("link").c_str()), 0);
    ASSERT_EQ(link(path("replies.txt").c_str(), path("same-script").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    const std::vector<std::string> ours = {"victim", "replies.txt", "rule.so", "program",
                                           "link",   "same-script", "fifo"};
    struct Case {
        std::vector<std::string> args;
        std::string message; // after "proxsteer-station: "
    };
    const std::string reads = "an output may not replace a file the run reads";
    const Case cases[] = {
        {{"--log", "link"},
         "cannot write the packet log link: it is a symbolic link to 'victim'; give the file itself"},
        {{"--log", "fifo"}, "cannot write the packet log fifo: it is a FIFO that nobody reads"},
        {{"--script", "replies.txt", "--log", "./replies.txt"},
         "--log and --script name the same file ('./replies.txt' and 'replies.txt'): " + reads},
        {{"--script", "replies.txt", "--log", "same-script"},
         "--log and --script name the same file ('same-script' and 'replies.txt'): " + reads},
        {{"--log", "program", "--", "./program"},
         "--log and the program name the same file ('program' and './program'): " + reads},
        {{"--log", "rule.so", "--", "./program", "--rule", "./rule.so"},
         "--log and an argument of the program name the same file ('rule.so' and './rule.so'): " + reads},
        {{"--log", STATION_BINARY},
         std::string("--log and proxsteer-station itself name the same file ('") + STATION_BINARY + "'): " + reads},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Outcome run = finishWithin(start(c.args), std::chrono::seconds(10));
        EXPECT_EQ(run.status, 125);
        EXPECT_EQ(run.err, "proxsteer-station: " + c.message + "\n");
        EXPECT_EQ(leftOver(ours), std::vector<std::string> {}) << "a refused run writes nothing";
        EXPECT_EQ(readFile(path("victim")), "keep me\n");
        EXPECT_EQ(readFile(path("replies.txt")), "reply 03\n");
        EXPECT_EQ(readFile(path("rule.so")), "keep me\n");
        EXPECT_EQ(readFile(path("program")), "#!/bin/sh\nexit 0\n");
    }
}

TEST_F(StationCli, ALogIsWrittenUnderAnyNameToAFifoThatIsReadAndKeepsItsFilesMode)
{
    // The longest name a folder takes: the temporary name beside it must fit too.
    const std::string longest(NAME_MAX, 'x');
    Outcome run = station({"--packets", "3", "--log", longest});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GE(lineCount(readFile(path(longest))), 3u);
    EXPECT_EQ(leftOver({longest}), std::vector<std::string> {});
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(modeOf(path(longest)), 0666 & ~mask) << "a new log is made as the umask says";

    // A private log stays private: replaced, never widened.
    write("private.log", "old\n");
    ASSERT_EQ(chmod(path("private.log").c_str(), 0600), 0);
    run = station({"--packets", "3", "--log", "private.log"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(modeOf(path("private.log")), 0600u);
    EXPECT_EQ(readFile(path("private.log")).rfind("#0 +", 0), 0u);

    // A FIFO someone reads is written in place.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    std::string read;
    {
        const std::jthread reader([&] { read = readFile(path("fifo")); }); // joined as the block ends
        for (int n = 0; n < 100; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the reader opens
        run = finishWithin(start({"--packets", "3", "--log", "fifo"}), std::chrono::seconds(20));
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read.rfind("#0 +", 0), 0u) << read;
    EXPECT_GE(lineCount(read), 3u);
}

// Runs where the user nobody acts too (as root, who can become nobody): the scratch folder opened for others to pass
// through (0711), as a home folder often is, so that nobody reaches the folders made in it.
class StationCliAsNobody : public StationCli {
protected:
    void SetUp() override
    {
        StationCli::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as the user nobody";
        ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    }
};

TEST_F(StationCliAsNobody, ALinkOrFifoAnotherUserPlantsInASharedFolderIsNeverFollowed)
{
    // Root's private file, and a folder anyone may write in, as /tmp is.
    const std::string secret = write("secret", "root's secret\n"), shared = path("shared");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    // nobody plants a link to root's file under the log's name, one to a device, and FIFOs where a temporary file
    // might be made.
    const bool planted = asNobody([&] {
        return symlink(secret.c_str(), (shared + "/packets.log").c_str()) == 0 &&
               symlink("/dev/null", (shared + "/null.log").c_str()) == 0 &&
               mkfifo((shared + "/run.log.tmp").c_str(), 0666) == 0 &&
               mkfifo((shared + "/.run.log.tmp").c_str(), 0666) == 0;
    });
    if (!planted) GTEST_SKIP() << "cannot plant files as the user nobody here";
    const std::string shared_ = "that another user owns in a shared folder (sticky and writable by all); remove it, "
                                "or write elsewhere";
    const std::pair<std::string, std::string> refused[] = {
        {shared + "/packets.log", "it is a symbolic link to '" + secret + "' " + shared_},
        {shared + "/null.log", "it is a symbolic link to '/dev/null' " + shared_},
    };
    for (const auto& [log, why] : refused) {
        SCOPED_TRACE(log);
        const Outcome run = finishWithin(start({"--packets", "3", "--log", log}), std::chrono::seconds(10));
        EXPECT_EQ(run.status, 125);
        EXPECT_EQ(run.err, "proxsteer-station: cannot write the packet log " + log + ": " + why + "\n");
        EXPECT_EQ(readFile(secret), "root's secret\n");
        EXPECT_EQ(modeOf(secret), 0600u);
    }
    // FIFOs planted where a temporary file might be made hang nothing: mkstemp's name cannot be planted in advance.
    const Outcome run = finishWithin(start({"--packets", "3", "--log", shared + "/run.log"}), std::chrono::seconds(20));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GE(lineCount(readFile(shared + "/run.log")), 3u);
}

// A log its user may write, in a folder that takes no new file: the refusal names the folder as the cause (the log
// is a new file made beside the old one, which it replaces), not the file the user can see is writable.
TEST_F(StationCliAsNobody, AWritableLogInAFolderThatTakesNoNewFileIsRefusedNamingTheFolder)
{
    const std::string closed = path("closed"), log = closed + "/log.txt";
    ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
    write("closed/log.txt", "an earlier log\n");
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    const Outcome run =
        finishWithin(start({"--packets", "3", "--log", log}, RLIM_INFINITY, true), std::chrono::seconds(10));
    if (run.status == 94) GTEST_SKIP() << "cannot become the user nobody here";
    if (run.status == 93) GTEST_SKIP() << "the user nobody cannot reach " STATION_BINARY;
    EXPECT_EQ(run.status, 125);
    EXPECT_EQ(run.err, "proxsteer-station: cannot write the packet log " + log +
                           ": its folder takes no new file (Permission denied), and the file is replaced by a new "
                           "one made there: give a name in a folder you may write\n");
    EXPECT_EQ(readFile(log), "an earlier log\n");
}

TEST_F(StationCli, AMissingOrNonFolderTmpdirIsRefusedBeforeAnythingStarts)
{
    write("a-file", "");
    const struct {
        std::string tmpdir, shown, why;
    } cases[] = {
        {path("missing"), path("missing"), "No such file or directory"},
        {path("a-file"), path("a-file"), "not a folder"},
        {path("title\x1b]0;x\x07"), "'" + path("title") + "\\x1b]0;x\\x07'", "No such file or directory"},
    };
    const char* before = std::getenv("TMPDIR");
    const std::string saved = before ? before : "";
    for (const auto& [tmpdir, shown, why] : cases) {
        SCOPED_TRACE(shown);
        setenv("TMPDIR", tmpdir.c_str(), 1);
        const Outcome run = station({"--packets", "3"});
        EXPECT_EQ(run.status, 125);
        EXPECT_EQ(run.err, "proxsteer-station: TMPDIR (" + shown + "): " + why +
                               "; the emulated base station makes its folder there: set TMPDIR to a folder you may "
                               "write (or unset it for /tmp)\n");
        EXPECT_EQ(leftOver({"a-file"}), std::vector<std::string> {}) << "no log";
    }
    if (before)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST_F(StationCli, StoppingTheStationEndsAStoppedProgramWithinTheGrace)
{
    using clock = std::chrono::steady_clock;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int signal; // sent to the station once the program has stopped itself (0: its --seconds stops it)
        int status;
        std::string end;
        double least, most; // seconds the station took
    };
    const std::vector<std::string> stopsItself = {"--", "/bin/sh", "-c", "kill -STOP $$; exec sleep 30"};
    auto with = [&](std::vector<std::string> front, const std::vector<std::string>& program) {
        front.insert(front.end(), program.begin(), program.end());
        return front;
    };
    const Case cases[] = {
        {"the station's time limit", with({"--seconds", "0.5"}, stopsItself), 0, 128 + SIGTERM,
         "the program was ended by signal 15 (Terminated)", 0.5, 5},
        {"a Ctrl-C to the station", with({}, stopsItself), SIGINT, 128 + SIGINT,
         "the program was ended by signal 2 (Interrupt)", 0, 5},
        {"a hangup of the station", with({}, stopsItself), SIGHUP, 128 + SIGHUP,
         "the program was ended by signal 1 (Hangup)", 0, 5},
        // Deaf to the stop signal as well: killed when the grace (12 s) is over, and said so without guessing why.
        {"a stopped program deaf to SIGTERM",
         with({"--seconds", "0.5"}, {"--", "/bin/sh", "-c", "trap '' TERM; kill -STOP $$; sleep 30"}), 0, 128 + SIGKILL,
         "the program was ended by signal 9 (Killed) after it had not ended 12 s after the stop signal", 12.5, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto began = clock::now();
        const pid_t child = start(c.args);
        if (c.signal != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(700)); // the program has stopped itself
            kill(child, c.signal);
        }
        const Outcome run = finishWithin(child, std::chrono::seconds(30));
        const double took = std::chrono::duration<double>(clock::now() - began).count();
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err, "proxsteer-station: 0 command packets (log: packets.log); " + c.end + "\n");
        EXPECT_GE(took, c.least);
        EXPECT_LT(took, c.most);
    }
}

} // namespace
