// SPDX-License-Identifier: MIT
// The tools' output writer on its own: temporary names for any name a folder takes, what it writes in place, and
// the names that count as one file.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "output_file.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using station::OutputError;
using station::OutputFile;

using testsupport::readFile;

struct Folder : testsupport::TemporaryFolder {
    Folder() : TemporaryFolder("proxsteer-output") {}
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(path()), {})); }
};

TEST(OutputFile, TheTemporaryNameFitsForEveryNameAndNeverSplitsACharacter)
{
    for (size_t length = 1; length <= NAME_MAX; ++length) {
        const std::string pattern = OutputFile::temporaryPattern(std::string(length, 'n'));
        ASSERT_LE(pattern.size(), static_cast<size_t>(NAME_MAX)) << length;
        ASSERT_EQ(pattern.substr(pattern.size() - 7), ".XXXXXX");
    }
    EXPECT_EQ(OutputFile::temporaryPattern("packets.log"), ".packets.log.XXXXXX") << "a short name is kept whole";
    // 127 two-byte characters (254 bytes): the cut falls between characters, never inside one.
    std::string wide;
    for (int n = 0; n < 127; ++n) wide += "\xc3\xa9";
    const std::string pattern = OutputFile::temporaryPattern(wide);
    const std::string kept = pattern.substr(1, pattern.size() - 8);
    EXPECT_EQ(kept.size() % 2, 0u) << "a character was split";
    EXPECT_EQ(wide.rfind(kept, 0), 0u);
}

TEST(OutputFile, AFileIsCompleteOrAbsentAndADeviceIsWrittenInPlace)
{
    Folder folder;
    const std::string longest = folder.at(std::string(NAME_MAX, 'x'));
    {
        OutputFile file(longest, "the test file");
        EXPECT_FALSE(fs::exists(longest)) << "nothing at the name before the commit";
        EXPECT_TRUE(file.write(std::string(100'000, 'a'))); // past the buffer: flushed as it goes
        file.commit();
    }
    EXPECT_EQ(readFile(longest), std::string(100'000, 'a'));
    {
        OutputFile file(longest, "the test file");
        file.write("half");
    } // abandoned: the old file stays
    EXPECT_EQ(readFile(longest).size(), 100'000u);
    EXPECT_EQ(folder.entries(), 1u) << "no temporary file left";

    OutputFile full("/dev/full", "the full device", OutputFile::Special::WriteInPlace);
    EXPECT_TRUE(full.inPlace());
    full.write(std::string(20'000, 'a')); // the buffer's size and more: written, and failing
    EXPECT_EQ(full.error(), ENOSPC);
    // A write that failed is a Write error; an output refused before anything was written is an Output error.
    EXPECT_TRUE(testsupport::throwsError<OutputError>([&] { full.commit(); }, OutputError::Kind::Write,
                                                      "cannot write the full device: No space left on device"));
    EXPECT_TRUE(testsupport::throwsError<OutputError>(
        [] { OutputFile("/dev/null", "a device where a file is meant"); }, OutputError::Kind::Output,
        "cannot write a device where a file is meant: it exists and is not a regular file"));
}

TEST(OutputFile, AReplacedFileKeepsItsModeOnlyWhenItIsTheUsersOwn)
{
    Folder folder;
    const mode_t mask = umask(022);
    auto modeOf = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
    };
    auto replace = [](const std::string& path) {
        OutputFile file(path, "the test file");
        file.write("new");
        file.commit();
    };
    const std::string own = folder.at("own");
    std::ofstream(own) << "old";
    ASSERT_EQ(chmod(own.c_str(), 0600), 0);
    replace(own);
    EXPECT_EQ(modeOf(own), 0600u) << "a private file of ours stays private";
    if (geteuid() == 0) { // another user's file: only root can make one here
        const std::string planted = folder.at("planted");
        std::ofstream(planted) << "old";
        ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
        replace(planted);
        struct stat st {};
        ASSERT_EQ(stat(planted.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "the new file is ours";
        EXPECT_EQ(st.st_mode & 07777, 0644u) << "the mode a new file gets, not the planted file's 0666";
        EXPECT_EQ(readFile(planted), "new");
    }
    umask(mask);
}

TEST(OutputFile, TheSameFileIsFoundByInodeOrByItsNormalName)
{
    Folder folder;
    std::ofstream(folder.at("input")) << "in";
    ASSERT_EQ(link(folder.at("input").c_str(), folder.at("hard").c_str()), 0);
    fs::create_directory(folder.path() / "sub");
    struct Case {
        std::string name;
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"one existing file under two names (a hard link)", folder.at("input"), folder.at("hard"), true},
        {"a new name spelt two ways", folder.at("sub/../new"), folder.at("./new"), true},
        {"two new names", folder.at("new"), folder.at("other"), false},
        {"an existing file and a new name", folder.at("input"), folder.at("new"), false},
        {"one device twice (nothing is replaced)", "/dev/null", "/dev/null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<station::RunFile> files = {{"--in", c.a, false}, {"--out", c.b, true}};
        if (c.same)
            EXPECT_TRUE(testsupport::throwsError<OutputError>(
                [&] { station::refuseSharedFiles(files); }, OutputError::Kind::Output,
                "--out and --in name the same file ('" + c.b + "' and '" + c.a +
                    "'): an output may not replace a file the run reads"));
        else
            EXPECT_NO_THROW(station::refuseSharedFiles(files));
    }
    // Two inputs on one file are no fault.
    EXPECT_NO_THROW(
        station::refuseSharedFiles({{"--a", folder.at("input"), false}, {"--b", folder.at("hard"), false}}));
}

} // namespace
