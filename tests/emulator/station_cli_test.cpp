// SPDX-License-Identifier: MIT
// proxsteer-station's command line, end to end: the binary run as a user runs it, in a scratch folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Outcome {
    int status = -1; // exit status; -1 when it did not exit by itself
    std::string out, err;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    void SetUp() override
    {
        std::string pattern = ::testing::TempDir() + "station_cli.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
        }
    }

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
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(91);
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

    std::string dir_;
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
        {{"--frobnicate"}, "The following argument was not expected: --frobnicate" + help},
        {{"--script"}, "--script: 1 required TEXT missing" + help},
        {{"--script", "none"}, "none: cannot open the script: No such file or directory"},
        {{"--script", ""}, "'': cannot open the script: No such file or directory"},
        {{"--script", "."}, ".: the script is a directory"},
        {{"--script", "/dev/zero"}, "/dev/zero: the script is not a regular file"},
        {{"--script", tooBig}, tooBig + ": the script is larger than 1048576 bytes (1 MiB)"},
        {{"--script", "garbage"},
         "garbage: line 2: unknown answer '\\x01\\x02\\x1b[31mred\\xff' (reply, short, "
         "timeout, stall, unplug, replug, stall-out; a line may start with repeat N or "
         "default)"},
        {{"--script", "nested"},
         "nested: line 1: 'stall-out' takes a plain answer (reply, short, timeout, stall, "
         "unplug, replug), not another 'stall-out'"},
        {{"--script", "crlf-fault"}, "crlf-fault: line 2: 'timeout' takes nothing after it, not 'now'"},
        {{"--log", "no/such/folder/packets.log"},
         "cannot write the packet log no/such/folder/packets.log: No such file or directory"},
        {{"--log", "."}, "cannot write the packet log .: Is a directory"},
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
    for (const char* said : {"0: no limit", "at most 1 MiB", ".LOG.XXXXXX", "renamed to LOG", "128 + N", "125"})
        EXPECT_NE(run.out.find(said), std::string::npos) << said << " is not in:\n" << run.out;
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
    const std::pair<std::string, std::string> cases[] = {
        {path("none"), "No such file or directory"},
        {path("not-executable"), "Permission denied"},
    };
    for (const auto& [program, reason] : cases) {
        SCOPED_TRACE(program);
        const Outcome run = station({"--", program});
        EXPECT_EQ(run.status, 127);
        EXPECT_EQ(run.err, "proxsteer-station: cannot start '" + program + "': " + reason +
                               "\nproxsteer-station: 0 command packets (log: packets.log); the program could not be "
                               "started\n");
    }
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

} // namespace
