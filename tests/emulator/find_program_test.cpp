// SPDX-License-Identifier: MIT
// The tools' PATH search: what execvp would run, whichever tool starts the program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "find_program.h"
#include "test_support.h"

namespace {

using station::findProgram;

// Builds a small tree of folders in a temporary folder, each holding a different kind of "prog",
// and joins them into PATH strings to see which one findProgram picks. A result carries either a
// path and an empty reason, or an empty path and the reason nothing can be run. The fixture is
// made afresh for each test, so a test can rely on the whole tree.
class FindProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // "empty" gets no prog at all; it stands for a PATH entry to be searched past.
        for (const char* folder : {"empty", "folder", "plain", "tool", "here"})
            std::filesystem::create_directory(dir_.at(folder));
        std::filesystem::create_directory(dir_.at("folder/prog")); // a folder named like the program
        write("plain/prog", 0644);                                 // not executable
        write("tool/prog", 0755);
        write("here/prog", 0755);
    }
    void write(const std::string& name, mode_t mode) const
    {
        // The temporary stream closes at the end of this statement, so the file exists, written,
        // before chmod sets its mode. chmod is used because the umask does not affect it.
        std::ofstream(dir_.at(name)) << "#!/bin/sh\n";
        ASSERT_EQ(chmod(dir_.at(name).c_str(), mode), 0);
    }
    std::string at(const std::string& name) const { return dir_.at(name); }
    testsupport::TemporaryFolder dir_ {"find_program"};
};

TEST_F(FindProgram, TakesTheFirstRegularExecutableFileOnThePath)
{
    // The name is joined to its entry with a '/' and nothing is tidied, so "tool/" gives
    // "tool//prog".
    const struct {
        const char* why;
        std::string path, found;
    } cases[] = {
        {"found later on PATH", at("empty") + ":" + at("tool"), at("tool/prog")},
        {"a folder named like the program is passed over", at("folder") + ":" + at("tool"), at("tool/prog")},
        {"a file that is not executable is passed over", at("plain") + ":" + at("tool"), at("tool/prog")},
        {"the first of two", at("here") + ":" + at("tool"), at("here/prog")},
        {"an entry ending in '/'", at("tool") + "/", at("tool") + "//prog"},
    };
    for (const auto& c : cases) {
        const station::FoundProgram found = findProgram("prog", c.path.c_str());
        EXPECT_EQ(found.path, c.found) << c.why;
        EXPECT_EQ(found.why, "") << c.why;
    }
}

TEST_F(FindProgram, AnEmptyEntryIsTheCurrentFolder)
{
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(at("here"));
    const std::string missing = at("missing");
    for (const std::string& path : {std::string(), ":" + missing, missing + ":", missing + "::" + at("tool")})
        EXPECT_EQ(findProgram("prog", path.c_str()).path, "./prog") << "PATH=" << path;
    std::filesystem::current_path(at("plain")); // here it is not executable: the next entry is taken
    EXPECT_EQ(findProgram("prog", std::string(":").append(at("tool")).c_str()).path, at("tool/prog"));
    std::filesystem::current_path(previous);
}

TEST_F(FindProgram, SaysWhyNothingCanBeRun)
{
    // Each entry fails in its own way, yet a search reports just "not found in PATH"; the
    // particular reason is given for a name with '/'.
    const std::string path = at("empty") + ":" + at("folder") + ":" + at("plain");
    const station::FoundProgram none = findProgram("prog", path.c_str());
    EXPECT_EQ(none.path, "");
    EXPECT_EQ(none.why, "not found in PATH");
    // A name with '/' is that file alone, whatever PATH holds.
    const struct {
        std::string name, why;
    } named[] = {
        {at("folder/prog"), "not a regular file"},
        {at("plain/prog"), "Permission denied"},
        {at("empty/prog"), "No such file or directory"},
    };
    for (const auto& n : named) {
        // PATH holds a prog that would run, so an empty result shows that the search did not fall
        // back to it.
        const station::FoundProgram found = findProgram(n.name, at("tool").c_str());
        EXPECT_EQ(found.path, "") << n.name;
        EXPECT_EQ(found.why, n.why) << n.name;
    }
    EXPECT_EQ(findProgram(at("tool/prog"), "").path, at("tool/prog"));
}

// A null PATH means unset and gets default folders, unlike an empty string, which means the
// current folder. Either location of sh passes, since systems differ.
TEST(FindProgramUnsetPath, LooksInUsrBinAndBin)
{
    const std::string sh = findProgram("sh", nullptr).path;
    EXPECT_TRUE(sh == "/usr/bin/sh" || sh == "/bin/sh") << sh;
}

} // namespace
