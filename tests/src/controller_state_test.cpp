// SPDX-License-Identifier: MIT
// The state reset between tests: what one test's run leaves running or open does not reach the next test's run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "command.h"
#include "controller_state.h"
#include "observe.h"
#include "options.h"
#include "record.h"
#include "test_support.h"

namespace {

// An exchange whose command packet went out and whose reply did not come: four command rows in --record.
ExchangeRecord sentPacket()
{
    ExchangeRecord record {};
    record.kind = ExchangeRecord::Kind::exchange;
    record.sentAt = observedNow();
    record.sent = true;
    record.packet[commandHeaderOffset] = commandHeader;
    return record;
}

// A run with --record `path`: the file checked, the writer started, the recording begun, one exchange handed over.
void startRecordedRun(const std::string& path)
{
    settings.recordPath = path.c_str();
    ASSERT_EQ(openRecord(), 0) << path;
    ASSERT_EQ(startObservers(), 0);
    ASSERT_EQ(startOutputs(), 0);
    observe(sentPacket());
}

long rows(const std::string& text)
{
    return std::count(text.begin(), text.end(), '\n');
}

} // namespace

TEST(ControllerState, AWriterAndARecordingLeftRunningEndWithTheResetAndDoNotReachTheNextRun)
{
    testsupport::TemporaryFolder folder("proxsteer-state");
    const std::string first = folder.at("first.csv"), second = folder.at("second.csv");
    resetControllerState();
    // A test that ends its run without ending the writer or closing the file.
    startRecordedRun(first);
    resetControllerState();
    // The writer wrote out what was queued and closed the file: the header and the packet's four rows are there.
    const std::string firstRows = testsupport::readFile(first);
    EXPECT_EQ(rows(firstRows), 1 + robotCount) << firstRows;
    EXPECT_FALSE(recording);
    EXPECT_EQ(settings.recordPath, nullptr);

    // The next test's run, ended properly: its file holds its own rows, and the first file is left as it was.
    startRecordedRun(second);
    EXPECT_TRUE(endObservers());
    const std::string secondRows = testsupport::readFile(second);
    EXPECT_EQ(rows(secondRows), 1 + robotCount) << secondRows;
    EXPECT_EQ(testsupport::readFile(first), firstRows);
    resetControllerState();
}

TEST(ControllerState, ARecordFileCheckedButNeverStartedIsRemovedByTheReset)
{
    testsupport::TemporaryFolder folder("proxsteer-state");
    const std::string path = folder.at("never.csv");
    resetControllerState();
    settings.recordPath = path.c_str();
    ASSERT_EQ(openRecord(), 0);
    resetControllerState();
    // As at the end of a run that never got to the base station: the file openRecord made is gone, and the next
    // run's startRecord has no file of this test's to truncate.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(startRecord(), 0);
    EXPECT_FALSE(recording);
}
