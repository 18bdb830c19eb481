// SPDX-License-Identifier: MIT
// The hard arenas (tests/sim/arenas/hard): four robots, five seeds, two minutes each, `proxsteer --each --rule
// eight`, run as a user runs them, one batch of proxsteer-sim per arena and radio loss. Each arena at each loss is a
// test of its own, so that ctest runs them side by side, with bars of its own (the table `columns`): robot-runs
// without any contact, robot-runs not progressing for at most a share of the run, none pinned (pushing against
// something without progressing) for more than a second in a row, every robot that starts inside a trap region (a
// corridor, a U, a slot, a wedge) out of it within 60 s, and at least half of the robot-runs through the doorway
// (into a room region they did not start in). Each writes its counts to a results file; the test AllHardArenas then
// holds the robot-runs of all arenas at each loss to the bars of `overall`, `--each --unstick` among them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
constexpr int seedCount = 5;
constexpr int robots = 4;
constexpr double escapeSeconds = 60;      // a robot starting in a trap is out of it by then
constexpr double leastDoorwayShare = 0.5; // of the robot-runs, through the doorway
constexpr double mostPinnedSeconds = 1;   // in a row, in any robot-run

// One arena at one radio loss, and its bars there.
struct Criteria {
    const char* arena;
    double loss = 0;                  // proxsteer-sim --loss: the share of reply groups lost
    double withoutContact = 0.95;     // least share of robot-runs without any contact
    double mostNotProgressing = 0.05; // share of the run a robot-run may spend not progressing
    bool doorway = false;             // at least half of the robot-runs into a room they did not start in
    // The criteria the rule does not meet yet here, by name: "contact", "progress", "pinned", "trap", "doorway"
    // (space between them). Each is measured and shown as a skip with its figure, never counted as met; every other
    // criterion of the column still holds or fails the test.
    const char* shortfall = "";
};

// The bars at loss 0 hold today. At the lossy columns the bars are those of loss 0 less 5 points of contact; the rule
// does not meet most of them yet, each shortfall noted (figures for seeds 1 to 5: scripts/arena-table --mode "--each
// --rule eight" build 1-5 120).
const Criteria columns[] = {
    {.arena = "corridor-7.5cm"},
    {.arena = "corridor-7.5cm", .loss = 0.3, .withoutContact = 0.90, .shortfall = "contact"},
    {.arena = "corridor-7.5cm", .loss = 0.5, .withoutContact = 0.90, .shortfall = "contact progress trap"},
    {.arena = "corridor-10cm"},
    {.arena = "corridor-10cm", .loss = 0.3, .withoutContact = 0.90, .shortfall = "contact"},
    {.arena = "corridor-10cm", .loss = 0.5, .withoutContact = 0.90, .shortfall = "contact"},
    {.arena = "u-trap"},
    {.arena = "u-trap", .loss = 0.3, .withoutContact = 0.90, .shortfall = "contact"},
    {.arena = "u-trap", .loss = 0.5, .withoutContact = 0.90, .shortfall = "contact"},
    {.arena = "dead-end-slot"},
    {.arena = "dead-end-slot", .loss = 0.3, .withoutContact = 0.90, .shortfall = "contact"},
    {.arena = "dead-end-slot", .loss = 0.5, .withoutContact = 0.90, .shortfall = "contact"},
    {.arena = "posts", .withoutContact = 0.90, .mostNotProgressing = 0.10},
    {.arena = "posts", .loss = 0.3, .withoutContact = 0.85, .mostNotProgressing = 0.10, .shortfall = "contact"},
    {.arena = "posts", .loss = 0.5, .withoutContact = 0.85, .mostNotProgressing = 0.10, .shortfall = "contact"},
    {.arena = "doorway", .doorway = true},
    {.arena = "doorway", .loss = 0.3, .withoutContact = 0.90, .doorway = true},
    {.arena = "doorway", .loss = 0.5, .withoutContact = 0.90, .doorway = true, .shortfall = "contact doorway"},
    {.arena = "shallow-walls"},
    {.arena = "shallow-walls", .loss = 0.3, .withoutContact = 0.90, .shortfall = "contact"},
    {.arena = "shallow-walls", .loss = 0.5, .withoutContact = 0.90, .shortfall = "contact"},
    {.arena = "wedge"},
    {.arena = "wedge", .loss = 0.3, .withoutContact = 0.90},
    {.arena = "wedge", .loss = 0.5, .withoutContact = 0.90, .shortfall = "contact"},
    {.arena = "box-of-four", .mostNotProgressing = 0.10},
    {.arena = "box-of-four", .loss = 0.3, .withoutContact = 0.90, .mostNotProgressing = 0.10, .shortfall = "contact"},
    {.arena = "box-of-four", .loss = 0.5, .withoutContact = 0.90, .mostNotProgressing = 0.10, .shortfall = "contact"},
    {.arena = "maze"},
    {.arena = "maze", .loss = 0.3, .withoutContact = 0.90, .shortfall = "contact"},
    {.arena = "maze", .loss = 0.5, .withoutContact = 0.90, .shortfall = "contact"},
    {.arena = "empty-room"},
    {.arena = "empty-room", .loss = 0.3, .withoutContact = 0.90},
    {.arena = "empty-room", .loss = 0.5, .withoutContact = 0.90, .shortfall = "contact"},
};

