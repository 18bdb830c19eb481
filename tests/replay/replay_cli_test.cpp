// SPDX-License-Identifier: MIT
// proxsteer-replay as a user runs it: a recording becomes a page beside it, a bad one is refused in one line with
// status 2 and leaves no page, an output that cannot be made is refused before anything is read.
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "page_reader.h"
#include "test_support.h"

// Runs the built program as a child process on files in a temporary folder and checks its exit
// status, its two output streams and the page it leaves. The tests go through ReplayCli::replay,
// which sends the streams to files, waits for the child and hands their text back in an Ended.
// Pages are then read with readPage, so that values are compared as numbers. Googletest makes a
// new fixture, and with it a new folder, for each test; within one test the files stay from run to
// run, and later steps build on them.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Ended {
    std::string out, err;
    // Stays outside the range of exit statuses, so a child ended by a signal matches no expected
    // status.
    int status = -1;
};

class ReplayCli : public testing::Test {
protected:
    std::string file(const std::string& name) const { return folder_.at(name); }

    // Runs proxsteer-replay with `args` in the test's folder.
    Ended replay(std::vector<std::string> args) const
    {
        // posix_spawn does not search PATH, so the program's own path goes in front, as argv[0].
        // This has to come before the loop below: argv holds pointers into these strings, and an
        // insertion would move them.
        args.insert(args.begin(), PROXSTEER_REPLAY);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = file(".out"), err = file(".err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child carries the actions out in the order they were added: both files are opened
        // before the folder changes. The change lets tests pass bare names such as run.csv, and
        // the messages then hold those names and no temporary path.
        posix_spawn_file_actions_addchdir_np(&actions, folder_.str().c_str());
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // The output is read after the child has ended, so the files are complete.
        waitpid(pid, &status, 0);
        Ended e {testsupport::readFile(out), testsupport::readFile(err), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
        fs::remove(out);
        fs::remove(err);
        return e;
    }

    const testsupport::TemporaryFolder folder_ {"proxsteer-replay-test"};
};

std::string describe(const Ended& e)
{
    return "exit " + std::to_string(e.status) + "\n--- stdout:\n" + e.out + "--- stderr:\n" + e.err;
}

// A shorter header than the recording's own, 14 columns; the rows below need 13 commas each.
const char* const header = "time_s,robot,kind,group,prox0_counts,prox1_counts,prox2_counts,prox3_counts,prox4_counts,"
                           "prox5_counts,prox6_counts,prox7_counts,right_speed_units,left_speed_units\n";

TEST_F(ReplayCli, ARecordingBecomesAPageBesideIt)
{
    // The temporary stream closes at the end of the statement, so the rows are on file before the
    // program starts. The last row, at 22 ms, first shows at 30 ms: frames 0 to 3, the 4 in the
    // message below.
    std::ofstream(file("run.csv")) << header << "0.004,0,command,,,,,,,,,,30,28\n"
                                   << "0.011,0,group,3,300,1,2,3,,5,6,7,,\n"
                                   << "0.022,0,stop,,,,,,,,,,0,0\n";
    const Ended e = replay({"run.csv"});
    ASSERT_EQ(e.status, 0) << describe(e);
    EXPECT_EQ(e.out, "page: run.html (4 frames of 10 ms, 1 robot)\n");
    EXPECT_EQ(e.err, "");
    const testsupport::ReadPage page = testsupport::readPage(testsupport::readFile(file("run.html")));
    ASSERT_TRUE(page.meta.is_object());
    EXPECT_EQ(page.meta["kind"], "recording");
    EXPECT_EQ(page.meta["title"], "proxsteer's recording run.csv");
    EXPECT_NE(page.meta["notes"][0].get<std::string>().find("No positions"), std::string::npos);
    // The group row at 11 ms misses frame 1 at 10 ms and shows in frame 2.
    EXPECT_EQ(page.at("proximity", 0, 2, 0), 300);
    EXPECT_EQ(page.at("proximity", 0, 2, 7), 7);
    EXPECT_EQ(page.at("commandRight", 0, 1), 30);
    EXPECT_EQ(page.at("commandLeft", 0, 2), 28);
    EXPECT_EQ(page.at("commandLeft", 0, 3), 0);

    // -o names the page; a name without .csv gets .html added.
    fs::copy_file(file("run.csv"), file("recording"));
    EXPECT_EQ(replay({"recording"}).status, 0);
    EXPECT_TRUE(fs::exists(file("recording.html")));
    EXPECT_EQ(replay({"run.csv", "-o", "page.html"}).status, 0);
    EXPECT_TRUE(fs::exists(file("page.html")));
}

// A bad recording: one line naming the file, the line and what is wrong; status 2; an existing page stays as it was.
TEST_F(ReplayCli, ABadRecordingIsRefusedInOneLineAndLeavesThePageAlone)
{
    std::ofstream(file("run.csv")) << header << "0.004,0,command,,,,,,,,,,30,28\n"
                                   << "0.011,9,group,3,300,1,2,3,,5,6,7,,\n";
    // Put where the page would go by default, so a run that wrote or emptied it before refusing
    // would show.
    std::ofstream(file("run.html")) << "the previous page";
    const Ended e = replay({"run.csv"});
    EXPECT_EQ(e.status, 2) << describe(e);
    EXPECT_EQ(e.err, "proxsteer-replay: run.csv:3: robot: '9' is not a whole number from 0 to 3\n");
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(testsupport::readFile(file("run.html")), "the previous page");

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    fs::create_directory(file("folder"));
    // run.csv is still the bad recording here, yet the case with no/such/page.html names the
    // output: that is checked before the rows are read. An empty message leaves the wording open;
    // status and prefix are checked all the same.
    const std::vector<Case> cases = {
        {{"missing.csv"}, "proxsteer-replay: cannot read missing.csv: No such file or directory\n"},
        {{"folder"}, "proxsteer-replay: folder is a folder, not a recording\n"},
        {{"run.csv", "-o", "no/such/page.html"},
         "proxsteer-replay: cannot write the page to 'no/such/page.html': No such file or directory\n"},
        {{"run.csv", "-o", "run.csv"}, ""}, // refused as the recording itself: the message is the station's
        {{"run.csv", "-o", "--x"}, ""},
        {{},
         "proxsteer-replay: no RECORDING given: name the file of proxsteer --record (see proxsteer-replay --help)\n"},
        {{"-o", "page.html"},
         "proxsteer-replay: no RECORDING given: name the file of proxsteer --record (see proxsteer-replay --help)\n"},
    };
    for (const Case& c : cases) {
        const Ended refused = replay(c.args);
        EXPECT_EQ(refused.status, 2) << describe(refused);
        if (!c.message.empty()) {
            EXPECT_EQ(refused.err, c.message);
        }
        // rfind from position 0 can match at the start alone, so this asks whether the text begins
        // with the program's name.
        EXPECT_NE(refused.err.rfind("proxsteer-replay: ", 0), std::string::npos) << refused.err;
    }
    // Guards the case with -o run.csv above: opening the recording for output would have emptied
    // it.
    EXPECT_EQ(testsupport::readFile(file("run.csv")).substr(0, 6), "time_s") << "the recording is never written";
}

TEST_F(ReplayCli, HelpAndVersion)
{
    const Ended help = replay({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--output"), std::string::npos);
    EXPECT_NE(help.out.find("Usage: proxsteer-replay [OPTION]... RECORDING"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("the page was written"), std::string::npos) << help.out;
    const Ended version = replay({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "proxsteer-replay " PROXSTEER_VERSION "\n");
}

} // namespace
