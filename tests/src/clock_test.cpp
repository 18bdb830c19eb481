// SPDX-License-Identifier: MIT
// The program's clocks: the machine's, the program clock without a hook, set by an in-process simulator, and taken
// from a clock file, with every clock file the program refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clock.h"
#include "controller_state.h"

namespace {

namespace fs = std::filesystem;

// A folder of its own for the test's files, removed with them.
class ClockFile : public testing::Test {
protected:
    void SetUp() override
    {
        // Clearing PROXSTEER_CLOCK here keeps a value inherited from the shell from reaching a
        // test that has not set its own.
        resetControllerState();
        unsetenv(clockVariable);
        // mkdtemp writes the chosen name over the six X's, so it needs a writable string, which
        // then holds the real folder's path.
        std::string pattern = (fs::temp_directory_path() / "proxsteer-clock.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override
    {
        unsetenv(clockVariable);
        resetClock();
        fs::remove_all(folder_);
    }

    // A clock file at `name` with `bytes` and `mode`; its path.
    std::string make(const std::string& name, const std::string& bytes, mode_t mode = 0600) const
    {
        const std::string path = (folder_ / name).string();
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before its mode changes and before a caller opens it.
        std::ofstream(path, std::ios::binary) << bytes;
        // An explicit chmod gives the exact mode whatever the umask, which the 0620 and 0602 cases
        // rely on.
        chmod(path.c_str(), mode);
        return path;
    }
    // The magic's first clockCountOffset bytes, then the count's eight bytes in the machine's own
    // byte order: 8 + 8 = 16 bytes, the one length openClock takes.
    static std::string withCount(int64_t ns)
    {
        std::string bytes(clockFileMagic, clockCountOffset);
        bytes.append(reinterpret_cast<const char*>(&ns), sizeof ns);
        return bytes;
    }
    // openClock with PROXSTEER_CLOCK=`path`: its result, and what it said on stderr in `said`.
    static int32_t open(const std::string& path, std::string& said)
    {
        setenv(clockVariable, path.c_str(), 1);
        testing::internal::CaptureStderr();
        const int32_t result = openClock();
        said = testing::internal::GetCapturedStderr();
        return result;
    }

    fs::path folder_;
};

TEST_F(ClockFile, WithoutAHookTheProgramClockIsTheMachinesSinceTheStartAndSetTimesReadBackNeverGoingBack)
{
    std::string said;
    EXPECT_EQ(open("", said), 0) << "an empty PROXSTEER_CLOCK is no hook";
    EXPECT_EQ(said, "");
    // The program clock's interval lies within the machine's around it: the same clock.
    const int64_t machineBefore = machineNs(), before = programNs();
    usleep(20'000);
    // The program clock is read last at the start and first at the end, so its interval nests
    // inside the machine's; swapping either pair could break the upper bound below.
    const int64_t elapsed = programNs() - before, machineElapsed = machineNs() - machineBefore;
    EXPECT_GE(elapsed, 20'000'000);
    EXPECT_LE(elapsed, machineElapsed) << "ns";
    EXPECT_GE(before, 0) << "counted from the program's start";

    setProgramClock(12'345'678'901);
    EXPECT_EQ(programNs(), 12'345'678'901);
    // 12,345,678,901 ns is 12,345.678901 ms, and the fraction is dropped.
    EXPECT_EQ(programMs(), 12'345) << "rounded down";
    setProgramClock(5'000'000'000);
    EXPECT_EQ(programNs(), 12'345'678'901) << "the program clock never goes back";
    setProgramClock(12'350'000'000);
    EXPECT_EQ(programMs(), 12'350);
    EXPECT_GE(machineNs() - machineBefore, 20'000'000) << "the machine's clock goes on meanwhile";
}

TEST_F(ClockFile, AClockFileIsReadAsTheSimulatorWritesIt)
{
    const std::string path = make("clock", withCount(0));
    std::string said;
    ASSERT_EQ(open(path, said), 0) << said;
    EXPECT_EQ(said, "");
    EXPECT_EQ(programNs(), 0);
    // The simulator writes the count in place, as it steps.
    const int fd = ::open(path.c_str(), O_WRONLY);
    // The leading :: is needed above, since a plain open would name the fixture's helper.
    ASSERT_GE(fd, 0);
    // Only the eight bytes after the magic are rewritten, and openClock isn't called again: each
    // programNs must see the new count through the mapping it already has.
    for (const int64_t ns : {10'000'000LL, 20'000'000LL, 1'230'000'000LL}) {
        ASSERT_EQ(pwrite(fd, &ns, sizeof ns, clockCountOffset), static_cast<ssize_t>(sizeof ns));
        EXPECT_EQ(programNs(), ns);
    }
    EXPECT_EQ(programMs(), 1230);
    // 1 ms is below the 1.23 s already read, so the earlier reading must stand.
    const int64_t back = 1'000'000;
    ASSERT_EQ(pwrite(fd, &back, sizeof back, clockCountOffset), static_cast<ssize_t>(sizeof back));
    EXPECT_EQ(programNs(), 1'230'000'000) << "never back";
    close(fd);
    fs::remove(path);
    EXPECT_EQ(programNs(), 1'230'000'000) << "the mapping outlives the file's name";
}

TEST_F(ClockFile, AFileThatIsNotASoundClockIsRefusedInOneLineNamingItAndTheMachinesClockStays)
{
    const std::string good = withCount(0);
    // Another magic with the count kept is still 16 bytes long, so the length check passes and the
    // magic alone is at fault.
    const std::string magicLess = "PXCLOCK2" + good.substr(clockCountOffset);
    // Nobody writes to this FIFO, so an open for reading that waited for a writer would hang the
    // test instead of failing it.
    const std::string fifo = (folder_ / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The link's target is a good clock file, so only the link itself can be the reason for
    // refusal.
    const std::string target = make("target", good);
    fs::create_symlink(target, folder_ / "link");
    struct Case {
        std::string path, reason;
    };
    const Case cases[] = {
        {(folder_ / "missing").string(), "No such file or directory"},
        {(folder_ / "link").string(), "it is a symbolic link (name the file itself)"},
        {folder_.string(), "it is not a regular file"},
        {fifo, "it is not a regular file"},
        {make("short", good.substr(0, 15)), "it holds 15 bytes, not 16"},
        {make("long", good + "x"), "it holds 17 bytes, not 16"},
        {make("empty", ""), "it holds 0 bytes, not 16"},
        {make("magic", magicLess), "it is not a clock file (it does not begin with PXCLOCK1)"},
        {make("group", good, 0620), "users other than its owner may write to it (mode 0620)"},
        {make("others", good, 0602), "users other than its owner may write to it (mode 0602)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string said;
        EXPECT_EQ(open(c.path, said), -1);
        // Comparing the whole of stderr also proves that nothing else was printed.
        EXPECT_EQ(said, "proxsteer: cannot take the program's clock from PROXSTEER_CLOCK='" + c.path +
                            "': " + c.reason + "; unset PROXSTEER_CLOCK to run on the machine's clock\n");
        const int64_t before = programNs();
        usleep(2'000);
        EXPECT_GT(programNs(), before) << "still the machine's clock";
    }
}

TEST_F(ClockFile, AFileOfAnotherUserIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    const std::string path = make("theirs", withCount(0));
    // Root can still open the file despite mode 0600, so the refusal has to come from the owner
    // check.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    std::string said;
    EXPECT_EQ(open(path, said), -1);
    EXPECT_NE(said.find("': it belongs to user 65534, not to the user running the program (0); unset"),
              std::string::npos)
        << said;
}

TEST_F(ClockFile, APathIsQuotedAsRefusalsQuoteInputAndCut)
{
    std::string said;
    // Nothing exists at this path, so the refusal shows just the quoting: the quote and backslash
    // gain a backslash, and the escape byte becomes \x1b. The temporary folder's path must be
    // short enough to escape the cut tested below.
    EXPECT_EQ(open(folder_.string() + "/a'b\\c\x1b[31m", said), -1);
    EXPECT_NE(said.find("/a\\'b\\\\c\\x1b[31m': No such file"), std::string::npos) << said;
    const std::string longName = std::string(100, 'x');
    EXPECT_EQ(open(longName, said), -1);
    // Of the 100 characters 60 are kept, and the dots stand outside the closing quote, so they
    // can't be taken for part of the name.
    EXPECT_NE(said.find("='" + std::string(60, 'x') + "'...: No such file"), std::string::npos) << said;
}

} // namespace
