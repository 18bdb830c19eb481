// SPDX-License-Identifier: MIT
// The program clock through the real proxsteer: a clock file it cannot take is refused before any device is touched;
// under proxsteer-sim a rule's group ages and --record's times are the simulated time, step by step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "e2e.h"
#include "test_support.h"

namespace e2e {
namespace {

TEST(ProgramClock, AClockFileItCannotTakeIsRefusedInOneLineBeforeAnyDeviceIsTouched)
{
    const testsupport::TemporaryFolder folder("proxsteer-clock");
    const std::string missing = folder.at("no-clock");
    Launch how;
    how.options.environment = {"PROXSTEER_CLOCK=" + missing};
    const station::RunResult result = run(how, scripted({}));
    EXPECT_PRED_FORMAT2(ExitedWith, result, 2);
    EXPECT_EQ(result.out, "proxsteer: cannot take the program's clock from PROXSTEER_CLOCK='" + missing +
                              "': No such file or directory; unset PROXSTEER_CLOCK to run on the machine's clock\n");
    EXPECT_EQ(result.claims, 0);
    EXPECT_EQ(result.packetCount, 0u);
}

// The rows of a CSV file, each split at its commas; the header first.
std::vector<std::vector<std::string>> csv(const std::string& path)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(testsupport::readFile(path));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

std::string quoted(const std::string& text)
{
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

TEST(ProgramClock, UnderTheSimulatorARulesGroupAgesAndTheRecordingsTimesAreSimulatedTime)
{
    const testsupport::TemporaryFolder folder("proxsteer-clock");
    const std::string trace = folder.at("trace.csv"), record = folder.at("record.csv"), log = folder.at("sim.log");
    // The fixture drives at the age in ms of its oldest group. Four group types, one per exchange of 10 ms, and a
    // step every second exchange: at each step the oldest group is 30 ms old in simulated time (on the machine's
    // clock a fraction of a millisecond).
    const std::string command = "FIXTURE_AGES=1 " + quoted(PROXSTEER_SIM) + " --seconds 2 --picture '' --trace " +
                                quoted(trace) + " -- " + quoted(PROXSTEER_BINARY) + " --rule " +
                                quoted(RULE_FIXTURES "/rule_fixture.so") + " --record " + quoted(record) + " >" +
                                quoted(log) + " 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testsupport::readFile(log);

    const auto steps = csv(trace);
    ASSERT_GT(steps.size(), 200u);
    ASSERT_EQ(steps[0][0], "time_s");
    ASSERT_EQ(steps[0][5], "command_right");
    int checked = 0;
    for (size_t n = 1; n < steps.size(); ++n) {
        if (std::stod(steps[n][0]) < 0.1) continue; // the first groups are still arriving
        ASSERT_EQ(steps[n][5], "30") << "at " << steps[n][0] << " s";
        ASSERT_EQ(steps[n][6], "30") << "at " << steps[n][0] << " s";
        ++checked;
    }
    EXPECT_GT(checked, 180);

    // Packet k (from 1) went out and its reply came at k x 10 ms: the trace's time of the step it made.
    const auto rows = csv(record);
    ASSERT_GT(rows.size(), 1000u);
    int packet = 0;
    std::string packetTime;
    for (size_t n = 1; n < rows.size() && packet < 200; ++n) {
        if (rows[n][2] == "command" && rows[n][1] == "0") {
            ++packet;
            char expected[32];
            std::snprintf(expected, sizeof expected, "%d.%06d", packet / 100, packet % 100 * 10000);
            packetTime = expected;
        }
        ASSERT_EQ(rows[n][0], packetTime) << "row " << n << " (" << rows[n][2] << ")";
    }
    EXPECT_EQ(packet, 200);
}

} // namespace
} // namespace e2e