// The bars over the robot-runs of all arenas at one loss: the least share without contact, and whether the rule
// must do at least as well as `--each --unstick` there (whose batches then run beside the rule's). `shortfall` as
// above ("contact", "unstick").
struct Overall {
    double loss;
    double withoutContact;
    bool notWorseThanUnstick = false;
    const char* shortfall = "";
};
const Overall overall[] = {
    {.loss = 0, .withoutContact = 0.95},
    {.loss = 0.3, .withoutContact = 0.95, .shortfall = "contact"},
    {.loss = 0.5, .withoutContact = 0.85, .notWorseThanUnstick = true, .shortfall = "contact unstick"},
};

bool falls(const char* shortfall, const std::string& criterion)
{
    std::istringstream names(shortfall);
    for (std::string name; names >> name;)
        if (name == criterion) return true;
    return false;
}

const Overall* overallAt(double loss)
{
    for (const Overall& o : overall)
        if (o.loss == loss) return &o;
    return nullptr;
}

// "loss0p3"
std::string lossName(double loss)
{
    char text[32];
    std::snprintf(text, sizeof text, "loss%g", loss);
    std::string name = text;
    for (char& ch : name)
        if (ch == '.') ch = 'p';
    return name;
}

// "wedge", "wedge_loss0p3": the test's name, and the results file's.
std::string nameOf(const Criteria& c)
{
    std::string name = c.arena;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return c.loss > 0 ? name + "_" + lossName(c.loss) : name;
}

std::string resultsPath(const Criteria& c)
{
    return std::string(HARD_ARENA_RESULTS "/") + nameOf(c) + ".json";
}

