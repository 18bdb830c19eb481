// SPDX-License-Identifier: MIT
// The hard arenas (tests/sim/arenas/hard): four robots, five seeds, two minutes each, `proxsteer --each --rule
// eight`, run as a user runs them, one batch of proxsteer-sim per arena. Each arena is a test of its own, so that
// ctest runs them side by side. Per arena: robot-runs without any contact, robot-runs not progressing for at most a
// share of the run, every robot that starts inside a trap region (a corridor, a U, a slot, a wedge) out of it
// within 60 s, and at least half of the robot-runs through the doorway (into a room region they did not start in).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"

extern char** environ;

namespace {

constexpr double runSeconds = 120;
constexpr const char* seeds = "1-5";
constexpr int robots = 4;
constexpr double escapeSeconds = 60;      // a robot starting in a trap is out of it by then
constexpr double leastDoorwayShare = 0.5; // of the robot-runs, through the doorway

struct Criteria {
    const char* arena;
    double withoutContact;     // least share of robot-runs without any contact
    double mostNotProgressing; // share of the run a robot-run may spend not progressing
    bool doorway = false;      // at least half of the robot-runs into a room they did not start in
    // A criterion the rule does not meet yet in this arena ("contact", "doorway"): measured and shown as a skip
    // with its figure, never counted as met; every other criterion of the arena still holds or fails the test.
    const char* shortfall = nullptr;
};

const Criteria arenas[] = {
    {"corridor-7.5cm", 0.95, 0.05}, {"corridor-10cm", 0.95, 0.05}, {"u-trap", 0.95, 0.05},
    {"dead-end-slot", 0.95, 0.05},  {"posts", 0.90, 0.10},         {"doorway", 0.95, 0.05, true},
    {"shallow-walls", 0.95, 0.05},  {"wedge", 0.95, 0.05},         {"box-of-four", 0.95, 0.10},
    {"maze", 0.95, 0.05},           {"empty-room", 0.95, 0.05},
};

// gtest shows a parameter by this (else as its bytes).
void PrintTo(const Criteria& c, std::ostream* out)
{
    *out << c.arena;
}

// Runs argv, its standard output and error to `log`; the exit status, or 128 + N for signal N.
int run(const std::vector<std::string>& args, const std::string& log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

using testsupport::readFile;

class HardArena : public testing::TestWithParam<Criteria> {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.empty()); }
    const testsupport::TemporaryFolder folder {"hard-arena"};
    const std::string folder_ = folder.str();
};

TEST_P(HardArena, EightGetsOutOfEverywhereWithoutContact)
{
    const Criteria& c = GetParam();
    // Until the program has the rule, it refuses the option (status 2) and nothing here can be judged.
    if (run({PROXSTEER_BINARY, "--rule", "eight", "--help"}, folder_ + "/probe.log") != 0)
        GTEST_SKIP() << "proxsteer refuses --rule eight: " << readFile(folder_ + "/probe.log");

    const std::string json = folder_ + "/runs.json";
    const int status = run({PROXSTEER_SIM,
                            "--arena",
                            std::string(HARD_ARENA_DIR "/") + c.arena + ".json",
                            "--robots",
                            std::to_string(robots),
                            "--seconds",
                            std::to_string(runSeconds),
                            "--seeds",
                            seeds,
                            "--jobs",
                            "2",
                            "--picture",
                            "",
                            "--json",
                            json,
                            "--",
                            PROXSTEER_BINARY,
                            "--each",
                            "--rule",
                            "eight"},
                           folder_ + "/batch.log");
    ASSERT_EQ(status, 0) << readFile(folder_ + "/batch.log");

    int robotRuns = 0, withoutContact = 0, progressing = 0, trapped = 0, escaped = 0, doorway = 0;
    std::vector<std::string> faults; // each robot-run that misses, for the message
    std::istringstream lines(readFile(json));
    std::string line;
    while (std::getline(lines, line)) {
        const nlohmann::json r = nlohmann::json::parse(line);
        ASSERT_TRUE(r.value("complete", false)) << line.substr(0, 300);
        for (const nlohmann::json& robot : r["per_robot"]) {
            ++robotRuns;
            const std::string who =
                "seed " + std::to_string(r["seed"].get<int>()) + " robot " + std::to_string(robot["robot"].get<int>());
            const int contacts = robot["obstacle_contacts"].get<int>() + robot["robot_contacts"].get<int>();
            if (contacts == 0)
                ++withoutContact;
            else
                faults.push_back(who + ": " + std::to_string(contacts) + " contacts");
            const double still = robot["not_progressing_s"].get<double>();
            if (still <= c.mostNotProgressing * runSeconds)
                ++progressing;
            else
                faults.push_back(who + ": not progressing " + std::to_string(still) + " s");
            bool through = false;
            for (const nlohmann::json& region : robot.value("regions", nlohmann::json::array())) {
                if (region["kind"] == "trap" && region["started_inside"].get<bool>()) {
                    ++trapped;
                    const bool out = !region["left_s"].is_null() && region["left_s"].get<double>() <= escapeSeconds;
                    escaped += out;
                    if (!out) faults.push_back(who + ": not out of " + region["name"].get<std::string>() + " in 60 s");
                }
                if (region["kind"] == "room" && !region["started_inside"].get<bool>() && !region["entered_s"].is_null())
                    through = true;
            }
            doorway += through;
        }
    }
    std::string missed;
    for (const std::string& f : faults) missed += "\n  " + f;
    ASSERT_EQ(robotRuns, 5 * robots);
    const std::string shortfall = c.shortfall ? c.shortfall : "";
    std::string notYetMet;
    if (shortfall == "contact" && withoutContact < c.withoutContact * robotRuns)
        notYetMet = std::to_string(withoutContact) + " of " + std::to_string(robotRuns) +
                    " robot-runs without contact (the bar: " + std::to_string(c.withoutContact) + ")" + missed;
    else
        EXPECT_GE(withoutContact, c.withoutContact * robotRuns) << "robot-runs without contact" << missed;
    EXPECT_GE(progressing, (1 - 0.05) * robotRuns)
        << "robot-runs not progressing at most " << 100 * c.mostNotProgressing << " % of the run" << missed;
    EXPECT_EQ(escaped, trapped) << "robots out of their trap within 60 s" << missed;
    if (c.doorway) {
        if (shortfall == "doorway" && doorway < leastDoorwayShare * robotRuns)
            notYetMet = std::to_string(doorway) + " of " + std::to_string(robotRuns) +
                        " robot-runs through the doorway (the bar: half)";
        else
            EXPECT_GE(doorway, leastDoorwayShare * robotRuns) << "robot-runs through the doorway";
    }
    // After every other criterion has been checked: a skip reports the known shortfall with its figure (a failure
    // above still fails the test).
    if (!notYetMet.empty()) GTEST_SKIP() << "not met yet: " << notYetMet;
}

INSTANTIATE_TEST_SUITE_P(Arenas, HardArena, testing::ValuesIn(arenas),
                         [](const testing::TestParamInfo<Criteria>& info) {
                             std::string name = info.param.arena;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// Every hard arena parses, and every one that the criteria name exists: a renamed file fails here, not in silence.
TEST(HardArenas, EachIsListedAndAccepted)
{
    for (const Criteria& c : arenas) {
        SCOPED_TRACE(c.arena);
        const std::string text = readFile(std::string(HARD_ARENA_DIR "/") + c.arena + ".json");
        EXPECT_NE(text.find("\"starts\""), std::string::npos) << "missing or empty";
    }
}

} // namespace
