// SPDX-License-Identifier: MIT
// proxsteer-sim's command line as a user meets it: refusals, exit statuses, output files, interruption, batches.
#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "page_reader.h"
#include "test_support.h"
#include "unique_fd.h"

// Runs the built proxsteer-sim as a child process and checks what a user can observe of it: the
// exit status, the text on both output streams and the files it leaves. Most tests go through
// sim(), which spawns the program, drains both pipes until they close and hands back an Ended; the
// fixture gives each test a folder whose listing betrays stray files. Resource limits, TMPDIR and
// CPU masks are set on the test process itself, because the child inherits them, and are put back
// after the run. Tests that need a terminal start the program under a pseudo-terminal or tmux
// instead. Many messages are compared as literal text, so rewording one in the simulator means
// changing it here as well.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Keeps the two streams apart, because many tests demand that one of them be empty while the other
// holds an exact text.
struct Ended {
    std::string out, err;
    int status = -1; // exit status, or 128 + N when signal N ended it
};

// Runs proxsteer-sim with `args` (in the folder `cwd` when given); `whileRunning` is called with its pid every 20 ms
// until it returns true.
Ended sim(std::vector<std::string> args, const std::function<bool(pid_t)>& whileRunning = {},
          const std::string& cwd = "")
{
    // `args` is taken by value, so putting the program's path in front as argv[0] leaves the
    // caller's list as it was.
    args.insert(args.begin(), PROXSTEER_SIM);
    // These pointers lead into the strings of `args`, so `args` must not change or go away before
    // posix_spawn has returned.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    station::UniquePipe pipes[2]; // standard output, standard error
    // Close-on-exec keeps the pipes' own descriptors out of the child. The copies that adddup2
    // makes on 1 and 2 do not carry the flag, so those are what the child writes to.
    EXPECT_TRUE(station::openPipe(pipes[0], O_CLOEXEC));
    EXPECT_TRUE(station::openPipe(pipes[1], O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[0].write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, pipes[1].write.get(), 2);
    // The child reads end of file instead of whatever terminal or pipe the tests were started
    // from. The refusal of --terminal without a terminal depends on this.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Only the child changes folder: relative names in `args` resolve there, while the test
    // process stays where it is. The program's path is looked up after this change, so a relative
    // PROXSTEER_SIM would not be found by the calls that give `cwd`.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write ends. While one stays open the read ends never reach end of
    // file, and the loop below would not finish.
    pipes[0].write.reset();
    pipes[1].write.reset();
    Ended e;
    bool watching = static_cast<bool>(whileRunning);
    // `open` counts the streams not yet at their end. Both are served in one loop because reading
    // one to its end first could deadlock: a child blocked on the other, full pipe would never get
    // to close the first.
    for (int open = 2; open > 0;) {
        pollfd fds[2] = {{pipes[0].read.get(), POLLIN, 0}, {pipes[1].read.get(), POLLIN, 0}};
        // The time limit lets `whileRunning` be asked even while the child prints nothing. Output
        // ends the wait early, so the calls can also come closer together than 20 ms.
        poll(fds, 2, 20);
        for (int n = 0; n < 2; ++n) {
            // A negative descriptor is a stream already closed, which poll ignores as well. A
            // hang-up counts as readable because it can come without POLLIN once the writer is
            // gone, and it takes the read returning 0 to close this end.
            if (fds[n].fd < 0 || !(fds[n].revents & (POLLIN | POLLHUP))) continue;
            char chunk[4096];
            const ssize_t got = read(fds[n].fd, chunk, sizeof chunk);
            if (got > 0) {
                (n == 0 ? e.out : e.err).append(chunk, static_cast<size_t>(got));
            } else {
                // End of file and a read error both end the stream here, so neither can keep the
                // loop turning.
                pipes[n].read.reset();
                --open;
            }
        }
        // Once the callback has returned true it is not asked again, so a signal it sends goes out
        // once. The child is reaped only after the loop, so `pid` cannot have passed to another
        // process by the time the callback uses it.
        if (watching && whileRunning(pid)) watching = false;
    }
    int status = 0;
    // The streams end only when every process holding them has let go, including programs the
    // simulator started. A program that outlived the simulator with an inherited stream would
    // therefore hold up the loop above, not this wait.
    waitpid(pid, &status, 0);
    // An exit with status 130 and a death by SIGINT (signal 2) both come out as 130. Tests that
    // care also look for the summary, which a process killed outright could not have printed.
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return e;
}

// Meant for failure messages: the child's output goes into the pipes and not to the test log, so a
// failed expectation has to carry it along.
std::string describe(const Ended& e)
{
    return "exit " + std::to_string(e.status) + "\n--- stdout:\n" + e.out + "--- stderr:\n" + e.err;
}

std::string slurp(const fs::path& path)
{
    return testsupport::readFile(path.string());
}

class SimCli : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running. With an empty `dir`, file("x") would
    // be a bare name in the current folder, and the tests would write and delete there.
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    std::string file(const std::string& name) const { return (dir / name).string(); }
    // Files in the folder: none may be a left-over temporary file.
    std::vector<std::string> listing() const
    {
        // Takes names beginning with a dot too, which is how a left-over temporary file shows. The
        // iterator promises no order, so the names are sorted to be compared with a literal list;
        // '-' sorts before letters, which puts "-a.json" ahead of "square".
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Has to be declared before `dir`: members are initialised in the order of their declaration,
    // and `dir` is read from this one.
    const testsupport::TemporaryFolder folder_ {"proxsteer-sim-test"};
    const fs::path dir = folder_.path();
};

// Runs each command line and expects status 2, the message, and nothing on standard output. The
// message is searched for within standard error, so a row may give only its beginning: the first
// row for an option spells out the range, and later ones stop at "is not".
TEST_F(SimCli, BadNumbersAndOptionsAreRefusedNamingTheOption)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Several values sit just past an edge. 18446744073709551616 is 2^64, one more than 64 bits
    // hold; 4294967297 is 2^32 + 1, which would turn into 1, an allowed number of robots, if it
    // were cut to 32 bits; 1e400 is beyond the range of a double.
    const Case cases[] = {
        {{"--seconds", "nan"}, "--seconds: 'nan' is not a number of seconds from 0.1 to 86400"},
        {{"--seconds", "inf"}, "--seconds: 'inf' is not"},
        {{"--seconds", "-5"}, "--seconds: '-5' is not"},
        {{"--seconds", "1e10"}, "--seconds: '1e10' is not"},
        {{"--seconds", "1e400"}, "--seconds: '1e400' is not"},
        {{"--loss", "nan"}, "--loss: 'nan' is not a share from 0 to 1"},
        {{"--loss", "-0.1"}, "--loss: '-0.1' is not"},
        {{"--seed", "-1"}, "--seed: '-1' is not a seed from 0 to 18446744073709551615"},
        {{"--seed", "18446744073709551616"}, "--seed: '18446744073709551616' is not a seed"},
        {{"--seed", "0x10"}, "--seed: '0x10' is not a seed"},
        {{"--robots", "0"}, "--robots: '0' is not a number of robots from 1 to 4"},
        {{"--robots", "5"}, "--robots: '5' is not"},
        {{"--robots", "4294967297"}, "--robots: '4294967297' is not"},
        {{"--idle-limit", "nan"}, "--idle-limit: 'nan' is not"},
        {{"--jobs", "0"}, "--jobs: '0' is not a number of runs at a time"},
        {{"--seeds", "9-2"}, "--seeds: '9-2': the range 9-2 runs backwards"},
        {{"--seeds", "1,x"}, "--seeds: '1,x': 'x' is not a seed or a range of seeds"},
        {{"--seeds", "0-18446744073709551615"}, "--seeds: '0-18446744073709551615': more than 100000 seeds"},
        {{"--seeds", "1", "--seed", "2"}, "--seed excludes --seeds"},
        {{"--frobnicate"}, "unknown option '--frobnicate' (see proxsteer-sim --help)\n"},
        {{"--seeed", "3"}, "unknown option '--seeed': did you mean --seed? (see proxsteer-sim --help)\n"},
        {{"--jbos", "3"}, "unknown option '--jbos': did you mean --jobs? (see proxsteer-sim --help)\n"},
        {{"--real-time=yes"}, "option '--real-time' takes no value (see proxsteer-sim --help)\n"},
        {{"--seed"}, "option '--seed' needs a value (see proxsteer-sim --help)\n"},
        {{"--json="}, "option '--json' needs a value (see proxsteer-sim --help)\n"},
        // Whole numbers are decimal, leading zeros and all: 05 is five, 010 is ten (not eight, as in C).
        {{"--robots", "05"}, "--robots: '05' is not a number of robots from 1 to 4"},
        {{"--stations", "010"}, "--stations: '010' is not a number of base stations from 1 to 2"},
        {{"--jobs", "0x2", "--seeds", "1"}, "--jobs: '0x2' is not a number of runs at a time"},
        {{"--addresses", "0C80,0x0000"},
         "--addresses: '0x0000' is the address of a block without a robot: a robot there would never move (give 0001 "
         "to FFFF) (see proxsteer-sim --help)\n"},
        {{"--arena", "nowhere"},
         "'nowhere' is neither a built-in arena (pillars, corridor, square) nor a readable file"},
        {{"--arena", "/"}, "/: cannot read it: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const Ended e = sim(c.args);
        EXPECT_EQ(e.status, 2) << describe(e);
        EXPECT_NE(e.err.find("proxsteer-sim: " + c.message), std::string::npos) << describe(e);
        EXPECT_EQ(e.out, "") << "nothing ran";
    }
}

// One case per kind of bad input, each with the files it needs (written into the folder the simulator runs in): the
// status, the first line on standard error, and nothing else happening.
TEST_F(SimCli, TheRefusalTable)
{
    // Used twice ahead of the block with the repeated key, so that the faulty one has index 2. The
    // expected "blocks[2]" thus checks that counting starts at 0.
    const std::string block = R"({"centre": [0.5, 0.5], "size": [0.1, 0.1]})";
    const std::string plain = R"({"size": [1, 1], "starts": [[0.2, 0.2]]})";
    // 131071 letters and the closing null byte make 131072 bytes, or 32 pages of 4 KiB. The key,
    // at 1 << 20 letters, is longer than any one argument may be, so it reaches the simulator
    // inside a file.
    const std::string huge(131071, 'a'), hugeKey(1 << 20, 'k'); // the longest argument Linux passes
    const std::string help = " (see proxsteer-sim --help)";     // how a refusal of the command line ends
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> files; // name, text; the text "FIFO" makes a FIFO
        std::string line;
    };
    // `line` is the whole first line of standard error without its "proxsteer-sim: " prefix. The
    // rows fix how input is quoted: a long argument is cut after 200 characters and a long key
    // after 60, and a byte outside printable ASCII is written as \xNN, so U+202E, three bytes in
    // UTF-8, reads \xe2\x80\xae.
    const Case cases[] = {
        // A key given twice, at any depth.
        {{"--arena", "dup.json"},
         {{"dup.json",
           R"({"size": [1, 1], "blocks": [)" + block + ", " + block +
               R"(, {"centre": [0.7, 0.7], "size": [0.1, 0.1], "centre": [0.3, 0.3]}], "starts": [[0.2, 0.2]]})"}},
         "dup.json: blocks[2]: key 'centre' is given twice"},
        // Quoted input escaped and cut: an option, an argument of 128 KiB, a key of 1 MiB, an arena's name.
        {{"--\x1b]0;x\x07"}, {}, "unknown option '--\\x1b]0;x\\x07'" + help},
        {{"--arena", huge},
         {},
         "'" + std::string(200, 'a') +
             "'... is neither a built-in arena (pillars, corridor, square) nor a readable file: File name too long"},
        {{"--arena", "key.json"},
         {{"key.json", R"({"size": [1, 1], ")" + hugeKey + R"(": 1, "starts": [[0.2, 0.2]]})"}},
         "key.json: unknown key '" + std::string(60, 'k') + "'... (did you mean 'name'?)"},
        {{"--arena", "rtl.json", "--robots", "2"},
         {{"rtl.json", R"({"name": "\u202eevil", "size": [1, 1], "starts": [[0.2, 0.2]]})"}},
         "arena '\\xe2\\x80\\xaeevil' has 1 starting pose: 2 robots need 2 (one per robot in 'starts')"},
        {{"--addresses", "0C80,\x1b[2J"}, {}, "--addresses: '\\x1b[2J' is not a hex address" + help},
        {{"--picture", "no/such/\x1b]0;x\xe2\x80\xae.png"},
         {},
         "cannot write the picture to 'no/such/\\x1b]0;x\\xe2\\x80\\xae.png': No such file or directory"},
        // Odd values: the same forms as proxsteer and the station, each fault named with its option.
        {{"--seeds", "1-3,2-4"},
         {},
         "--seeds: '1-3,2-4': seed 2 is given twice (give ranges and lists, as in 1-100 or 1,5,9-12)" + help},
        {{"--jobs", "2"}, {}, "--jobs requires --seeds" + help},
        {{"--idle-limit", "0.0005"},
         {},
         "--idle-limit: '0.0005' is not a number of seconds (0 or from 0.001 to 3600)" + help},
        {{"--addresses", "0x0C80,0c80"}, {}, "--addresses: '0c80' is given twice" + help},
        {{"--seconds", "0x0.2"}, {}, "--seconds: '0x0.2' is not a number of seconds from 0.1 to 86400" + help},
        {{"--json", "--trace", "run.csv"},
         {},
         "--json: '--trace' looks like an option, not a file name (a file whose name starts with '-' is given as "
         "./NAME, or as --json=NAME)" +
             help},
        {{"--arena", "square"},
         {{"square", plain}},
         "'square' is a built-in arena and also a file in this folder: write ./square for the file, or rename the "
         "file to use the built-in arena"},
        {{"--", ""}, {}, "the program name is empty (give the program after --)" + help},
        {{"--seeds", "1-2", "--arena", "stream"},
         {{"stream", "FIFO"}},
         "stream: not a regular file (an arena is read from a file, not a FIFO or a device)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 120));
        for (const auto& [name, text] : c.files) {
            // Nothing ever writes to this FIFO, so a simulator that simply opened it for reading
            // would hang here instead of refusing it.
            if (text == "FIFO")
                ASSERT_EQ(mkfifo(file(name).c_str(), 0600), 0);
            else
                std::ofstream(file(name)) << text;
        }
        // Run inside the folder, so that the bare names in the rows ("dup.json", "square") are
        // found there and any output under a relative name would show in the listing.
        const Ended e = sim(c.args, {}, dir.string());
        // The text is cut because a simulator that echoed its input in full would put 128 KiB or
        // more into the test log.
        EXPECT_EQ(e.status, 2) << describe(e).substr(0, 2000);
        // Compares the complete first line. Without a newline, find gives npos and substr keeps
        // the whole text, so a message that lacks one is still compared.
        EXPECT_EQ(e.err.substr(0, e.err.find('\n')), "proxsteer-sim: " + c.line);
        // Covers the whole of standard error, since an escape sequence quoted raw would act on the
        // user's terminal. Where char is signed, bytes from 0x80 up are negative and fail the
        // first comparison; where it is unsigned they fail the second.
        for (char b : e.err) EXPECT_TRUE((b >= 0x20 && b < 0x7f) || b == '\n') << "raw byte " << int(b);
        // Holds for the 1 MiB key too, so the cut must apply to everything printed and not to the
        // first line alone.
        EXPECT_LT(e.err.size(), 1000u);
        EXPECT_EQ(e.out, "") << "nothing ran";
        // The case's own files go first, so whatever the listing still shows was made by the
        // simulator. It also leaves the next case an empty folder.
        for (const auto& [name, text] : c.files) fs::remove(file(name));
        EXPECT_EQ(listing(), std::vector<std::string> {}) << "a refusal writes nothing";
    }
}

// What the table refuses has its sound forms: proxsteer's address forms, 0 for no idle limit, a file named like an
// option after '=', and a file of a built-in arena's name as ./NAME.
TEST_F(SimCli, TheSoundFormsOfTheOddValuesAreTaken)
{
    std::ofstream(file("square")) << R"({"name": "mine", "size": [1, 1], "starts": [[0.2, 0.2], [0.8, 0.8]]})";
    // A whole number is decimal with leading zeros too: seed 010 is seed 10, as --seeds 010 is.
    const Ended e = sim({"--arena", "./square", "--addresses", "0x0C80,0X0c81", "--idle-limit", "0", "--seconds", "0.1",
                         "--picture", "", "--json=-run.json", "--seed", "010"},
                        {}, dir.string());
    ASSERT_EQ(e.status, 0) << describe(e);
    // No --robots is given, yet the two addresses make a run of two robots. "mine" is the name
    // inside the file, which shows that ./square was read and not the built-in arena.
    EXPECT_NE(e.out.find("arena 'mine', 2 robots, seed 10,"), std::string::npos) << e.out;
    // This address was typed as 0X0c81. The table prints addresses in one form, whatever the case
    // of the prefix and the digits on the command line.
    EXPECT_NE(e.out.find("    1  0x0C81 "), std::string::npos) << e.out;
    EXPECT_EQ(nlohmann::json::parse(slurp(file("-run.json")))["robots"], 2);
    EXPECT_EQ(nlohmann::json::parse(slurp(file("-run.json")))["seed"], 10);

    // A batch passes such names on to its runs as it got them.
    fs::copy_file(file("square"), file("-a.json"));
    const Ended batch = sim(
        {"--seeds", "1-2", "--arena=-a.json", "--trace=-t.csv", "--seconds", "0.1", "--picture", ""}, {}, dir.string());
    ASSERT_EQ(batch.status, 0) << describe(batch);
    // The seed goes in before the extension, so -t.csv becomes -t-seed1.csv and -t-seed2.csv. The
    // listing also shows that neither a plain -t.csv nor a picture was written.
    EXPECT_EQ(listing(), (std::vector<std::string> {"-a.json", "-run.json", "-t-seed1.csv", "-t-seed2.csv", "square"}));
}

// A run of a batch that cannot be started (here: no file descriptor for its pipes) is listed with the reason.
TEST_F(SimCli, ABatchRunThatCannotGetItsPipesSaysWhy)
{
    // The simulator then holds 0 to 2 alone; the first run's pipes take 3 to 6 and keep 3 and 5, the second's get 4,
    // 6 and 7, and 8 is past the limit.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        // Marked rather than closed: the test process still needs these descriptors, and the flag
        // only stops the child from getting them. Without this the child's numbering would not
        // start at 3, and the pipe that fails would be a different one.
        if (fd > 2) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    rlimit previous {};
    getrlimit(RLIMIT_NOFILE, &previous);
    rlimit limit = previous;
    // Only the soft limit is lowered, so it can be raised again without privileges. It binds the
    // test process as well: sim() opens four descriptors of its own for its two pipes, and they
    // too must fit below 8.
    limit.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    const Ended e = sim({"--seeds", "1-2", "--jobs", "2", "--seconds", "0.1", "--idle-limit", "5"});
    // Restored before any check, because the later tests in this process need more than eight
    // descriptors.
    setrlimit(RLIMIT_NOFILE, &previous);
    // Status 1 and not 2: the command line was accepted and seed 1 could run, but one run of the
    // batch failed.
    EXPECT_EQ(e.status, 1) << describe(e);
    EXPECT_NE(e.err.find("proxsteer-sim: seed 2: cannot start a run: cannot make a pipe: Too many open files"),
              std::string::npos)
        << describe(e);
}

// One file is used for two faults. The first version fails on its contents; the second reads well
// but has too few starting poses for the robots asked for.
TEST_F(SimCli, BadArenasAndStartsAreRefusedNamingTheFile)
{
    const std::string arena = file("arena.json");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the simulator reads it. Opening the same name again further down empties it, so
    // nothing of this arena remains.
    std::ofstream(arena) << R"({"size": [1, 1], "pilars": [], "starts": [[0.2, 0.2]]})";
    Ended e = sim({"--arena", arena});
    EXPECT_EQ(e.status, 2) << describe(e);
    EXPECT_EQ(e.err, "proxsteer-sim: " + arena + ": unknown key 'pilars' (did you mean 'pillars'?)\n");

    std::ofstream(arena) << R"({"size": [1, 1], "starts": [[0.2, 0.2], [0.8, 0.8]]})";
    e = sim({"--arena", arena, "--robots", "3"});
    EXPECT_EQ(e.status, 2) << describe(e);
    EXPECT_NE(e.err.find("has 2 starting poses: 3 robots need 3"), std::string::npos) << describe(e);
}

// Tries each of the four outputs with a path in a folder that does not exist, with a device and
// with a folder, twelve runs in all. Each must be refused with status 2 before any simulated time
// passes.
TEST_F(SimCli, AnUnwritableOutputIsFoundBeforeTheRun)
{
    for (const std::string option : {"--picture", "--json", "--trace", "--replay"}) {
        SCOPED_TRACE(option);
        // /dev/full can be opened for writing and fails only when something is written, so a check
        // that merely opened the output would let it through.
        for (const std::string& path : {file("missing/folder/out"), std::string("/dev/full"), dir.string()}) {
            SCOPED_TRACE(path);
            // A long run, so that one not refused shows (a replay takes at most an hour).
            const Ended e = sim({option, path, "--seconds", option == "--replay" ? "3600" : "86400"});
            EXPECT_EQ(e.status, 2) << describe(e);
            EXPECT_NE(e.err.find("proxsteer-sim: cannot write the "), std::string::npos) << describe(e);
            EXPECT_EQ(e.out, "") << "refused before the run";
        }
    }
    EXPECT_TRUE(listing().empty());
}

TEST_F(SimCli, ARunWritesItsPictureJsonAndTraceIntoPlace)
{
    const std::string picture = file("run.png"), json = file("run.json"), trace = file("run.csv");
    // Makes the run replace a file instead of creating one. The check for the PNG signature below
    // then shows that the new contents really took its place.
    std::ofstream(picture) << "the previous picture";
    // 0.105 s is not a whole number of 10 ms steps: rounded up, and no failure.
    const Ended e = sim(
        {"--robots", "2", "--seconds", "0.105", "--seed", "7", "--picture", picture, "--json", json, "--trace", trace});
    ASSERT_EQ(e.status, 0) << describe(e);
    EXPECT_EQ(e.err, "");
    EXPECT_NE(e.out.find("program: exit status 0; stop packet (wheels at 0): received"), std::string::npos);
    EXPECT_EQ(listing(), (std::vector<std::string> {"run.csv", "run.json", "run.png"})) << "no temporary file left";
    // A PNG file begins with the byte 0x89 followed by the letters PNG, hence the three characters
    // from position 1.
    EXPECT_EQ(slurp(picture).substr(1, 3), "PNG");

    const nlohmann::json summary = nlohmann::json::parse(slurp(json));
    EXPECT_EQ(summary["arena"], "pillars");
    EXPECT_EQ(summary["seed"], 7);
    EXPECT_EQ(summary["robots"], 2);
    // 0.105 s is ten and a half steps of 10 ms. Rounded up that is 11 steps, so 0.11 s is reported
    // and not the time asked for.
    EXPECT_DOUBLE_EQ(summary["simulated_s"].get<double>(), 0.11);
    EXPECT_EQ(summary["complete"], true);
    EXPECT_EQ(summary["stop_packet"], true);
    EXPECT_EQ(summary["exit"], 0);
    EXPECT_EQ(summary["program"]["status"], 0);
    ASSERT_EQ(summary["per_robot"].size(), 2u);
    EXPECT_EQ(summary["per_robot"][1]["address"], "0x0C81") << "hex, as everywhere else";
    // The values depend on the run, so only their type is checked: a figure that came out as null
    // or as text fails.
    for (const char* figure : {"travelled_m", "obstacle_contacts", "robot_contacts", "least_clearance_mm", "stalled_s",
                               "not_progressing_s", "longest_not_progressing_s", "coverage"})
        EXPECT_TRUE(summary["per_robot"][1][figure].is_number()) << figure;

    std::istringstream rows(slurp(trace));
    std::string header, row, last;
    std::getline(rows, header);
    // rfind with position 0 can match at the very start only, so this tests what the header begins
    // with. More columns may follow without failing here.
    EXPECT_EQ(header.rfind("time_s,robot,x_m,y_m,heading_deg,command_right,command_left,right_m_s,left_m_s,", 0), 0u);
    int count = 0;
    while (std::getline(rows, row)) ++count, last = row;
    // 11 steps of two robots make 22 rows. The starting pose has no row of its own, so the first
    // time in the trace is 0.01.
    EXPECT_EQ(count, 11 * 2) << "one row per step and robot";
    // Within a step the robots come in order and are counted from 0, so the file ends with robot 1
    // at the last step.
    EXPECT_EQ(last.rfind("0.11,1,", 0), 0u) << last;
}

// --replay: a page with every step of every robot, put in place; one per seed in a batch; a run longer than a page
// takes is refused before it starts. (tests/replay's browser test plays the page.)
TEST_F(SimCli, AReplayPageHoldsEveryStepAndIsPutInPlace)
{
    const std::string page = file("run.html"), trace = file("run.csv");
    std::ofstream(page) << "the previous page";
    const Ended e = sim({"--robots", "2", "--seconds", "0.5", "--picture", "", "--trace", trace, "--replay", page});
    ASSERT_EQ(e.status, 0) << describe(e);
    EXPECT_NE(e.out.find("replay: " + page + "\n"), std::string::npos) << e.out;
    EXPECT_EQ(listing(), (std::vector<std::string> {"run.csv", "run.html"})) << "no temporary file left";
    const testsupport::ReadPage read = testsupport::readPage(slurp(page));
    ASSERT_TRUE(read.meta.is_object()) << slurp(page).substr(0, 200);
    EXPECT_EQ(read.meta["kind"], "simulation");
    // 0.5 s is 50 steps of 10 ms, and the page adds the starting pose as frame 0. The trace leaves
    // that pose out, so frame k of the page matches the trace row at k times 0.01 s.
    EXPECT_EQ(read.meta["frames"], 51) << "the start and 50 steps";
    EXPECT_EQ(read.meta["robots"].size(), 2u);
    EXPECT_EQ(read.meta["arena"]["name"], "pillars");
    // The last step as the trace has it.
    std::istringstream rows(slurp(trace));
    std::string line, lastRow;
    // The time and the robot's number open each row, so exactly the row of robot 1 at 0.50 s is
    // kept for the comparison with frame 50.
    while (std::getline(rows, line))
        if (line.rfind("0.50,1,", 0) == 0) lastRow = line;
    double x = 0, y = 0, heading = 0;
    ASSERT_EQ(std::sscanf(lastRow.c_str(), "0.50,1,%lf,%lf,%lf", &x, &y, &heading), 3) << lastRow;
    // The tolerance leaves room for the rounding of the numbers in the page and in the trace,
    // which need not be the same.
    EXPECT_NEAR(read.at("x", 1, 50), x, 1e-4);
    EXPECT_NEAR(read.at("y", 1, 50), y, 1e-4);
    // The page holds headings in radians and the trace in degrees, so one side is converted before
    // they are compared.
    EXPECT_NEAR(read.at("heading", 1, 50) * 180 / M_PI, heading, 0.01);

    const Ended batch = sim({"--seeds", "3-4", "--seconds", "0.2", "--picture", "", "--replay", file("b.html")});
    ASSERT_EQ(batch.status, 0) << describe(batch);
    // 0.2 s gives 20 steps, and with the start that makes 21 frames. The names follow the same
    // pattern as other batch outputs: b.html becomes b-seed3.html and b-seed4.html.
    for (const char* name : {"b-seed3.html", "b-seed4.html"})
        EXPECT_EQ(testsupport::readPage(slurp(file(name))).meta["frames"], 21) << name;

    // One second over the limit of 3600 is enough for the refusal, so the limit is tested right at
    // its edge.
    const Ended long_ = sim({"--seconds", "3601", "--replay", page});
    EXPECT_EQ(long_.status, 2);
    EXPECT_EQ(long_.err, "proxsteer-sim: --replay takes a run of at most 3600 s (a page holds every 10 ms step): "
                         "give --seconds 3600 or less (see proxsteer-sim --help)\n");
}

// --json - and --json /dev/stdout: the JSON alone on standard output (a pipe or a file), the summary on standard
// error, no file named '-'; a standard output that cannot be written is status 4 and a line that says so.
TEST_F(SimCli, JsonToStandardOutputLeavesTheSummaryOnStandardError)
{
    for (const std::string json : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(json);
        const Ended e = sim({"--robots", "2", "--seconds", "0.1", "--picture", "", "--json", json}, {}, dir.string());
        ASSERT_EQ(e.status, 0) << describe(e);
        // Counting line ends catches a summary line that slipped onto standard output, even one
        // that came after the JSON.
        ASSERT_EQ(std::count(e.out.begin(), e.out.end(), '\n'), 1) << "one JSON line, nothing else\n" << e.out;
        const nlohmann::json summary = nlohmann::json::parse(e.out);
        EXPECT_EQ(summary["exit"], 0);
        ASSERT_EQ(summary["per_robot"].size(), 2u);
        EXPECT_EQ(summary["per_robot"][0]["address"], "0x0C80");
        EXPECT_EQ(summary["per_robot"][1]["address"], "0x0C81");
        // In a run without --json - this heading is on standard output. Here it has to be the very
        // first thing on standard error, so nothing else may be printed before it.
        EXPECT_EQ(e.err.rfind("arena 'pillars', 2 robots, seed 1, radio loss 0\n", 0), 0u) << e.err;
        EXPECT_NE(e.err.find("program: exit status 0; stop packet (wheels at 0): received\n"), std::string::npos);
        EXPECT_EQ(e.err.find("json:"), std::string::npos) << "no file to name";
        EXPECT_TRUE(listing().empty()) << "no file named " << json;
    }
    // Addresses given: the JSON says them as the option and the summary's table do.
    const Ended given = sim({"--addresses", "0C90,0x0c9A", "--seconds", "0.1", "--picture", "", "--json", "-"});
    ASSERT_EQ(given.status, 0) << describe(given);
    const nlohmann::json robots = nlohmann::json::parse(given.out)["per_robot"];
    EXPECT_EQ(robots[0]["address"], "0x0C90");
    EXPECT_EQ(robots[1]["address"], "0x0C9A");

    const std::string err = file("err.txt");
    // sim() connects both streams to pipes, so a shell does the redirecting here. Every write to
    // /dev/full fails for lack of space, while the summary still reaches the file given for
    // standard error.
    const int status = std::system(
        ("'" + std::string(PROXSTEER_SIM) + "' --seconds 0.1 --picture '' --json - " + ">/dev/full 2>'" + err + "'")
            .c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4);
    const std::string said = slurp(err);
    EXPECT_NE(said.find("program: exit status 0"), std::string::npos) << said;
    const std::string failed = "proxsteer-sim: cannot write the JSON to standard output: No space left on device\n";
    // Takes as many characters from the end as the expected line has. The min keeps the starting
    // position from wrapping below zero when the output is shorter than that.
    EXPECT_EQ(said.substr(said.size() - std::min(said.size(), failed.size())), failed) << "its last line";
}

// Reads the trace by the names in its header and holds the columns against each other: the
// difference between the wheels' speeds must have the sign of the change in heading, and mostly
// that of the difference between the commands.
TEST_F(SimCli, TheTraceNamesEachWheelsColumnsAsTheRobotMoves)
{
    // The figure-eight rule turns both ways: a robot whose right wheel is the faster turns counter-clockwise (its
    // heading grows), and the wheel commanded faster is the one that goes faster. Columns swapped or misnamed fail.
    const std::string trace = file("eight.csv");
    const Ended e =
        sim({"--seconds", "5", "--picture", "", "--trace", trace, "--", PROXSTEER_BINARY, "--rule", "eight"});
    ASSERT_EQ(e.status, 0) << describe(e);
    std::istringstream rows(slurp(trace));
    std::string line;
    std::getline(rows, line);
    std::vector<std::string> header;
    // The stream copies `line` when it is made, so getline can safely reuse the same variable for
    // the fields.
    for (std::istringstream fields(line); std::getline(fields, line, ',');) header.push_back(line);
    auto column = [&](const char* name) {
        const auto at = std::find(header.begin(), header.end(), name);
        EXPECT_NE(at, header.end()) << name;
        return static_cast<size_t>(at - header.begin());
    };
    const size_t heading = column("heading_deg"), commandRight = column("command_right"),
                 commandLeft = column("command_left"), right = column("right_m_s"), left = column("left_m_s"),
                 touching = column("touching_obstacle");
    EXPECT_LT(commandRight, commandLeft) << "right before left, as in the packets and --record";
    EXPECT_LT(right, left);
    auto sign = [](double v) { return (v > 0) - (v < 0); };
    // Rows whose wheels differ by less are left out: close to zero the sign of the difference says
    // nothing about a turn.
    constexpr double turning = 0.005; // m/s between the wheels
    int turningRows = 0, commandedRows = 0, commandedAgainst = 0;
    double lastHeading = 0;
    for (int n = 0; std::getline(rows, line); ++n) {
        std::vector<double> v;
        for (std::istringstream fields(line); std::getline(fields, line, ',');) v.push_back(std::stod(line));
        ASSERT_EQ(v.size(), header.size()) << "row " << n;
        const double difference = v[right] - v[left];
        // The first row has no heading before it to compare with. A robot touching an obstacle is
        // left out too, as contact and not its wheels may decide how it turns.
        if (n > 0 && std::abs(difference) > turning && v[touching] == 0) {
            ++turningRows;
            // remainder brings the change into -180 to 180 degrees, so passing the wrap does no
            // harm: from 359.5 to 0.5 the plain difference is -359, which becomes 1, a small
            // counter-clockwise turn.
            const double turned = std::remainder(v[heading] - lastHeading, 360.0);
            EXPECT_EQ(sign(turned), sign(difference)) << "row " << n << ": turned " << turned << " degrees";
        }
        // The wheels take a few steps to follow a new command: most rows agree, not every one.
        if (v[commandRight] != v[commandLeft] && std::abs(difference) > turning)
            ++(sign(v[commandRight] - v[commandLeft]) == sign(difference) ? commandedRows : commandedAgainst);
        lastHeading = v[heading];
    }
    // Without a minimum, a robot that drove straight on or stood still would pass, because the
    // comparisons in the loop would not have been made at all.
    EXPECT_GT(turningRows, 50) << "the rule turned";
    EXPECT_GT(commandedRows, 20);
    // Integer division: with 200 rows that agree, fewer than 20 may disagree. The minimum of more
    // than 20 agreeing rows keeps this bound from being zero.
    EXPECT_LT(commandedAgainst, commandedRows / 10) << "the faster wheel commanded is the faster one";
}

// Makes the same run twice, with the program's --each and without it, and expects the summary to
// tell the two apart. The sentence on standard output, the JSON's "seen" and the count of
// differing packets all have to agree.
TEST_F(SimCli, TheSummaryTellsTheSteeringFromThePacketsAlone)
{
    struct Case {
        std::vector<std::string> program; // after --
        const char* seen;                 // the summary's line and the JSON's "seen"
        bool differed;
    };
    const Case cases[] = {
        {{PROXSTEER_BINARY}, "every robot got the same speeds in every command packet: they steer as one", false},
        {{PROXSTEER_BINARY, "--each"}, "each steers on its own", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.back());
        const std::string json = file("run.json");
        std::vector<std::string> args = {"--robots", "4", "--seconds", "20", "--picture", "", "--json", json, "--"};
        args.insert(args.end(), c.program.begin(), c.program.end());
        const Ended e = sim(args);
        ASSERT_EQ(e.status, 0) << describe(e);
        EXPECT_NE(e.out.find(c.seen), std::string::npos) << e.out;
        EXPECT_EQ(e.out.find("computed from robot 0's sensors"), std::string::npos) << "no claim from the options\n"
                                                                                    << e.out;
        const nlohmann::json steering = nlohmann::json::parse(slurp(json))["steering"];
        EXPECT_NE(steering["seen"].get<std::string>().find(c.seen), std::string::npos) << steering;
        // If no packet had been compared, "none with different speeds" would hold for nothing, and
        // the first case would pass by accident.
        EXPECT_GT(steering["packets_compared"].get<int>(), 0);
        EXPECT_EQ(steering["packets_with_different_speeds"].get<int>() > 0, c.differed) << steering;
    }
}

// Lowers the limit on file size so that one output fails while it is being written. It then
// expects status 4, the old file untouched and no temporary file left behind.
TEST_F(SimCli, AWriteThatFailsIsReportedAndLeavesThePreviousFile)
{
    struct Case {
        const char* failing; // the file that outgrows the limit
        const char* seconds;
        rlim_t limit; // bytes
        std::string message;
    };
    // 30 s of trace is some 300 kB; a picture some 40 kB; a summary under 1 kB.
    const Case cases[] = {
        {"run.csv", "30", 100 * 1024, "cannot write the trace to '" + file("run.csv") + "': File too large"},
        {"run.png", "1", 20 * 1024, "cannot write the picture to '" + file("run.png") + "': "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        const std::string failing = file(c.failing), json = file("run.json");
        std::ofstream(failing) << "the previous file";
        rlimit previous {};
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limit = previous;
        limit.rlim_cur = c.limit;
        // A write past this limit also raises SIGXFSZ, which by default ends the process. Status 4
        // therefore shows that the simulator lives through the signal and gets to report the
        // failed write.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        std::vector<std::string> args = {"--seconds", c.seconds, "--json", json, "--picture", file("run.png")};
        if (std::string(c.failing) == "run.csv") args.insert(args.end(), {"--trace", failing});
        const Ended e = sim(args);
        // Restored before the checks, as the limit also applies to files the test process itself
        // writes, the second case's stand of old contents among them.
        setrlimit(RLIMIT_FSIZE, &previous);
        EXPECT_EQ(e.status, 4) << describe(e);
        EXPECT_EQ(e.err.rfind("proxsteer-sim: " + c.message, 0), 0u) << describe(e);
        // The old contents are still whole, so the new ones were not written over them in place:
        // an output takes its final name only when it is complete.
        EXPECT_EQ(slurp(failing), "the previous file");
        // The summary is written despite the failure and already knows of it, so it has to come
        // after the other outputs.
        EXPECT_EQ(nlohmann::json::parse(slurp(json))["exit"], 4);
        // Temporary files stand beside their output under a name that starts with a dot, so any
        // such name in the listing is one that was not cleaned up.
        for (const std::string& name : listing()) EXPECT_NE(name.front(), '.') << "a temporary file was left: " << name;
        fs::remove(failing);
    }
}

// Covers programs that end at once, stay silent or refuse to start, and one that does not exist.
// Each gives status 3, and the picture of an earlier run must survive, since there is nothing to
// replace it with.
TEST_F(SimCli, ARunThatDidNotHappenPrintsNoFiguresAndKeepsTheOldFiles)
{
    const std::string picture = file("run.png");
    std::ofstream(picture) << "the previous picture";
    struct Case {
        std::vector<std::string> program;
        std::string message;
    };
    const Case cases[] = {
        {{"/bin/true"}, "'/bin/true' ended before its first command packet (exit status 0)\n"},
        {{"/bin/sleep", "60"}, "'/bin/sleep' started but sent no command packet in 1 s, and was stopped"},
        {{PROXSTEER_BINARY, "--watch"},
         "'" + std::string(PROXSTEER_BINARY) +
             "' ended before its first command packet (exit status 2): its standard error's last line: proxsteer: "
             "--watch needs a terminal on standard output; run it from a terminal, or without --watch\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.front());
        // The one-second idle limit cuts the silent /bin/sleep short after 1 s instead of letting
        // it run for its 60. The two programs that end by themselves are not affected by it.
        std::vector<std::string> args = {"--picture", picture, "--idle-limit", "1", "--"};
        args.insert(args.end(), c.program.begin(), c.program.end());
        const Ended e = sim(args);
        EXPECT_EQ(e.status, 3) << describe(e);
        EXPECT_NE(e.err.find("proxsteer-sim: " + c.message), std::string::npos) << describe(e);
        // These two texts belong to the summary of a run that took place, the second being the
        // heading of its table. Their absence shows that no figures were printed.
        EXPECT_EQ(e.out.find("wall-clock"), std::string::npos) << describe(e);
        EXPECT_EQ(e.out.find("\nrobot address travelled"), std::string::npos) << describe(e);
        EXPECT_EQ(slurp(picture), "the previous picture");
    }
    const Ended e = sim({"--", file("no-such-program")});
    EXPECT_EQ(e.status, 3);
    EXPECT_EQ(e.err, "proxsteer-sim: cannot start '" + file("no-such-program") + "': No such file or directory\n");
    EXPECT_EQ(listing(), std::vector<std::string> {"run.png"});
}

// The trace's temporary file grows once the run is some steps in: then the signal comes mid-run.
std::function<bool(pid_t)> signalOnceRunning(const fs::path& dir, int signal, const std::string& trace = "run.csv")
{
    // Everything is captured by value, because `trace` may refer to the temporary string made for
    // the default argument.
    return [=](pid_t pid) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            // Looks for ".run.csv." followed by any suffix, and only once the file has some bytes.
            // The finished trace, run.csv, has no leading dot, so one left by an earlier run does
            // not set off the signal.
            if (entry.path().filename().string().rfind("." + trace + ".", 0) == 0 && fs::file_size(entry.path()) > 0) {
                kill(pid, signal);
                return true;
            }
        }
        return false;
    };
}

// Sends each signal into a run of an hour's simulated time. The simulator has to stop the program,
// wait for its stop packet, print the figures reached so far and still put its files in place.
TEST_F(SimCli, AStopSignalEndsTheRunWithTheSummarySoFarAndTheStopPacket)
{
    const std::pair<int, const char*> signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}};
    for (const auto& [signal, name] : signals) {
        SCOPED_TRACE(name);
        const std::string json = file("run.json"), trace = file("run.csv");
        const Ended e = sim({"--seconds", "3600", "--picture", "", "--json", json, "--trace", trace},
                            signalOnceRunning(dir, signal));
        // SIGINT is 2 and SIGTERM is 15, so the statuses are 130 and 143.
        EXPECT_EQ(e.status, 128 + signal) << describe(e);
        EXPECT_NE(e.out.find(std::string("interrupted by ") + name + " after "), std::string::npos) << describe(e);
        EXPECT_NE(e.out.find("\nrobot address travelled"), std::string::npos) << "the figures so far";
        EXPECT_NE(e.out.find("program: exit status 0; stop packet (wheels at 0): received"), std::string::npos)
            << describe(e);
        EXPECT_NE(e.err.find(std::string("proxsteer-sim: interrupted (") + name + ")"), std::string::npos);
        const nlohmann::json summary = nlohmann::json::parse(slurp(json));
        EXPECT_EQ(summary["interrupted"], name);
        EXPECT_EQ(summary["stop_packet"], true);
        EXPECT_EQ(summary["complete"], false);
        // Steps were already in the trace when the signal was sent, so the summary has to report
        // time that passed and not a run that was thrown away.
        EXPECT_GT(summary["simulated_s"].get<double>(), 0.1);
        // An interrupted run's files get their final names like those of a complete one. In the
        // second round they replace the files of the first.
        EXPECT_EQ(listing(), (std::vector<std::string> {"run.csv", "run.json"}));
    }
}