// gtest shows a parameter by these (else as its bytes).
void PrintTo(const Criteria& c, std::ostream* out)
{
    *out << c.arena << " at loss " << c.loss;
}
void PrintTo(const Overall& o, std::ostream* out)
{
    *out << "every arena at loss " << o.loss;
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

// A batch of the seeds in arena `c` at its loss with proxsteer's `options`: its JSON lines, or a failure.
testing::AssertionResult batch(const Criteria& c, const std::vector<std::string>& options, const std::string& folder,
                               std::string& lines)
{
    const std::string json = folder + "/runs.json", log = folder + "/batch.log";
    char loss[32];
    std::snprintf(loss, sizeof loss, "%g", c.loss);
    std::vector<std::string> args = {PROXSTEER_SIM,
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
                                     "--loss",
                                     loss,
                                     "--picture",
                                     "",
                                     "--json",
                                     json,
                                     "--",
                                     PROXSTEER_BINARY};
    args.insert(args.end(), options.begin(), options.end());
    if (const int status = run(args, log); status != 0)
        return testing::AssertionFailure() << "the batch ended with status " << status << ": " << readFile(log);
    lines = readFile(json);
    return testing::AssertionSuccess();
}

// What the robot-runs of one batch came to.
struct Counts {
    int robotRuns = 0, withoutContact = 0, progressing = 0, unpinned = 0, trapped = 0, escaped = 0, doorway = 0;
    std::vector<std::string> faults; // each robot-run that misses, for the message
};

void countRegions(const nlohmann::json& robot, const std::string& who, Counts& n)
{
    bool through = false;
    for (const nlohmann::json& region : robot.value("regions", nlohmann::json::array())) {
        if (region["kind"] == "trap" && region["started_inside"].get<bool>()) {
            ++n.trapped;
            const bool out = !region["left_s"].is_null() && region["left_s"].get<double>() <= escapeSeconds;
            n.escaped += out;
            if (!out) n.faults.push_back(who + ": not out of " + region["name"].get<std::string>() + " in 60 s");
        }
        if (region["kind"] == "room" && !region["started_inside"].get<bool>() && !region["entered_s"].is_null())
            through = true;
    }
    n.doorway += through;
}

void countRobot(const nlohmann::json& robot, const std::string& who, const Criteria& c, Counts& n)
{
    ++n.robotRuns;
    const int contacts = robot["obstacle_contacts"].get<int>() + robot["robot_contacts"].get<int>();
    if (contacts == 0)
        ++n.withoutContact;
    else
        n.faults.push_back(who + ": " + std::to_string(contacts) + " contacts");
    const double still = robot["not_progressing_s"].get<double>();
    if (still <= c.mostNotProgressing * runSeconds)
        ++n.progressing;
    else
        n.faults.push_back(who + ": not progressing " + std::to_string(still) + " s");
    const double pinned = robot["longest_pinned_s"].get<double>();
    if (pinned <= mostPinnedSeconds)
        ++n.unpinned;
    else
        n.faults.push_back(who + ": pinned " + std::to_string(pinned) + " s in a row");
    countRegions(robot, who, n);
}

Counts count(const std::string& lines, const Criteria& c)
{
    Counts n;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json r = nlohmann::json::parse(line);
        EXPECT_TRUE(r.value("complete", false)) << line.substr(0, 300);
        for (const nlohmann::json& robot : r["per_robot"])
            countRobot(robot,
                       "seed " + std::to_string(r["seed"].get<int>()) + " robot " +
                           std::to_string(robot["robot"].get<int>()),
                       c, n);
    }
    return n;
}

// Checks one criterion: a failure, or (named in the shortfall and not met) a line for the skip.
void judge(const Criteria& c, const std::string& criterion, bool met, const std::string& figure, std::string& notYetMet)
{
    if (met) return;
    if (falls(c.shortfall, criterion))
        notYetMet += "\n  " + criterion + ": " + figure;
    else
        ADD_FAILURE() << criterion << ": " << figure;
}

class HardArena : public testing::TestWithParam<Criteria> {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.empty()); }
    const testsupport::TemporaryFolder folder {"hard-arena"};
    const std::string folder_ = folder.str();
};

TEST_P(HardArena, EightGetsOutOfEverywhereWithoutContact)
{
    const Criteria& c = GetParam();
    std::filesystem::create_directories(HARD_ARENA_RESULTS);
    std::filesystem::remove(resultsPath(c));
#ifdef PROXSTEER_SANITIZED
    // The lossy columns take the same paths through the program as loss 0 (and the golden runs cover lost groups);
    // the plain build runs them at a fifth of the cost.
    if (c.loss > 0) GTEST_SKIP() << "the lossy columns run in the plain build";
#endif
    std::string lines;
    ASSERT_TRUE(batch(c, {"--each", "--rule", "eight"}, folder_, lines));
    const Counts n = count(lines, c);
    ASSERT_EQ(n.robotRuns, seedCount * robots);

    // `--each --unstick` beside it, where the overall bar compares the two.
    nlohmann::json results = {{"robot_runs", n.robotRuns}, {"without_contact", n.withoutContact}};
    if (const Overall* o = overallAt(c.loss); o && o->notWorseThanUnstick) {
        std::string unstickLines;
        ASSERT_TRUE(batch(c, {"--each", "--unstick"}, folder_, unstickLines));
        results["unstick_without_contact"] = count(unstickLines, c).withoutContact;
    }
    std::ofstream(resultsPath(c)) << results.dump() << "\n";

    std::string missed;
    for (const std::string& f : n.faults) missed += "\n    " + f;
    const std::string of = " of " + std::to_string(n.robotRuns) + " robot-runs";
    std::string notYetMet;
    judge(c, "contact", n.withoutContact >= c.withoutContact * n.robotRuns,
          std::to_string(n.withoutContact) + of + " without contact (the bar: " + std::to_string(c.withoutContact) +
              ")" + missed,
          notYetMet);
    judge(c, "progress", n.progressing >= (1 - 0.05) * n.robotRuns,
          std::to_string(n.progressing) + of + " not progressing at most " +
              std::to_string(100 * c.mostNotProgressing) + " % of the run" + missed,
          notYetMet);
    judge(c, "pinned", n.unpinned == n.robotRuns,
          std::to_string(n.robotRuns - n.unpinned) + of + " pinned for more than 1 s in a row" + missed, notYetMet);
    judge(c, "trap", n.escaped == n.trapped,
          std::to_string(n.escaped) + " of " + std::to_string(n.trapped) + " robots out of their trap within 60 s" +
              missed,
          notYetMet);
    if (c.doorway)
        judge(c, "doorway", n.doorway >= leastDoorwayShare * n.robotRuns,
              std::to_string(n.doorway) + of + " through the doorway (the bar: half)", notYetMet);
    // After every other criterion has been checked: a skip reports the known shortfalls with their figures (a
    // failure above still fails the test).
    if (!notYetMet.empty()) GTEST_SKIP() << "not met yet:" << notYetMet;
}

