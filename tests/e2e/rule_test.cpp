// SPDX-License-Identifier: MIT
// --rule FILE.so through the real proxsteer: the loader's refusals before any device is touched, a rule's speeds
// on the wire (clamped when out of range), its hooks, and a rule that crashes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using station::RunResult;

const std::string fixtures = RULE_FIXTURES;

Launch withRule(std::vector<std::string> arguments, std::vector<std::string> environment = {})
{
    Launch how;
    how.options.argv.insert(how.options.argv.end(), arguments.begin(), arguments.end());
    how.options.environment = std::move(environment);
    return how;
}

// How many times `part` occurs in `text`.
size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool isStopPacket(const Packet& p)
{
    for (int block = 0; block < 4; ++block)
        if (rightSpeedByte(p, block) != 0x80 || leftSpeedByte(p, block) != 0x80) return false;
    return true;
}

TEST(RuleFile, EachRefusalNamesTheFileAndTheReasonBeforeAnyDeviceIsTouched)
{
    const fs::path text = fs::temp_directory_path() / ("proxsteer-rule-text-" + std::to_string(getpid()) + ".so");
    std::ofstream(text) << "not a rule\n";
    struct Case {
        std::string file, line; // line: the start of the line on the program's output
    };
    const Case cases[] = {
        {fixtures + "/missing.so",
         "proxsteer: rule file '" + fixtures + "/missing.so': cannot be read (No such file or directory)"},
        {text.string(), "proxsteer: rule file '" + text.string() + "': not a shared object this program can load ("},
        {fixtures + "/rule_no_entry.so",
         "proxsteer: rule file '" + fixtures + "/rule_no_entry.so': no entry point proxsteer_rule_entry (define it"},
        {fixtures + "/rule_null.so",
         "proxsteer: rule file '" + fixtures + "/rule_null.so': proxsteer_rule_entry returned NULL, no rule"},
        {fixtures + "/rule_version_2.so", "proxsteer: rule file '" + fixtures +
                                              "/rule_version_2.so': built for rule interface version 2 (this "
                                              "program takes 1): rebuild it against"},
        {fixtures + "/rule_no_step.so",
         "proxsteer: rule file '" + fixtures + "/rule_no_step.so': the rule has no step function"},
        {fixtures + "/rule_bad_name.so",
         "proxsteer: rule file '" + fixtures + "/rule_bad_name.so': the rule's name is missing or not 1 to 32"},
        {fixtures + "/rule_start_refuses.so", "proxsteer: rule 'fixture' (" + fixtures +
                                                  "/rule_start_refuses.so): its start hook refused to start "
                                                  "(returned 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const RunResult result = run(withRule({"--rule", c.file}), scripted({}));
        EXPECT_PRED_FORMAT2(ExitedWith, result, 2);
        EXPECT_EQ(result.claims, 0) << "no interface may be claimed";
        EXPECT_EQ(result.packetCount, 0u) << "no packet may go out";
        EXPECT_EQ(count(result.out, c.line), 1u) << result.out;
        EXPECT_EQ(count(result.out, "\n"), 1u + (c.file.find("start_refuses") != std::string::npos))
            << "one line (and the start hook's own)\n"
            << result.out;
    }
    fs::remove(text);
}

// Cycles whose first reply brings robot 0's proximity group; the second none.
station::Behaviour sensing()
{
    return [](const Packet& p) { return Answer::withReply(p.sequence % 2 == 0 ? proximity(100, 0, 0) : reply(0)); };
}

TEST(RuleFile, ItsSpeedsGoOutAndThoseOutOfRangeGoOutClampedAndAreCounted)
{
    struct Case {
        std::string speeds;
        uint8_t rightByte, leftByte;
        std::string clampedLine; // empty: none
    };
    const Case cases[] = {
        {"10,20", 0x8A, 0x94, ""},
        {"127,-63", 0xFF, 0x3F, ""},
        {"500,-500", 0xFF, 0x3F, "speeds outside -63 to 127; each went out clamped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speeds);
        Launch how = withRule({"--rule", fixtures + "/rule_fixture.so"}, {"FIXTURE_SPEEDS=" + c.speeds});
        how.options.stopAfterPackets = 10;
        const RunResult result = run(how, sensing());
        ASSERT_PRED_FORMAT2(ExitedWith, result, 0);
        ASSERT_GE(result.packets.size(), 4u);
        // Packet 0 carries cruise; its reply brings the group, and packet 1 (same cycle) the rule's speeds.
        EXPECT_EQ(rightSpeedByte(result.packets[0]), 0x9E);
        for (int block = 0; block < 4; ++block) {
            EXPECT_EQ(rightSpeedByte(result.packets[1], block), c.rightByte) << "block " << block;
            EXPECT_EQ(leftSpeedByte(result.packets[1], block), c.leftByte) << "block " << block;
        }
        EXPECT_TRUE(isStopPacket(result.packets.back()));
        EXPECT_EQ(count(result.out, "fixture: start 1\n"), 1u) << result.out;
        EXPECT_EQ(count(result.out, "fixture: stop after "), 1u) << result.out;
        if (c.clampedLine.empty()) {
            EXPECT_EQ(count(result.out, "clamped"), 0u) << result.out;
        } else {
            EXPECT_EQ(count(result.out, "proxsteer: rule 'fixture' gave "), 1u) << result.out;
            EXPECT_EQ(count(result.out, c.clampedLine), 1u) << result.out;
        }
    }
}

TEST(RuleFile, WithEachItRunsPerRobotAndStartIsToldHowMany)
{
    Launch how = withRule({"--each", "--addresses", "0C80,0C81", "--rule", fixtures + "/rule_fixture.so"});
    how.options.stopAfterPackets = 6;
    const RunResult result = run(how, [](const Packet& p) {
        // Both robots' groups in every first reply.
        Bytes bytes(station::packetSize, 0);
        if (p.sequence % 2 == 0) bytes[0] = bytes[16] = 3;
        return Answer::withReply(bytes);
    });
    ASSERT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(count(result.out, "fixture: start 2\n"), 1u) << result.out;
    ASSERT_GE(result.packets.size(), 2u);
    for (int block = 0; block < 2; ++block) {
        EXPECT_EQ(rightSpeedByte(result.packets[1], block), 0x8A) << "block " << block;
        EXPECT_EQ(leftSpeedByte(result.packets[1], block), 0x94) << "block " << block;
    }
    EXPECT_EQ(rightSpeedByte(result.packets[1], 2), 0x80) << "a block without a robot stands";
}

TEST(RuleFile, ARuleThatCrashesIsReportedAfterTheStopPacketWithItsOwnStatus)
{
    struct Case {
        const char* kind;
        const char* signal;
    };
    const Case cases[] = {
        {"segv", "SIGSEGV"}, {"bus", "SIGBUS"}, {"fpe", "SIGFPE"}, {"ill", "SIGILL"}, {"abort", "SIGABRT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const Launch how = withRule({"--rule", fixtures + "/rule_fixture.so"},
                                    {std::string("FIXTURE_CRASH=") + c.kind, "FIXTURE_STEPS=3"});
        const RunResult result = run(how, sensing());
        ASSERT_PRED_FORMAT2(ExitedWith, result, 5);
        EXPECT_FALSE(result.stopSent) << "the program ended by itself";
        // Three steps, then the crash in the fourth: its cycle's speed packet never goes out, the stop packet does.
        ASSERT_EQ(result.packets.size(), 8u);
        EXPECT_EQ(rightSpeedByte(result.packets[5]), 0x8A) << "the third step's speeds went out";
        EXPECT_TRUE(isStopPacket(result.packets.back()));
        const std::string line = "proxsteer: rule 'fixture' (" + fixtures +
                                 "/rule_fixture.so) crashed in its step for robot 0 with " + c.signal;
        EXPECT_EQ(count(result.out, line), 1u) << result.out;
        EXPECT_EQ(count(result.out, "fixture: stop"), 0u) << "a crashed rule's stop hook is not called";
    }
}

TEST(RuleFile, UnstickIsRefusedWithARuleOfYourOwn)
{
    const RunResult result = run(withRule({"--unstick", "--rule", fixtures + "/rule_fixture.so"}), scripted({}));
    EXPECT_PRED_FORMAT2(ExitedWith, result, 2);
    EXPECT_EQ(result.packetCount, 0u);
    EXPECT_EQ(count(result.out, "proxsteer: --unstick applies to the rule crossed only, not to '"), 1u) << result.out;
}

// The shell word for `text`, quoted.
std::string quoted(const std::string& text)
{
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// Runs proxsteer-sim with `arguments` and the real proxsteer with `program` after --; returns its exit status and
// leaves its output in `log`.
int simulate(const std::string& arguments, const std::string& program, const fs::path& log)
{
    const std::string command = quoted(PROXSTEER_SIM) + " " + arguments + " -o '' -- " + quoted(PROXSTEER_BINARY) +
                                " " + program + " >" + quoted(log.string()) + " 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string contents(const fs::path& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExampleRules, BuiltFromTheirSourcesTheySteerFourRobotsInTheSimulatedArena)
{
    const fs::path folder = fs::temp_directory_path() / ("proxsteer-examples-" + std::to_string(getpid()));
    fs::create_directories(folder);
    for (const char* example : {"braitenberg", "wall_follower"}) {
        SCOPED_TRACE(example);
        const std::string rule = std::string(RULE_EXAMPLES) + "/" + example + ".so";
        const fs::path json = folder / (std::string(example) + ".json"), log = folder / "sim.log";
        ASSERT_EQ(
            simulate("--robots 4 --seconds 5 --json " + quoted(json.string()), "--each --rule " + quoted(rule), log), 0)
            << contents(log);
        const nlohmann::json summary = nlohmann::json::parse(contents(json));
        EXPECT_TRUE(summary["stop_packet"].get<bool>());
        ASSERT_EQ(summary["per_robot"].size(), 4u);
        for (const nlohmann::json& robot : summary["per_robot"]) {
            // Cruise is about 12 cm/s: a robot the rule drives covers most of 60 cm in 5 s.
            EXPECT_GT(robot["travelled_m"].get<double>(), 0.3) << robot.dump();
            EXPECT_EQ(robot["obstacle_contacts"].get<int>(), 0) << robot.dump();
        }
    }
    // The same rule in a batch: each seed's run loads it in its own process.
    const fs::path lines = folder / "batch.json", log = folder / "batch.log";
    ASSERT_EQ(simulate("--robots 2 --seconds 3 --seeds 1-2 -j 2 --json " + quoted(lines.string()),
                       "--each --rule " + quoted(std::string(RULE_EXAMPLES) + "/braitenberg.so"), log),
              0)
        << contents(log);
    std::ifstream in(lines);
    int runs = 0;
    for (std::string line; std::getline(in, line); ++runs) {
        const nlohmann::json run = nlohmann::json::parse(line);
        EXPECT_EQ(run["exit"].get<int>(), 0) << line;
        for (const nlohmann::json& robot : run["per_robot"]) EXPECT_GT(robot["travelled_m"].get<double>(), 0.15);
    }
    EXPECT_EQ(runs, 2);
    fs::remove_all(folder);
}

// The example rules judged as the simulator judges any rule (docs/rules.md's figures): in each built-in arena neither
// is ever pinned (pushing against something without progressing) and the wall follower touches nothing.
TEST(ExampleRules, InTheBuiltInArenasNeitherIsPinnedAndTheWallFollowerTouchesNothing)
{
    const fs::path folder = fs::temp_directory_path() / ("proxsteer-pinned-" + std::to_string(getpid()));
    fs::create_directories(folder);
    for (const char* arena : {"pillars", "corridor", "square"}) {
        for (const char* example : {"braitenberg", "wall_follower"}) {
            SCOPED_TRACE(std::string(example) + " in " + arena);
            const std::string rule = std::string(RULE_EXAMPLES) + "/" + example + ".so";
            const fs::path json = folder / "run.json", log = folder / "sim.log";
            ASSERT_EQ(
                simulate(std::string("--arena ") + arena + " --robots 4 --seconds 30 --json " + quoted(json.string()),
                         "--each --rule " + quoted(rule), log),
                0)
                << contents(log);
            const nlohmann::json summary = nlohmann::json::parse(contents(json));
            ASSERT_EQ(summary["per_robot"].size(), 4u);
            for (const nlohmann::json& robot : summary["per_robot"]) {
                EXPECT_EQ(robot["pinned_s"].get<double>(), 0) << robot.dump();
                if (std::string(example) == "wall_follower") {
                    EXPECT_EQ(robot["obstacle_contacts"].get<int>(), 0);
                }
            }
        }
    }
    fs::remove_all(folder);
}

// Its blind spot, as a rule of a user meets it: among the posts of the hard arenas the wall follower drives into a
// post that touches it outside its sensors' cones, and stays there pushing; the summary and the JSON say so.
TEST(ExampleRules, TheWallFollowerPinnedOnAPostItDoesNotSeeIsReportedAsPinned)
{
    const fs::path folder = fs::temp_directory_path() / ("proxsteer-pinned-post-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path json = folder / "run.json", log = folder / "sim.log";
    ASSERT_EQ(simulate("--arena " + quoted(HARD_ARENA_DIR "/posts.json") + " --robots 4 --seed 2 --seconds 20 --json " +
                           quoted(json.string()),
                       "--each --rule " + quoted(std::string(RULE_EXAMPLES) + "/wall_follower.so"), log),
              0)
        << contents(log);
    const nlohmann::json robot = nlohmann::json::parse(contents(json))["per_robot"][2];
    EXPECT_GT(robot["longest_pinned_s"].get<double>(), 10) << robot.dump();
    EXPECT_EQ(robot["obstacle_contacts"].get<int>(), 1) << "one contact, held: a contact is counted when it begins";
    const double from = robot["longest_pinned_from_s"].get<double>();
    EXPECT_GT(from, 2);
    EXPECT_LT(from, 10);
    EXPECT_NE(contents(log).find("robot 2 pinned (pushing against something, not progressing) "), std::string::npos)
        << contents(log);
    fs::remove_all(folder);
}

} // namespace
} // namespace e2e