// A Ctrl-C typed at a terminal: the terminal sends SIGINT to the whole foreground process group.
TEST_F(SimCli, CtrlCAtATerminalHaltsTheRobotsAndPrintsTheSummarySoFar)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt));
        int master = -1;
        // The child gets a session of its own with the new terminal as its controlling terminal.
        // That is what lets a Ctrl-C byte written to `master` arrive as a signal.
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        const station::UniqueFd terminal(master); // the parent's end; the child execs or exits
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(PROXSTEER_SIM, PROXSTEER_SIM, "--seconds", "3600", "--picture", "", static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves without running the exit handlers or
            // flushing the buffers copied from the test process; 127 is the shell's status for a
            // command that was not found.
            _exit(127);
        }
        std::string screen;
        bool sent = false;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            pollfd fd {master, POLLIN, 0};
            // The time limit brings the loop round to the deadline check below even when the
            // screen stays still.
            if (poll(&fd, 1, 100) > 0) {
                char chunk[4096];
                const ssize_t got = read(master, chunk, sizeof chunk);
                if (got <= 0) break; // EIO once the program has closed the terminal
                screen.append(chunk, static_cast<size_t>(got));
            }
            // The progress bar shows a simulated second or more: the run is under way.
            if (!sent && screen.find("  1.0 / 3600 s simulated") != std::string::npos) {
                // Byte 3 is what the Ctrl-C key produces; the terminal, not this test, turns it
                // into SIGINT.
                ASSERT_EQ(write(master, "\x03", 1), 1);
                sent = true;
            }
            // Turns a hang into a failure that shows the screen. The kill makes sure that the
            // waitpid after the loop returns.
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) {
                kill(pid, SIGKILL);
                ADD_FAILURE() << "no end after 120 s:\n" << screen;
                break;
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(sent) << screen;
        // Here an exit with status 130 is demanded and a death by SIGINT would not do, even though
        // a shell reports both as 130.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << screen;
        EXPECT_NE(screen.find("interrupted by SIGINT after "), std::string::npos) << screen;
        EXPECT_NE(screen.find("stop packet (wheels at 0): received"), std::string::npos) << screen;
    }
}

