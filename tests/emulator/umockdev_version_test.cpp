// SPDX-License-Identifier: MIT
// Which umockdev the station speaks, and what it says at start-up of one it does not.
#include "umockdev_version.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using station::InstalledUmockdev;

// The bounds come from the station's own functions and are half-open: the oldest version is taken,
// the one beyond is refused, and a further component such as ".99" does not lift a version out of
// its range.
TEST(UmockdevVersion, OnlyTheVersionsWhoseProtocolTheStationSpeaksAreTaken)
{
    const std::string oldest = station::umockdevOldest(), beyond = station::umockdevBeyond();
    EXPECT_TRUE(station::umockdevSpoken(station::umockdevBuilt())) << "the build's own";
    EXPECT_TRUE(station::umockdevSpoken(oldest)) << "from the oldest on";
    EXPECT_TRUE(station::umockdevSpoken(oldest + ".0"));
    EXPECT_TRUE(station::umockdevSpoken(oldest + ".99"));
    EXPECT_FALSE(station::umockdevSpoken(beyond)) << "below the other";
    EXPECT_FALSE(station::umockdevSpoken(beyond + ".1"));
    // The first two are well formed and must stay outside the range if the bounds ever move. The
    // others are malformed, and a good beginning is not enough: "0.17.16 (git)" is refused for
    // what follows its number.
    for (const char* odd : {"0.16.3", "1.0", "", "0.17.", ".17", "0.17-rc1", "v0.17.16", "0.17.16 (git)"})
        EXPECT_FALSE(station::umockdevSpoken(odd)) << odd;
}

TEST(UmockdevVersion, AStartWithAnotherUmockdevSaysInOneLineWhichIsThere)
{
    // Taken from the oldest bound, so the expected texts follow it when it moves; the literal
    // 0.19.1 below does not, and has to remain a version that is refused.
    const std::string spoken = "umockdev " + std::string(station::umockdevOldest()) + ".x";
    const struct {
        // Filled in the order preload path, loader's error, version. Control bytes in a version
        // are expected as visible escapes, so byte 0x1b appears as the four characters \x1b.
        InstalledUmockdev installed;
        // Empty when the start may go ahead.
        std::string refusal;
    } cases[] = {
        {{"/usr/lib/x86_64-linux-gnu/libumockdev-preload.so.0.0.0", "", station::umockdevBuilt()}, ""},
        {{"/opt/lib/libumockdev-preload.so.0.0.0", "", ""}, ""}, // no umockdev-run beside it: taken as it is
        {{"/opt/lib/libumockdev-preload.so.0.0.0", "", "0.19.1"},
         "umockdev 0.19.1 is installed (/opt/lib/libumockdev-preload.so.0.0.0), but the emulated base station speaks "
         "the preload protocol of " +
             spoken + " only (built with " + station::umockdevBuilt() + "): install " + spoken +
             ", or build proxsteer against the umockdev installed once it supports it"},
        {{"", "libumockdev-preload.so.0: cannot open shared object file: No such file or directory", ""},
         "umockdev's preload library libumockdev-preload.so.0 cannot be loaded (libumockdev-preload.so.0: cannot "
         "open shared object file: No such file or directory): install " +
             spoken + " (Debian: umockdev)"},
        {{"/x", "", "0.19\x1b]0;t\x07"},
         "umockdev 0.19\\x1b]0;t\\x07 is installed (/x), but the emulated base station speaks the preload protocol "
         "of " +
             spoken + " only (built with " + station::umockdevBuilt() + "): install " + spoken +
             ", or build proxsteer against the umockdev installed once it supports it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed.version);
        const std::string refusal = station::umockdevRefusal(c.installed);
        EXPECT_EQ(refusal, c.refusal);
        // Checked apart from the whole text, so that an expected string edited to hold a newline
        // still fails.
        EXPECT_EQ(refusal.find('\n'), std::string::npos) << "one line";
    }
}

// On this machine: the preload the program gets, and the version of the umockdev-run installed with it.
TEST(UmockdevVersion, TheInstalledOneIsFoundAndSpoken)
{
    const InstalledUmockdev found = station::findInstalledUmockdev();
    ASSERT_FALSE(found.preload.empty()) << found.why;
    EXPECT_NE(found.preload.find("libumockdev-preload.so"), std::string::npos) << found.preload;
    // Without a version there is nothing to judge, so the test ends here as skipped, after the
    // path has been checked.
    if (found.version.empty()) GTEST_SKIP() << "no umockdev-run beside " << found.preload;
    EXPECT_TRUE(station::umockdevSpoken(found.version)) << found.version;
    EXPECT_EQ(station::umockdevRefusal(found), "");
}

} // namespace