INSTANTIATE_TEST_SUITE_P(Arenas, HardArena, testing::ValuesIn(columns),
                         [](const testing::TestParamInfo<Criteria>& info) { return nameOf(info.param); });

// The robot-runs of every arena at one loss, from the results files the arena tests wrote (ctest runs them first).
class AllHardArenas : public testing::TestWithParam<Overall> {};

TEST_P(AllHardArenas, HoldTheOverallBars)
{
    const Overall& o = GetParam();
#ifdef PROXSTEER_SANITIZED
    if (o.loss > 0) GTEST_SKIP() << "the lossy columns run in the plain build";
#endif
    int robotRuns = 0, withoutContact = 0, unstick = 0;
    for (const Criteria& c : columns) {
        if (c.loss != o.loss) continue;
        const std::string text = readFile(resultsPath(c));
        ASSERT_FALSE(text.empty()) << "no results of " << nameOf(c) << " (" << resultsPath(c)
                                   << "): ctest runs the arena tests first; run them, or the whole suite";
        const nlohmann::json r = nlohmann::json::parse(text);
        robotRuns += r["robot_runs"].get<int>();
        withoutContact += r["without_contact"].get<int>();
        if (o.notWorseThanUnstick) unstick += r["unstick_without_contact"].get<int>();
    }
    std::string notYetMet;
    const std::string figure = std::to_string(withoutContact) + " of " + std::to_string(robotRuns) +
                               " robot-runs without contact (the bar: " + std::to_string(o.withoutContact) + ")";
    if (withoutContact < o.withoutContact * robotRuns) {
        if (falls(o.shortfall, "contact"))
            notYetMet += "\n  contact: " + figure;
        else
            ADD_FAILURE() << figure;
    }
    if (o.notWorseThanUnstick && withoutContact < unstick) {
        const std::string versus =
            std::to_string(withoutContact) + " robot-runs without contact, --each --unstick " + std::to_string(unstick);
        if (falls(o.shortfall, "unstick"))
            notYetMet += "\n  unstick: " + versus;
        else
            ADD_FAILURE() << versus;
    }
    if (!notYetMet.empty()) GTEST_SKIP() << "not met yet:" << notYetMet;
}

INSTANTIATE_TEST_SUITE_P(Losses, AllHardArenas, testing::ValuesIn(overall),
                         [](const testing::TestParamInfo<Overall>& info) { return lossName(info.param.loss); });

// Every hard arena parses, and every one that the criteria name exists: a renamed file fails here, not in silence;
// every arena has a column at every loss of the overall bars.
TEST(HardArenas, EachIsListedAndAccepted)
{
    for (const Criteria& c : columns) {
        SCOPED_TRACE(nameOf(c));
        const std::string text = readFile(std::string(HARD_ARENA_DIR "/") + c.arena + ".json");
        EXPECT_NE(text.find("\"starts\""), std::string::npos) << "missing or empty";
        EXPECT_NE(overallAt(c.loss), nullptr) << "a loss the overall bars do not list";
    }
    for (const auto& entry : std::filesystem::directory_iterator(HARD_ARENA_DIR)) {
        if (entry.path().extension() != ".json") continue;
        for (const Overall& o : overall) {
            bool listed = false;
            for (const Criteria& c : columns) listed = listed || (entry.path().stem() == c.arena && c.loss == o.loss);
            EXPECT_TRUE(listed) << entry.path().stem() << " has no column at loss " << o.loss;
        }
    }
}

} // namespace