// The output of a shell command.
std::string shell(const std::string& command)
{
    std::string text;
    std::FILE* pipe = popen(command.c_str(), "r");
    // A shell that could not be started gives the same empty text as a command without output. The
    // command's exit status is dropped as well, so callers have to judge by the text alone.
    if (pipe == nullptr) return text;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, got);
    pclose(pipe);
    return text;
}

TEST_F(SimCli, TerminalHandsTheTerminalToTheProgramsLiveViewInTmux)
{
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    // A server of its own, named after the process, keeps the test away from the user's tmux
    // sessions and from other test processes running at the same time. Reading /dev/null as the
    // configuration shuts out the user's settings.
    const std::string tmux = "tmux -L proxsteer-sim-" + std::to_string(getpid()) + " -f /dev/null";
    ASSERT_EQ(std::system((tmux + " new-session -d -x 80 -y 24 'env PS1=\"$ \" bash --norc --noprofile'").c_str()), 0);
    // Looks at the pane ten times a second and returns the last screen whether or not the text
    // turned up, so each caller has to check it again. -S -100 adds up to 100 lines that have
    // scrolled off the 24-line screen.
    const auto waitFor = [&](const std::string& text, int seconds) {
        std::string screen;
        for (int n = 0; n < seconds * 10; ++n) {
            screen = shell(tmux + " capture-pane -p -S -100");
            if (screen.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return screen;
    };
    const auto type = [&](const std::string& line) {
        std::string word = "'"; // the line as one word for the shell, whatever it holds
        // A quote inside single quotes has to be written as '\'': close, an escaped quote, open
        // again. The line it's thus becomes 'it'\''s'. The opening quote is put in here and the
        // closing one when the command is built.
        for (char c : line) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
        // With -l tmux types the text as it stands and does not look for key names in it, which is
        // why Enter needs a call of its own.
        std::system((tmux + " send-keys -l " + word + "'").c_str());
        std::system((tmux + " send-keys Enter").c_str());
    };
    // To its end (3 s in real time), then once more cut short with Ctrl-C at the terminal.
    type("cd " + dir.string() + " && " + PROXSTEER_SIM + " --terminal --real-time --seconds 3 --robots 4 -- " +
         PROXSTEER_BINARY + " --each --watch; echo status $?");
    std::string screen = waitFor("proxsteer --watch  each robot", 10);
    EXPECT_NE(screen.find("robot 3 0C83  sent right"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("s simulated"), std::string::npos) << "no progress bar under the view\n" << screen;
    // The shell prints this after the simulator has exited, so it marks both the end of the run
    // and its status, and shows that the terminal was given back.
    screen = waitFor("\nstatus 0", 15);
    EXPECT_NE(screen.find("3.0 s simulated in "), std::string::npos) << screen;
    EXPECT_NE(screen.find("program: exit status 0; stop packet (wheels at 0): received"), std::string::npos) << screen;
    // No --picture was given, so this is the default name, written into the folder the shell
    // changed to.
    EXPECT_TRUE(fs::exists(dir / "proxsteer-sim.png"));

    std::system((tmux + " send-keys clear Enter").c_str());
    // Both the screen and the lines scrolled off it are emptied, because the first run printed
    // some of the same texts, such as the one about the stop packet, and the checks below would
    // find those.
    std::system((tmux + " clear-history").c_str());
    type(std::string(PROXSTEER_SIM) + " --terminal --real-time --seconds 60 --picture '' -- " + PROXSTEER_BINARY +
         " --watch; echo status $?");
    screen = waitFor("proxsteer --watch  all robots", 10);
    // Fatal, because Ctrl-C makes sense only once the live view is up.
    ASSERT_NE(screen.find("proxsteer --watch  all robots"), std::string::npos) << screen;
    std::system((tmux + " send-keys C-c").c_str());
    // Ctrl-C ends the program in good order, with status 0, but long before the 60 s are over. The
    // simulator therefore reports a run cut short, not a success.
    screen = waitFor("\nstatus 1", 15);
    EXPECT_NE(screen.find("proxsteer-sim: the program ended after "), std::string::npos) << screen;
    EXPECT_NE(screen.find(" of 60 s simulated (exit status 0)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("program: exit status 0; stop packet (wheels at 0): received"), std::string::npos) << screen;
    std::system((tmux + " kill-server 2>/dev/null").c_str());

    // Without a terminal to hand over, and with a batch, --terminal is refused before anything runs.
    Ended e = sim({"--terminal", "--", "/bin/true"});
    EXPECT_EQ(e.status, 2) << describe(e);
    EXPECT_EQ(e.err, "proxsteer-sim: --terminal: standard input is not a terminal, so there is none to hand to the "
                     "program (run it from a terminal, or leave --terminal out) (see proxsteer-sim --help)\n");
}

TEST_F(SimCli, ABatchRunsEverySeedAndReportsAFailingRunWithoutStoppingTheOthers)
{
    // The first run to make the folder fails; the others run proxsteer.
    const std::string once = file("once");
    // mkdir either makes the folder or fails, in one step, so of two programs starting together
    // exactly one gets to print its line and exit with 7. For the others the && falls through to
    // exec. Which seed fails is left to chance, so the checks below count failures and do not name
    // the seed.
    const std::string script = "mkdir '" + once + "' 2>/dev/null && { echo failing on purpose >&2; exit 7; }; exec '" +
                               std::string(PROXSTEER_BINARY) + "'";
    const std::string json = file("runs.jsonl");
    const Ended e = sim({"--seeds", "3-5,9", "--jobs", "2", "--seconds", "0.5", "--json", json, "--picture", "", "--",
                         "/bin/sh", "-c", script});
    EXPECT_EQ(e.status, 1) << describe(e);
    EXPECT_FALSE(fs::exists("-seed4")) << "--picture \"\" means no picture, not one per seed named -seedN";
    EXPECT_NE(e.out.find("4 seeds (3-5,9), 2 at a time"), std::string::npos) << describe(e);
    // 3-5,9 stands for the seeds 3, 4, 5 and 9, so four runs, of which the one that made the
    // folder failed.
    EXPECT_NE(e.out.find("4 runs, 1 failed"), std::string::npos) << describe(e);
    EXPECT_NE(e.out.find("simulated seconds per second"), std::string::npos);
    for (const char* row : {"\nmean ", "\nsd ", "\nworst "}) EXPECT_NE(e.out.find(row), std::string::npos) << row;
    EXPECT_NE(e.err.find("'/bin/sh' ended before its first command packet (exit status 7): its standard error's last "
                         "line: failing on purpose"),
              std::string::npos)
        << describe(e);

    // The file holds one JSON object per line. With two runs at a time they need not finish in the
    // order of their seeds, yet the lines have to come out in that order.
    std::istringstream lines(slurp(json));
    std::string line;
    std::vector<uint64_t> seeds;
    int ok = 0;
    while (std::getline(lines, line)) {
        const nlohmann::json run = nlohmann::json::parse(line);
        seeds.push_back(run["seed"].get<uint64_t>());
        if (run["exit"] == 0) {
            ++ok;
            EXPECT_DOUBLE_EQ(run["simulated_s"].get<double>(), 0.5);
        } else {
            // The batch as a whole ends with 1, while the failed run's own line keeps the status
            // it would have had alone: 3, as no command packet came.
            EXPECT_EQ(run["exit"], 3);
            EXPECT_EQ(run["program"]["stderr"], "failing on purpose\n");
        }
    }
    EXPECT_EQ(seeds, (std::vector<uint64_t> {3, 4, 5, 9}));
    EXPECT_EQ(ok, 3);
}

// With --jobs 1 only seed 1 is running when the signal arrives. Its robots must be halted and its
// files kept, and seeds 2 and 3 must be listed as not run without ever being started.
TEST_F(SimCli, AnInterruptedBatchStopsItsRunsAndStartsNoMore)
{
    const std::string json = file("runs.jsonl");
    const Ended e =
        sim({"--seeds", "1-3", "--jobs", "1", "--seconds", "3600", "--json", json, "--trace", file("run.csv")},
            signalOnceRunning(dir, SIGINT, "run-seed1.csv"));
    EXPECT_EQ(e.status, 130) << describe(e);
    EXPECT_NE(e.out.find("  interrupted\n"), std::string::npos) << "seed 1 halted its robots\n" << describe(e);
    EXPECT_EQ(e.out.find("NO stop packet"), std::string::npos) << describe(e);
    EXPECT_NE(e.out.find("\n   2     -  not run\n"), std::string::npos) << describe(e);
    EXPECT_NE(e.out.find("\n   3     -  not run\n"), std::string::npos) << describe(e);
    EXPECT_NE(e.err.find("proxsteer-sim: interrupted (SIGINT)"), std::string::npos) << describe(e);
    // parse accepts a single JSON value and throws if more follows, so this also shows that the
    // seeds that did not run have no line in the file.
    const nlohmann::json run = nlohmann::json::parse(slurp(json));
    EXPECT_EQ(run["seed"], 1);
    EXPECT_EQ(run["interrupted"], "SIGINT");
    EXPECT_EQ(run["stop_packet"], true);
    EXPECT_EQ(listing(), (std::vector<std::string> {"run-seed1.csv", "runs.jsonl"}));
}

// Checks the version line exactly, but the help only for some phrases, for the absence of an
// internal option and for the width of its lines, so that its wording can change around them.
TEST_F(SimCli, VersionAndHelpSayWhatTheyShould)
{
    Ended e = sim({"--version"});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "proxsteer-sim " PROXSTEER_VERSION "\n");
    e = sim({"--help"});
    EXPECT_EQ(e.status, 0);
    // What it says, read across the lines it is wrapped on.
    std::string words;
    // Squeezes each stretch of blanks and line ends into one space and drops those at the start.
    // An option, its padding and its description then read as one phrase, wherever the help wraps
    // them.
    for (char c : e.out)
        if (c != ' ' && c != '\n')
            words += c;
        else if (!words.empty() && words.back() != ' ')
            words += ' ';
    for (const char* part :
         {"--seeds SEEDS Run these seeds", "--json FILE", "--trace FILE", "Exit status: 0 the whole",
          "128 + N interrupted", "-a, --arena NAME|FILE A built-in arena (pillars, corridor, square)",
          "-- PROGRAM [ARGUMENT]... The controller"})
        EXPECT_NE(words.find(part), std::string::npos) << part << " is not in:\n" << e.out;
    EXPECT_EQ(e.out.find("--batch-child"), std::string::npos) << "an internal option is not shown";
    // Goes from one line end to the next; `end - at` is the line's length without its newline. At
    // most 79 leaves the last of 80 columns free.
    for (size_t at = 0, end; (end = e.out.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_LE(end - at, 79u) << "fits 80 columns: " << e.out.substr(at, end - at);
}

// Fills a folder with things that an output could destroy or block on: an arena, a program, a file
// named in the program's arguments, a symbolic link and a FIFO. The cases share them, which works
// because each must leave the names and the contents as they were.
TEST_F(SimCli, NoOutputOverAnInputOrAnotherOutputNorThroughALinkOrASpecialFile)
{
    const std::string arena = file("arena.json"), program = file("program"), victim = file("victim");
    const std::string arenaText = R"({"size": [1, 1], "starts": [[0.2, 0.2]]})";
    std::ofstream(arena) << arenaText;
    std::ofstream(program) << "#!/bin/sh\nexit 0\n";
    std::ofstream(victim) << "keep me\n";
    const std::string rule = file("rule.so"); // a file the program's own arguments name
    std::ofstream(rule) << "keep me\n";
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    ASSERT_EQ(symlink(victim.c_str(), file("link.png").c_str()), 0);
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0644), 0);
    // Taken before the first run as the state each refusal has to preserve.
    const std::vector<std::string> ours = listing();
    struct Case {
        std::vector<std::string> args;
        std::string message; // after "proxsteer-sim: "
    };
    const std::string reads = "an output may not replace a file the run reads",
                      own = "give each output a file of its own";
    // Another spelling of run.out in the same folder. Comparing the two texts would miss that, and
    // as neither file exists yet, comparing the files themselves would not help either.
    const std::string dotted = (dir / "." / "run.out").string();
    // The rows on the program's arguments cover both a name standing alone (--rule FILE) and one
    // after '=' (--record=FILE). In the batch row the clash is reported under the name a run would
    // write: r.png becomes r-seed1.png.
    const Case cases[] = {
        {{"--arena", arena, "--picture", arena},
         "--picture and --arena name the same file ('" + arena + "'): " + reads},
        {{"--json", program, "--", program}, "--json and the program name the same file ('" + program + "'): " + reads},
        {{"--picture", rule, "--", program, "--rule", rule},
         "--picture and an argument of the program name the same file ('" + rule + "'): " + reads},
        {{"--json", rule, "--", program, "--record=" + rule},
         "--json and an argument of the program name the same file ('" + rule + "'): " + reads},
        {{"--json", PROXSTEER_SIM},
         std::string("--json and proxsteer-sim itself name the same file ('") + PROXSTEER_SIM + "'): " + reads},
        {{"--picture", file("run.out"), "--json", dotted},
         "--picture and --json name the same file ('" + file("run.out") + "' and '" + dotted + "'): " + own},
        {{"--picture", "", "--json", file("run.out"), "--trace", file("run.out")},
         "--json and --trace name the same file ('" + file("run.out") + "'): " + own},
        {{"--seeds", "1-2", "--picture", file("r.png"), "--trace", file("r.png")},
         "--picture and --trace name the same file ('" + file("r-seed1.png") + "'): " + own},
        {{"--arena", file("fifo")},
         file("fifo") + ": not a regular file (an arena is read from a file, not a FIFO or a device)"},
        {{"--picture", file("link.png")},
         "cannot write the picture to '" + file("link.png") + "': it is a symbolic link to '" + victim +
             "'; give the file itself"},
        {{"--json", file("fifo")},
         "cannot write the JSON summary to '" + file("fifo") + "': it exists and is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto began = std::chrono::steady_clock::now();
        // Does nothing for ten seconds and then kills the child. A hang on the FIFO thus shows as
        // status 137 where 2 is expected, instead of stopping the whole test program.
        const Ended e = sim(c.args, [&](pid_t pid) { // a FIFO must not hang it
            if (std::chrono::steady_clock::now() - began < std::chrono::seconds(10)) return false;
            kill(pid, SIGKILL);
            return true;
        });
        EXPECT_EQ(e.status, 2) << describe(e);
        EXPECT_EQ(e.err, "proxsteer-sim: " + c.message + "\n") << describe(e);
        EXPECT_EQ(e.out, "") << "nothing ran";
        EXPECT_EQ(listing(), ours) << "a refused run writes nothing";
        EXPECT_EQ(slurp(arena), arenaText);
        EXPECT_EQ(slurp(victim), "keep me\n");
        EXPECT_EQ(slurp(rule), "keep me\n");
    }
}

TEST_F(SimCli, AnOutputNamedUpToTheLongestNameIsWrittenAndAMissingTmpdirIsRefused)
{
    // The temporary name beside the longest name a folder takes fits too.
    const std::string longest = file(std::string(NAME_MAX - 4, 'p') + ".png");
    Ended e = sim({"--seconds", "0.5", "--picture", longest});
    EXPECT_EQ(e.status, 0) << describe(e);
    EXPECT_EQ(slurp(longest).substr(1, 3), "PNG");
    EXPECT_EQ(listing().size(), 1u) << "no temporary file left";

    // Without a folder for the emulated base station's testbed: refused before anything is written.
    const char* before = std::getenv("TMPDIR");
    // Copied, because the text getenv points to may no longer be valid once setenv has changed the
    // variable. The pointer itself is used afterwards only to tell whether TMPDIR was set at all.
    const std::string saved = before ? before : "";
    // sim() hands the current environment to the child, so the change reaches the simulator. The
    // folder named here is never made.
    setenv("TMPDIR", file("missing").c_str(), 1);
    e = sim({"--seconds", "0.5", "--json", file("run.json")});
    if (before)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(e.status, 125) << describe(e);
    EXPECT_EQ(e.err, "proxsteer-sim: TMPDIR (" + file("missing") +
                         "): No such file or directory; the emulated base station makes its folder there: set "
                         "TMPDIR to a folder you may write (or unset it for /tmp)\n");
    // The one file is the picture from the first half of the test.
    EXPECT_EQ(listing().size(), 1u) << "no JSON summary";
}

TEST_F(SimCli, ALinkAnotherUserPlantsInASharedFolderIsNeverFollowed)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant a link as the user nobody";
    const std::string secret = file("secret"), shared = file("shared");
    std::ofstream(secret) << "root's secret\n";
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    // Mode 0711 lets other users pass through the folder to reach `shared` without letting them
    // list it.
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so the full mode is set again here. 1777 is what /tmp
    // usually has: all may write, and the sticky bit keeps users from removing each other's
    // entries.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        // Making a link needs no right to read its target, so the user nobody can point one at a
        // file that only root may open.
        _exit(symlink(secret.c_str(), (shared + "/run.json").c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Status 2 means that the ids could not be changed and 1 that the link could not be made, as
    // may happen in a container. Either way there is nothing to test.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "cannot plant a link as the user nobody here";
    // The simulator runs as root here, so the file's mode of 0600 would not stop it from writing
    // through the link. Only its own refusal protects the contents.
    const Ended e = sim({"--seconds", "0.5", "--picture", "", "--json", shared + "/run.json"});
    EXPECT_EQ(e.status, 2) << describe(e);
    EXPECT_EQ(e.err, "proxsteer-sim: cannot write the JSON summary to '" + shared +
                         "/run.json': it is a symbolic link to '" + secret +
                         "' that another user owns in a shared folder (sticky and writable by all); remove it, or "
                         "write elsewhere\n");
    EXPECT_EQ(slurp(secret), "root's secret\n");
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    // The mask removes the bits for the file's type, so that only the permissions are compared.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

} // namespace

namespace {

// Whether `word` is set in bold in `section`, as the manual page sets each field it describes: a ".B word" line or
// one of the words of a ".BR" or ".RB" line. Prose does not count: "end", "robot" or "status" are in it anyway.
bool isBold(const std::string& section, const std::string& word)
{
    std::istringstream lines(section);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(".B ") && !line.starts_with(".BR ") && !line.starts_with(".RB ")) continue;
        // Starts after the macro, so ".BR exit ," gives the words "exit" and ",". Words are
        // compared whole, and punctuation attached to a name would make it a different word.
        std::istringstream words(line.substr(line.find(' ') + 1));
        for (std::string w; words >> w;)
            if (w == word) return true;
    }
    return false;
}

} // namespace

// Every field of the JSON summary (those of program, steering and per_robot too) and every column of the trace is
// named in proxsteer-sim(1), in bold in its own section.
TEST_F(SimCli, EveryJsonFieldAndTraceColumnIsInTheManualPage)
{
    const std::string json = file("run.json"), trace = file("run.csv");
    const Ended e = sim({"--robots", "2", "--seconds", "0.1", "--picture", "", "--json", json, "--trace", trace});
    ASSERT_EQ(e.status, 0) << describe(e);
    const std::string page = slurp(SIM_MAN_PAGE);
    // Cuts from the heading to the next .SH line. For the last section find gives npos, and the
    // length worked out from it is more than what is left, so substr takes the rest. A missing
    // section comes back empty, which the two assertions below catch.
    auto section = [&](const std::string& name) {
        const size_t start = page.find(".SH " + name + "\n");
        return start == std::string::npos ? std::string() : page.substr(start, page.find("\n.SH ", start + 1) - start);
    };
    const std::string jsonSection = section("JSON SUMMARY"), traceSection = section("TRACE");
    ASSERT_NE(jsonSection, "") << "no JSON SUMMARY in " << SIM_MAN_PAGE;
    ASSERT_NE(traceSection, "") << "no TRACE in " << SIM_MAN_PAGE;

    // Names are collected and compared once at the end, so a single run lists all the fields the
    // page lacks.
    std::vector<std::string> missing;
    const nlohmann::json summary = nlohmann::json::parse(slurp(json));
    ASSERT_FALSE(summary["per_robot"].empty());
    // Looks at one level of keys only, so each nested object is passed in separately. The prefix
    // serves the message alone; the page is searched for the bare key.
    auto check = [&](const nlohmann::json& object, const std::string& prefix) {
        for (const auto& [key, value] : object.items())
            if (!isBold(jsonSection, key)) missing.push_back(prefix + key);
    };
    check(summary, "");
    check(summary["program"], "program.");
    check(summary["steering"], "steering.");
    check(summary["per_robot"][0], "per_robot[].");
    std::istringstream rows(slurp(trace));
    std::string header, column;
    std::getline(rows, header);
    std::istringstream columns(header);
    while (std::getline(columns, column, ','))
        if (!isBold(traceSection, column)) missing.push_back("trace column " + column);
    EXPECT_EQ(missing, std::vector<std::string> {}) << "not in " << SIM_MAN_PAGE;
}

// --summarize merges two tasks' files into the table of one batch over their seeds, exits 1 for a file with a failed
// run, takes no run option, and refuses a file of another sweep with status 2.
TEST_F(SimCli, SummarizeMergesTasksIntoTheTableOfOneBatch)
{
    // Length, number of robots and form of the command stay the same, so files from the same
    // program belong to one sweep. Only the seeds, the output and the program vary.
    auto batch = [&](const std::string& seeds, const std::string& json, const std::string& program) {
        return sim(
            {"--seeds", seeds, "--seconds", "0.3", "--robots", "2", "--json", json, "--", "/bin/sh", "-c", program});
    };
    const std::string proxsteer = "exec '" + std::string(PROXSTEER_BINARY) + "'";
    const Ended whole = batch("1-4", file("whole.jsonl"), proxsteer);
    ASSERT_EQ(whole.status, 0) << describe(whole);
    ASSERT_EQ(batch("3-4", file("b.jsonl"), proxsteer).status, 0);
    // One task's lines from standard output (--json -), its table on standard error.
    const Ended a = batch("1-2", "-", proxsteer);
    ASSERT_EQ(a.status, 0) << describe(a);
    EXPECT_NE(a.err.find("\nseed robot"), std::string::npos) << describe(a);
    std::ofstream(file("a.jsonl")) << a.out;
    auto table = [](const std::string& out) { // from the heading to "N runs, F failed"
        // Starts after the batch's heading, which differs between a real batch ("4 seeds") and a
        // merged one ("from 2 files"). If either mark is missing the result is empty.
        const size_t start = out.find("\nseed robot"), end = out.find(" failed\n", start);
        return start == std::string::npos || end == std::string::npos ? std::string() : out.substr(start, end - start);
    };
    // The file with seeds 3 and 4 is given first, yet the table has to match the one of the whole
    // batch, so the order of the files must not matter.
    const Ended merged = sim({"--summarize", file("b.jsonl"), file("a.jsonl")});
    EXPECT_EQ(merged.status, 0) << describe(merged);
    EXPECT_NE(merged.out.find("arena 'pillars', 2 robots, 4 seeds (1-4) from 2 files, 0.3 s each, radio loss 0\n"),
              std::string::npos)
        << describe(merged);
    // Two empty texts would be equal, so this has to hold for the next comparison to mean
    // anything.
    EXPECT_NE(table(whole.out), "");
    EXPECT_EQ(table(merged.out), table(whole.out));

    // Another sweep: its program ends before its first command packet, which the table says.
    ASSERT_EQ(batch("5", file("failed.jsonl"), "exit 7").status, 1);
    const Ended failed = sim({"--summarize", file("failed.jsonl")});
    EXPECT_EQ(failed.status, 1) << describe(failed);
    EXPECT_NE(failed.out.find("\n   5     -  ended before its first packet (exit status 7)\n"), std::string::npos)
        << describe(failed);
    EXPECT_NE(failed.out.find("1 runs, 1 failed\n"), std::string::npos) << describe(failed);
    // The files differ in the program they ran. The refusal names the second file and its line,
    // because the first file sets what the others must match.
    const Ended other = sim({"--summarize", file("a.jsonl"), file("failed.jsonl")});
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("failed.jsonl' line 1: 'program.argv' is [\"/bin/sh\",\"-c\",\"exit 7\"], but '"),
              std::string::npos)
        << describe(other);

    const Ended mixed = sim({"--summarize", file("a.jsonl"), "--seeds", "1-2"});
    EXPECT_EQ(mixed.status, 2);
    EXPECT_EQ(mixed.err, "proxsteer-sim: --summarize runs nothing and takes only files: leave out --seeds (see "
                         "proxsteer-sim --help)\n");
}

// Eight robots as a lab has them: two base stations of four, each steered by its own program. The program below
// steers station EMU00001's four as one and station EMU00002's each on its own (--each), chosen by the --serial the
// simulator adds: a packet of one program reaching the other station's robots shows in the trace.
TEST_F(SimCli, TwoStationsOfFourAreEachSteeredByTheirOwnProgram)
{
    const std::string picture = file("run.png"), json = file("run.json"), trace = file("run.csv");
    // The final "sh" among the arguments becomes $0, so what the simulator adds starts at $1, with
    // the serial's value as $2. For EMU00002 `set` puts --each in front of the arguments; for the
    // other station the test fails and exec runs with them unchanged.
    const std::string script =
        "[ \"$2\" = EMU00002 ] && set -- --each \"$@\"; exec '" + std::string(PROXSTEER_BINARY) + "' \"$@\"";
    const Ended e = sim({"--stations", "2", "--robots", "4", "--seconds", "10", "--picture", picture, "--json", json,
                         "--trace", trace, "--", "/bin/sh", "-c", script, "sh"});
    ASSERT_EQ(e.status, 0) << describe(e);
    EXPECT_NE(e.out.find("arena 'pillars', 8 robots, seed 1"), std::string::npos) << e.out;
    EXPECT_NE(e.out.find("\nbase stations: EMU00001 with robots 0 to 3, EMU00002 with robots 4 to 7\n"),
              std::string::npos)
        << e.out;
    // Robots are numbered through from 0 to 7, but addresses start again for each station: robot 7
    // is the fourth of station 2 and so has 0x0C83.
    EXPECT_NE(e.out.find("\n    7  0x0C83 "), std::string::npos) << "a row per robot\n" << e.out;
    EXPECT_NE(e.out.find("program: exit status 0; stop packet (wheels at 0): received"), std::string::npos) << e.out;
    EXPECT_TRUE(fs::exists(picture));

    // Per step: station 1's robots got one speed pair, station 2's got their own each, and the two programs
    // steered apart.
    std::istringstream rows(slurp(trace));
    std::string line;
    std::getline(rows, line);
    ASSERT_EQ(line.rfind("time_s,robot,x_m,y_m,heading_deg,command_right,command_left,", 0), 0u) << line;
    // Positions counted from 0 in the header just checked: time, robot, x, y and heading come
    // before them.
    constexpr int robots = 8, right = 5, left = 6; // the columns of the commands
    int steps = 0, stationTwoApart = 0, stationsApart = 0, stationTwoMoving = 0;
    // Rows are gathered in `step` until all eight robots have one, then compared and cleared. The
    // number of rows gathered so far is also the robot expected next, so a missing or misplaced
    // row fails at once.
    for (std::vector<std::vector<std::string>> step; std::getline(rows, line);) {
        std::vector<std::string> fields;
        for (std::istringstream in(line); std::getline(in, line, ',');) fields.push_back(line);
        ASSERT_EQ(fields[1], std::to_string(step.size())) << "robots 0 to 7 in every step";
        step.push_back(fields);
        if (step.size() < robots) continue;
        auto command = [&](int k) { return step[k][right] + " " + step[k][left]; };
        // Exact in every step, since one program steers these four as one. A packet from the other
        // station's program that reached any of them would break it.
        for (int k = 1; k < 4; ++k) ASSERT_EQ(command(k), command(0)) << "step " << steps << ", robot " << k;
        bool apart = false;
        // Robots steered each on its own may still get equal speeds in some steps, so this is
        // counted over the run and not demanded of each step.
        for (int k = 5; k < robots; ++k) apart = apart || command(k) != command(4);
        stationTwoApart += apart;
        stationsApart += command(4) != command(0);
        stationTwoMoving += command(4) != "0 0";
        step.clear();
        ++steps;
    }
    // 10 s in steps of 10 ms make 1000 steps, which is 8000 rows for eight robots.
    EXPECT_EQ(steps, 1000);
    EXPECT_GT(stationTwoApart, 10) << "station 2's program steers each of its robots on its own";
    EXPECT_GT(stationsApart, 10) << "each station's program steers its own";
    // Leaves room for up to 99 steps in which robot 4 is told to stand still, such as before the
    // first command arrives.
    EXPECT_GT(stationTwoMoving, 900);

    const nlohmann::json summary = nlohmann::json::parse(slurp(json));
    EXPECT_EQ(summary["robots"], 8);
    EXPECT_EQ(summary["stations"], 2);
    ASSERT_EQ(summary["per_robot"].size(), 8u);
    for (int k = 0; k < robots; ++k) {
        const nlohmann::json& r = summary["per_robot"][k];
        EXPECT_EQ(r["station"], k < 4 ? "EMU00001" : "EMU00002") << r;
        // k % 4 starts again at the second station, so robots 1 and 5 both have 0x0C81 and only
        // the station tells them apart.
        EXPECT_EQ(r["address"], "0x0C8" + std::to_string(k % 4)) << r;
        EXPECT_GT(r["travelled_m"].get<double>(), 0.5) << r;
    }
    EXPECT_TRUE(summary["stop_packet"]);
}

// A batch of two-station runs: every run's eight robots in the table and in its JSON line; the refusals.
TEST_F(SimCli, ABatchOfTwoStationRunsReportsEightRobotsPerSeed)
{
    const std::string json = file("runs.jsonl");
    const Ended e =
        sim({"--seeds", "1-2", "--stations", "2", "--robots", "4", "--seconds", "1", "--picture", "", "--json", json});
    ASSERT_EQ(e.status, 0) << describe(e);
    EXPECT_NE(e.out.find("arena 'pillars', 8 robots, 2 seeds (1-2)"), std::string::npos) << e.out;
    // Each text is the start of a table row: the seed, then robot 7, the last of the eight.
    for (const char* row : {"\n   1     7 ", "\n   2     7 "})
        EXPECT_NE(e.out.find(row), std::string::npos) << row << "\n" << e.out;
    std::istringstream lines(slurp(json));
    int runs = 0;
    for (std::string line; std::getline(lines, line); ++runs) {
        const nlohmann::json run = nlohmann::json::parse(line);
        EXPECT_EQ(run["exit"], 0) << line;
        EXPECT_EQ(run["stations"], 2) << line;
        EXPECT_EQ(run["per_robot"].size(), 8u) << line;
    }
    EXPECT_EQ(runs, 2);

    // Four starting poses are enough for one station's four robots but not for two stations of
    // four, as --robots counts the robots of each station.
    std::ofstream(file("four.json")) << R"({"name": "four", "size": [1, 1],
        "starts": [[0.2, 0.2], [0.4, 0.2], [0.6, 0.2], [0.8, 0.2]]})";
    const std::pair<std::vector<std::string>, std::string> refusals[] = {
        {{"--stations", "3"},
         "--stations: '3' is not a number of base stations from 1 to 2 (see proxsteer-sim --help)"},
        {{"--stations", "2", "--robots", "4", "--arena", file("four.json")},
         "arena 'four' has 4 starting poses: 8 robots need 8 (one per robot in 'starts')"},
        {{"--stations", "2", "--terminal"},
         "--terminal runs one program: it cannot go with --stations (see proxsteer-sim --help)"},
    };
    for (const auto& [args, line] : refusals) {
        SCOPED_TRACE(args.back());
        const Ended refused = sim(args);
        EXPECT_EQ(refused.status, 2) << describe(refused);
        EXPECT_EQ(refused.err.find("proxsteer-sim: " + line + "\n"), 0u) << describe(refused);
    }
}

// A stop signal reaches both programs through the shell that started them: each sends its stop packet, and the
// run counts as stopped only once all eight robots got theirs.
TEST_F(SimCli, AStopSignalStopsBothStationsPrograms)
{
    const std::pair<int, const char*> signals[] = {{SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [signal, name] : signals) {
        SCOPED_TRACE(name);
        const std::string json = file("run.json"), trace = file("run.csv");
        const Ended e = sim({"--stations", "2", "--robots", "4", "--seconds", "3600", "--picture", "", "--json", json,
                             "--trace", trace},
                            signalOnceRunning(dir, signal));
        // SIGHUP is 1, so its status is 129; SIGINT gives 130 as it does with one station.
        EXPECT_EQ(e.status, 128 + signal) << describe(e);
        EXPECT_NE(e.out.find("program: exit status 0; stop packet (wheels at 0): received"), std::string::npos)
            << describe(e);
        const nlohmann::json summary = nlohmann::json::parse(slurp(json));
        EXPECT_EQ(summary["interrupted"], name);
        EXPECT_EQ(summary["stop_packet"], true);
        EXPECT_EQ(summary["per_robot"].size(), 8u);
    }
}

// One station's program ends at once: the world cannot move on without it, so the others are stopped and the run
// ends with its status, not after the simulator's wait for a program that stopped talking (20 s).
TEST_F(SimCli, OneStationsProgramEndingStopsTheOthers)
{
    // Run with "sh" as $0, so $2 is the serial's value here too. The second station's program ends
    // at once with 7, while the first station's becomes proxsteer with its arguments unchanged.
    const std::string script = "[ \"$2\" = EMU00002 ] && exit 7; exec '" + std::string(PROXSTEER_BINARY) + "' \"$@\"";
    const Ended e = sim(
        {"--stations", "2", "--robots", "2", "--seconds", "60", "--picture", "", "--", "/bin/sh", "-c", script, "sh"});
    // Which one it is depends on timing: 3 if the run counts as never having begun, 1 if it began
    // and fell short. What matters is that the message names status 7 and blames no program for
    // falling silent.
    EXPECT_TRUE(e.status == 1 || e.status == 3) << describe(e);
    EXPECT_EQ(e.out.find("stopped talking"), std::string::npos) << describe(e);
    EXPECT_NE(e.out.find("exit status 7"), std::string::npos) << describe(e);
}

// A program that ends by itself before the time is up: the summary says so and whether its last packet was the stop
// packet (a crashed rule's program sends it, one killed mid-run does not), as do the JSON and --summarize's table.
TEST_F(SimCli, AProgramThatEndsByItselfIsReportedWithTheStopPacketItSentOrNot)
{
    // Two ways to end early, both with a rule loaded from RULE_FIXTURE. The first program still
    // gets its stop packet out and exits with 5; in the second, `timeout` sends SIGKILL after 1 s,
    // which no program can catch, so its last packet left the wheels turning.
    const struct {
        const char* what;
        std::vector<std::string> program;
        std::string programLine, end; // the summary's line after "ended by itself after T s simulated"; its end
        bool stopPacket;
    } cases[] = {
        {"a rule that crashes",
         {"/usr/bin/env", "FIXTURE_CRASH=segv", "FIXTURE_STEPS=50", PROXSTEER_BINARY, "--rule", RULE_FIXTURE},
         " s simulated (exit status 5); stop packet (wheels at 0): received as its last packet\n",
         "exit status 5",
         true},
        {"killed while it drives",
         {"timeout", "-s", "KILL", "1", PROXSTEER_BINARY, "--rule", RULE_FIXTURE},
         " s simulated (ended by signal 9 (Killed)); stop packet (wheels at 0): NOT sent (its last packet left wheels "
         "turning)\n",
         "ended by signal 9 (Killed)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string json = file("run.json");
        std::vector<std::string> args = {"--seconds", "3600", "--picture", "", "--json", json, "--"};
        args.insert(args.end(), c.program.begin(), c.program.end());
        const Ended e = sim(args);
        EXPECT_EQ(e.status, 1) << describe(e);
        const size_t line = e.out.find("program: ended by itself after ");
        ASSERT_NE(line, std::string::npos) << describe(e);
        // Searches on from the line just found, so both parts must come in this order while the
        // simulated time between them, which varies, is left open.
        EXPECT_NE(e.out.find(c.programLine, line), std::string::npos) << describe(e);
        EXPECT_NE(e.err.find("proxsteer-sim: the program ended by itself after "), std::string::npos) << describe(e);
        EXPECT_EQ(e.err.find("stopped talking"), std::string::npos) << describe(e);
        const nlohmann::json summary = nlohmann::json::parse(slurp(json));
        EXPECT_EQ(summary["stop_packet"], c.stopPacket);
        // A single run's JSON is accepted by --summarize like a batch's file. The result is 1
        // because the run in it did not reach its end.
        const Ended table = sim({"--summarize", json});
        EXPECT_EQ(table.status, 1) << describe(table);
        const std::string row =
            "  ended by itself (" + c.end + ")" + (c.stopPacket ? "" : "; NO stop packet") + "\n"; // the result
        EXPECT_NE(table.out.find(row), std::string::npos) << describe(table);
    }
}

// A batch's runs are the runs of the same seeds alone, figure for figure (the batch works the arena's reachable cells
// out once for them all, from every robot's start), each written with the format's version and rounded to what its figures mean: the times
// that add up whole 10 ms steps to 0.01 s, lengths to the micrometre, shares to a millionth.
TEST_F(SimCli, ABatchsRunsAreTheSameSeedsRunAloneRoundedToWhatTheyMean)
{
    // Two rooms, a robot in each: the reachable cells are those of both rooms only when both robots' starts count.
    const std::string rooms = file("rooms.json");
    // The wall at x = 0.5 runs over the full height of 0.5 and parts the two starts at x = 0.25
    // and x = 0.75.
    std::ofstream(rooms) << R"({"name": "rooms", "size": [1, 0.5], "boundary": true, "walls": [[0.5, 0, 0.5, 0.5]],
        "starts": [[0.25, 0.25], [0.75, 0.25, 90]]})";
    const std::vector<std::string> common = {"--arena", rooms, "--robots", "2", "--seconds", "2", "--picture", ""};
    // Works on its own copy, so the batch and the single runs get the same settings, and only the
    // seed and the output file differ.
    auto withCommon = [&](std::vector<std::string> args) {
        args.insert(args.end(), common.begin(), common.end());
        return args;
    };
    const Ended batch = sim(withCommon({"--seeds", "4-5", "--json", file("batch.jsonl")}));
    ASSERT_EQ(batch.status, 0) << describe(batch);
    std::istringstream lines(slurp(file("batch.jsonl")));
    std::vector<nlohmann::json> inBatch;
    for (std::string line; std::getline(lines, line);) inBatch.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(inBatch.size(), 2u);
    // Counts the digits after the point in the number as JSON writes it: 0.11 has two, and a whole
    // number such as 3 has none.
    auto decimals = [](const nlohmann::json& v) {
        const std::string text = v.dump();
        return text.find('.') == std::string::npos ? size_t(0) : text.size() - text.find('.') - 1;
    };
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE("seed " + std::to_string(4 + k));
        const Ended alone = sim(withCommon({"--seed", std::to_string(4 + k), "--json", file("alone.json")}));
        ASSERT_EQ(alone.status, 0) << describe(alone);
        const nlohmann::json one = nlohmann::json::parse(slurp(file("alone.json")));
        EXPECT_EQ(inBatch[k]["seed"], 4 + k);
        EXPECT_EQ(inBatch[k]["per_robot"], one["per_robot"]);
        // wall_s is left out of these comparisons: it is measured time and differs from one run to
        // the next.
        EXPECT_EQ(inBatch[k]["simulated_s"], one["simulated_s"]);
        // The cast gives both pointers the same type, const, which a braced list in a for loop
        // needs.
        for (const nlohmann::json* run : {static_cast<const nlohmann::json*>(&inBatch[k]), &one}) {
            EXPECT_EQ((*run)["format_version"], 2);
            EXPECT_LE(decimals((*run)["simulated_s"]), 2u);
            EXPECT_LE(decimals((*run)["wall_s"]), 6u);
            for (const nlohmann::json& robot : (*run)["per_robot"]) {
                for (const char* time : {"stalled_s", "not_progressing_s", "longest_not_progressing_s"})
                    EXPECT_LE(decimals(robot[time]), 2u) << time << " " << robot[time];
                EXPECT_LE(decimals(robot["travelled_m"]), 6u) << robot["travelled_m"];
                // Three decimals of a millimetre are the same micrometre as the six decimals
                // allowed for travelled_m in metres.
                EXPECT_LE(decimals(robot["least_clearance_mm"]), 3u) << robot["least_clearance_mm"];
                EXPECT_LE(decimals(robot["coverage"]), 6u) << robot["coverage"];
                EXPECT_GT(robot["coverage"].get<double>(), 0);
            }
        }
    }
}

// Each run of a batch on a CPU of its own from the batch's mask, as its program sees its own mask; when runs at a
// time outnumber the CPUs, they share them evenly and the batch says so before it starts.
TEST_F(SimCli, EachRunOfABatchGoesOnACpuOfItsOwn)
{
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    std::vector<int> cpus;
    // Counts the CPUs this process may use, not those of the machine, because the simulator
    // inherits this mask and can spread its runs over no others.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
    // Each program writes the CPUs it may run on, then runs proxsteer; the runs overlap, so that none could reuse
    // a CPU another left.
    const std::string list = file("cpus.txt");
    // >> appends, so the lines of programs that start together all survive. exec then replaces the
    // shell, so proxsteer keeps the CPU mask that was written down.
    const std::string script =
        "grep Cpus_allowed_list /proc/self/status >> '" + list + "'; exec '" + std::string(PROXSTEER_BINARY) + "'";
    auto cpusSeen = [&] {
        std::istringstream lines(slurp(list));
        std::vector<std::string> seen;
        // Keeps what follows the colon, including the tab that the kernel puts there, which is why
        // the numbers expected below begin with "\t".
        for (std::string line; std::getline(lines, line);) seen.push_back(line.substr(line.find(':') + 1));
        // The file is removed because the script only ever adds to it; the second batch must not
        // find the lines of the first.
        fs::remove(list);
        return seen;
    };
    // At most four runs, and as many as there are CPUs on a machine with two or three, so that
    // each run can have one to itself.
    const size_t n = std::min<size_t>(cpus.size(), 4);
    const Ended spread = sim({"--seeds", "1-" + std::to_string(n), "--jobs", std::to_string(n), "--seconds", "1",
                              "--picture", "", "--", "/bin/sh", "-c", script});
    ASSERT_EQ(spread.status, 0) << describe(spread);
    EXPECT_EQ(spread.err.find("share a CPU"), std::string::npos) << describe(spread);
    std::vector<std::string> seen = cpusSeen();
    ASSERT_EQ(seen.size(), n);
    std::sort(seen.begin(), seen.end());
    // After sorting, equal entries stand side by side, so adjacent_find meets any CPU that was
    // given out twice.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "two runs on one CPU: " << spread.out;
    // The kernel writes several CPUs as "0,2" or "0-3", so a comma or a hyphen means that a run
    // was not held to one.
    for (const std::string& s : seen) EXPECT_EQ(s.find_first_of(",-"), std::string::npos) << "one CPU each: " << s;

    // On two CPUs (as taskset gives them), four runs at a time: two on each.
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(cpus[0], &two);
    CPU_SET(cpus[1], &two);
    // Set on the test process and passed on to the simulator, which then sees just these two CPUs.
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    const Ended shared =
        sim({"--seeds", "1-4", "--jobs", "4", "--seconds", "1", "--picture", "", "--", "/bin/sh", "-c", script});
    // Put back before the assertion, which would leave the test at once on a failure and keep the
    // later tests on two CPUs.
    sched_setaffinity(0, sizeof own, &own);
    ASSERT_EQ(shared.status, 0) << describe(shared);
    // 4 runs on 2 CPUs make 2 on each. This has to be all there is on standard error, so the
    // notice appears once and not for each run.
    EXPECT_EQ(shared.err, "proxsteer-sim: 4 runs at a time on 2 CPUs: up to 2 share a CPU (--jobs 2 gives each run a "
                          "CPU of its own)\n");
    seen = cpusSeen();
    const std::string first = "\t" + std::to_string(cpus[0]), second = "\t" + std::to_string(cpus[1]);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), first), 2) << shared.out;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), second), 2) << shared.out;
}
