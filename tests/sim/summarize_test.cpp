// SPDX-License-Identifier: MIT
// --summarize on small JSON-lines files: the merged table and its statistics, every refusal naming the file, the
// line and the field (before any table is printed), the files it will not read, its bounds, and a stop signal while
// it reads.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim_signals.h"
#include "summarize.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A run's summary as proxsteer-sim --json writes it, with one robot per entry of `travelled` (the other figures
// follow from the seed, so that each row differs).
json runLine(uint64_t seed, std::vector<double> travelled)
{
    json robots = json::array();
    for (size_t k = 0; k < travelled.size(); ++k)
        robots.push_back({{"robot", k},
                          {"address", "0x0C8" + std::to_string(k)},
                          {"travelled_m", travelled[k]},
                          {"obstacle_contacts", seed == 3 ? 3 : 0},
                          {"robot_contacts", 0},
                          {"least_clearance_mm", 10.0 * static_cast<double>(seed)},
                          {"stalled_s", 0.5},
                          {"not_progressing_s", static_cast<double>(seed)},
                          {"longest_not_progressing_s", 0.5},
                          {"coverage", 0.1 * static_cast<double>(k + 1)}});
    return {{"format_version", 2},
            {"arena", "pillars"},
            {"arena_source", "pillars"},
            {"seed", seed},
            {"robots", travelled.size()},
            {"seconds", 60.0},
            {"loss", 0.0},
            {"real_time", false},
            {"simulated_s", 60.0},
            {"wall_s", 2.0},
            {"complete", true},
            {"interrupted", nullptr},
            {"gave_up", false},
            {"per_robot", robots},
            {"program",
             {{"argv", {"/home/a/build/bin/proxsteer", "--each"}},
              {"started", true},
              {"exited", true},
              {"status", 0},
              {"signal", nullptr},
              {"killed", false},
              {"end", "exit status 0"},
              {"stderr", ""}}},
            {"stop_packet", true},
            {"exit", 0}};
}

class Summarize : public ::testing::Test {
protected:
    // Writes the lines (JSON values, or raw text for strings) to a file of its own; returns its path.
    std::string file(const std::string& name, const std::vector<json>& lines)
    {
        const std::string path = folder_.at(name);
        std::ofstream out(path);
        for (const json& line : lines) out << (line.is_string() ? line.get<std::string>() : line.dump()) << "\n";
        return path;
    }

    // The message of the refusal, or "" when there was none.
    static std::string refusal(const std::vector<std::string>& files, const sim::ReadLimits& limits = {})
    {
        try {
            sim::readRuns(files, limits);
        } catch (const sim::SummarizeError& e) {
            return e.what();
        }
        return "";
    }

    // `message` with DIR for the folder.
    std::string inDir(std::string message) const
    {
        for (size_t at; (at = message.find("DIR")) != std::string::npos;) message.replace(at, 3, folder_.str());
        return message;
    }

    const testsupport::TemporaryFolder folder_ {"summarize-test"};
    const std::string dir_ = folder_.str();
};

TEST_F(Summarize, FilesFromSeveralTasksMakeOneTableInSeedOrder)
{
    // Seeds 3 and 1 from one task, 2 from another (in another folder: the same program), and a run that reported
    // nothing, as a batch writes it.
    json moved = runLine(2, {2.0, 5.0});
    moved["program"]["argv"][0] = "/scratch/b/proxsteer";
    const std::string a = file("task-1.jsonl", {runLine(3, {3.0, 6.0}), "", runLine(1, {1.0, 4.0})});
    const std::string b = file("task-2.jsonl", {moved, json {{"seed", 4}, {"exit", 125}, {"stderr", "boom"}}});
    const sim::RunSet set = sim::readRuns({a, b});
    ASSERT_EQ(set.runs.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(set.runs[k].seed, k + 1);
    EXPECT_DOUBLE_EQ(set.simulated, 180.0);
    EXPECT_DOUBLE_EQ(set.wall, 6.0);
    EXPECT_EQ(set.runs[0].outcome, "ok");
    EXPECT_EQ(set.runs[3].outcome, "no summary (exit 125)");

    testing::internal::CaptureStdout();
    const int failed = sim::printRunTable(set.runs);
    const std::string table = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed, 1);
    // travelled 1..6: mean 3.5, sd 1.87, worst (least) 1; obstacle contacts 3 twice in six rows: mean 1, worst 3;
    // least clearance 10, 10, 20, 20, 30, 30 mm: mean 20, worst 10; stalled 0.5 each; not progressing 1, 1, 2, 2, 3,
    // 3 s: mean 2, sd 0.89, worst 3; coverage 10 % and 20 % per seed: mean 15 %, sd 5.5 %, worst 10 %. Every line
    // within 80 columns.
    const char* expected = "                        contacts                  not progressing\n"
                           "seed robot travelled obst. robot clearance stalled  total longest coverage\n"
                           "                   m                    mm       s      s       s        %\n"
                           "   1     0      1.00     0     0      10.0     0.5    1.0     0.5     10.0  ok\n"
                           "   1     1      4.00     0     0      10.0     0.5    1.0     0.5     20.0  ok\n"
                           "   2     0      2.00     0     0      20.0     0.5    2.0     0.5     10.0  ok\n"
                           "   2     1      5.00     0     0      20.0     0.5    2.0     0.5     20.0  ok\n"
                           "   3     0      3.00     3     0      30.0     0.5    3.0     0.5     10.0  ok\n"
                           "   3     1      6.00     3     0      30.0     0.5    3.0     0.5     20.0  ok\n"
                           "   4     -  no summary (exit 125)\n"
                           "\n"
                           "mean            3.50   1.0   0.0      20.0     0.5    2.0     0.5     15.0\n"
                           "sd              1.87   1.5   0.0       8.9     0.0    0.9     0.0      5.5\n"
                           "worst           1.00   3.0   0.0      10.0     0.5    3.0     0.5     10.0\n"
                           "\n"
                           "4 runs, 1 failed\n";
    EXPECT_EQ(table, expected);
}

// A summary of the first format (no format_version, its figures with the float noise of sums of steps) merges with
// one of the second into one table.
TEST_F(Summarize, LinesOfTheFirstFormatAreStillRead)
{
    json first = runLine(1, {1.0});
    first.erase("format_version");
    first["per_robot"][0]["stalled_s"] = 107.42000000001805;
    const sim::RunSet set = sim::readRuns({file("old.jsonl", {first}), file("new.jsonl", {runLine(2, {2.0})})});
    ASSERT_EQ(set.runs.size(), 2u);
    EXPECT_DOUBLE_EQ(set.runs[0].robots[0][sim::stalled], 107.42000000001805);
    EXPECT_EQ(set.runs[1].outcome, "ok");
}

// The result column says how a run that was not ok went, from its summary alone: whether the program ran at all,
// ended before its first packet, sent nothing, ended by itself mid-run, or was stopped; a run whose stop packet did
// not go out says so.
TEST(RunOutcome, SaysWhatHappenedToTheProgram)
{
    auto notStarted = [](const json& program) {
        json line = runLine(1, {});
        line["robots"] = 1; // and no figures: no step was simulated
        line["program"] = program;
        line["program"]["argv"] = {"/bin/sh"};
        line["complete"] = false;
        line["exit"] = 3;
        return line;
    };
    const json exited = {{"started", false}, {"exited", true},   {"status", 7},
                         {"killed", false},  {"stderr", "oops"}, {"end", "exit status 7"}};
    json refused = exited;
    refused["status"] = 127;
    refused["end"] = "exit status 127";
    refused["stderr"] = "emulated base station: cannot execute '/bin/sh': Permission denied\n";
    json gaveUp = notStarted(exited);
    gaveUp["gave_up"] = true;
    json endedMidRun = runLine(1, {1.0});
    endedMidRun["complete"] = false;
    endedMidRun["exit"] = 1;
    endedMidRun["program"]["status"] = 5;
    endedMidRun["program"]["end"] = "exit status 5";
    json killed = endedMidRun;
    killed["program"]["killed"] = true;
    json interrupted = runLine(1, {1.0});
    interrupted["interrupted"] = "SIGINT";
    interrupted["exit"] = 130;
    json noStop = runLine(1, {1.0});
    noStop["stop_packet"] = false;
    const struct {
        const char* what;
        json summary;
        std::string outcome;
    } cases[] = {
        {"never executed", notStarted({{"started", false}}), "did not start"},
        {"exited before its first packet", notStarted(exited), "ended before its first packet (exit status 7)"},
        {"refused by the station", notStarted(refused), "did not start"},
        {"sent nothing for the idle limit", gaveUp, "sent no command packet"},
        {"ended by itself mid-run", endedMidRun, "ended by itself (exit status 5)"},
        {"killed at the station's time limit", killed, "stopped talking"},
        {"stopped by a signal", interrupted, "interrupted"},
        {"ran its whole time", runLine(1, {1.0}), "ok"},
        {"ran its whole time, robots left driving", noStop, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sim::tableRun(c.summary).outcome, c.outcome);
    }
    testing::internal::CaptureStdout();
    sim::printRunTable({sim::tableRun(noStop)});
    EXPECT_NE(testing::internal::GetCapturedStdout().find("  ok; NO stop packet\n"), std::string::npos);
}

TEST_F(Summarize, RunsThatDoNotBelongInOneTableAreRefusedNamingFileLineAndField)
{
    const std::string good = file("good.jsonl", {runLine(1, {1.0})});
    auto with = [&](const std::string& name, const std::function<void(json&)>& change) {
        json line = runLine(2, {1.0});
        change(line);
        return file(name, {runLine(3, {1.0}), line});
    };
    const struct {
        std::vector<std::string> files;
        std::string message; // the whole message, with DIR for the folder
    } cases[] = {
        {{good, with("arena.jsonl", [](json& l) { l["arena"] = "corridor"; })},
         "'DIR/arena.jsonl' line 2: 'arena' is \"corridor\", but 'DIR/good.jsonl' line 1 has \"pillars\": give files "
         "of runs of one arena, number of robots, seconds, radio loss and program"},
        {{good, with("seconds.jsonl", [](json& l) { l["seconds"] = 30.0; })},
         "'DIR/seconds.jsonl' line 2: 'seconds' is 30.0, but 'DIR/good.jsonl' line 1 has 60.0: give files of runs "
         "of one arena, number of robots, seconds, radio loss and program"},
        {{good, with("robots.jsonl",
                     [](json& l) {
                         l["robots"] = 2;
                         l["per_robot"].push_back(l["per_robot"][0]);
                         l["per_robot"][1]["robot"] = 1;
                     })},
         "'DIR/robots.jsonl' line 2: 'robots' is 2, but 'DIR/good.jsonl' line 1 has 1: give files of runs of one "
         "arena, number of robots, seconds, radio loss and program"},
        {{good, with("loss.jsonl", [](json& l) { l["loss"] = 0.1; })},
         "'DIR/loss.jsonl' line 2: 'loss' is 0.1, but 'DIR/good.jsonl' line 1 has 0.0: give files of runs of one "
         "arena, number of robots, seconds, radio loss and program"},
        {{good, with("program.jsonl", [](json& l) { l["program"]["argv"] = {"/home/a/build/bin/proxsteer"}; })},
         "'DIR/program.jsonl' line 2: 'program.argv' is [\"/home/a/build/bin/proxsteer\"], but 'DIR/good.jsonl' "
         "line 1 has [\"proxsteer\",\"--each\"]: give files of runs of one program with the same arguments"},
        {{good, file("again.jsonl", {runLine(1, {1.0})})},
         "'DIR/again.jsonl' line 1: seed 1 again, after 'DIR/good.jsonl' line 1: give each seed once"},
        {{good, good}, "'DIR/good.jsonl' is given twice"},
        {{file("text.jsonl", {"arena 'pillars', 1 robot"})},
         "'DIR/text.jsonl' line 1 is not a JSON object: give the files that proxsteer-sim --json wrote"},
        {{file("noseed.jsonl", {json {{"arena", "pillars"}, {"exit", 0}}})},
         "'DIR/noseed.jsonl' line 1: 'seed' is missing: not a line of proxsteer-sim --json"},
        {{file("neither.jsonl", {json {{"seed", 1}}})},
         "'DIR/neither.jsonl' line 1: neither 'per_robot' nor 'exit': not a line of proxsteer-sim --json"},
        {{file("empty.jsonl", {})}, "'DIR/empty.jsonl' holds no run"},
        {{dir_ + "/missing.jsonl"}, "cannot read 'DIR/missing.jsonl': No such file or directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.files), inDir(c.message));
}

// Every field the table reads is checked for presence, type and range, and a key given twice is refused, with the
// file, the line and the field, before any table is printed: the line after a good one in each case.
TEST_F(Summarize, EveryFieldItReadsIsCheckedBeforeAnyTableIsPrinted)
{
    const json good = runLine(1, {1.0});
    const std::string dumped = runLine(2, {1.0}).dump();
    auto textWith = [&](const std::string& from, const std::string& to) {
        std::string text = dumped;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const struct {
        const char* what;
        json line;           // a JSON value, or a string for the line's text
        std::string message; // after "'DIR/f.jsonl' line 2: "
    } cases[] = {
        {"a string where a number belongs",
         [] {
             json l = runLine(2, {1.0});
             l["per_robot"][0]["stalled_s"] = "0.5";
             return l;
         }(),
         "'per_robot[0].stalled_s' is \"0.5\", not a number from 0 to 1000000000"},
        {"no 'interrupted'",
         [] {
             json l = runLine(2, {1.0});
             l.erase("interrupted");
             return l;
         }(),
         "'interrupted' is missing"},
        {"an exit status past 255",
         [] {
             json l = runLine(2, {1.0});
             l["exit"] = 4294967296;
             return l;
         }(),
         "'exit' is 4294967296, not a whole number from 0 to 255"},
        {"robots as a huge float",
         [] {
             json l = runLine(2, {1.0});
             l["robots"] = 1e300;
             return l;
         }(),
         "'robots' is 1e+300, not a whole number from 1 to 8"},
        {"no stop packet field",
         [] {
             json l = runLine(2, {1.0});
             l.erase("stop_packet");
             return l;
         }(),
         "'stop_packet' is missing"},
        {"a started program without its end",
         [] {
             json l = runLine(2, {1.0});
             l["program"].erase("end");
             return l;
         }(),
         "'program.end' is missing"},
        {"a program status past 255",
         [] {
             json l = runLine(2, {1.0});
             l["program"]["status"] = 300;
             return l;
         }(),
         "'program.status' is 300, not null or a whole number from 0 to 255"},
        {"a negative seed",
         [] {
             json l = runLine(2, {1.0});
             l["seed"] = -1;
             return l;
         }(),
         "'seed' is -1, not a whole number from 0 to 18446744073709551615"},
        {"a coverage over 1",
         [] {
             json l = runLine(2, {1.0});
             l["per_robot"][0]["coverage"] = 1.5;
             return l;
         }(),
         "'per_robot[0].coverage' is 1.5, not a number from 0 to 1"},
        {"a fraction of a contact",
         [] {
             json l = runLine(2, {1.0});
             l["per_robot"][0]["robot_contacts"] = 0.5;
             return l;
         }(),
         "'per_robot[0].robot_contacts' is 0.5, not a whole number from 0 to 9007199254740992"},
        {"a robot out of its place",
         [] {
             json l = runLine(2, {1.0});
             l["per_robot"][0]["robot"] = 3;
             return l;
         }(),
         "'per_robot[0].robot' is 3, not 0 (its place)"},
        {"fewer robots' figures than robots",
         [] {
             json l = runLine(2, {1.0});
             l["robots"] = 2;
             return l;
         }(),
         "'per_robot' has 1 entry for 2 robots"},
        {"a later format",
         [] {
             json l = runLine(2, {1.0});
             l["format_version"] = 3;
             return l;
         }(),
         "'format_version' is 3, not a whole number from 1 to 2"},
        {"a batch's line with a bad exit", json {{"seed", 2}, {"exit", "3"}},
         "'exit' is \"3\", not a whole number from 0 to 255"},
        {"an argument that is not a string",
         [] {
             json l = runLine(2, {1.0});
             l["program"]["argv"][1] = 7;
             return l;
         }(),
         "'program.argv' is [\"/home/a/build/bin/proxsteer\",7], not a list of strings"},
        {"a key given twice", textWith("\"seed\":2", "\"seed\":2,\"seed\":1"), "key 'seed' is given twice"},
        {"a key given twice inside", textWith("\"coverage\":0.1", "\"coverage\":0.1,\"coverage\":0.9"),
         "'per_robot[0]': key 'coverage' is given twice"},
        {"nested too deep", std::string(20, '[') + std::string(20, ']'),
         "nested more than 16 deep: not a line of proxsteer-sim --json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("f.jsonl", {good, c.line});
        std::string message = c.message;
        if (message.find("not a line of") == std::string::npos && message.find("given twice") == std::string::npos)
            message += ": not a line of proxsteer-sim --json";
        testing::internal::CaptureStdout();
        std::string what;
        try {
            sim::summarize({path});
        } catch (const sim::SummarizeError& e) {
            what = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing is printed before the refusal";
        EXPECT_EQ(what, inDir("'DIR/f.jsonl' line 2: " + message));
    }
}

TEST_F(Summarize, WhatAFileSaysReachesTheTerminalEscapedAndCut)
{
    const std::string title = "\x1b]0;x\x07", rlo = "\xe2\x80\xae";
    // The file's name, a value compared and the table's own lines (its arena, a run's end) as a hostile file has them.
    json other = runLine(2, {1.0});
    other["arena"] = title + std::string(100, 'a');
    const std::string named = file("task" + rlo + ".jsonl", {runLine(1, {1.0}), other});
    const std::string cut = "\"\\u001b]0;x\\u0007" + std::string(43, 'a') + "..."; // the value's JSON, 60 bytes
    EXPECT_EQ(refusal({named}), inDir("'DIR/task\\xe2\\x80\\xae.jsonl' line 2: 'arena' is " + cut +
                                      ", but 'DIR/task\\xe2\\x80\\xae.jsonl' line 1 has \"pillars\": give files of "
                                      "runs of one arena, number of robots, seconds, radio loss and program"));
    const std::string good = file("good" + rlo + ".jsonl", {runLine(1, {1.0})});
    EXPECT_EQ(refusal({good, good}), inDir("'DIR/good\\xe2\\x80\\xae.jsonl' is given twice"));
    EXPECT_EQ(refusal({dir_ + "/" + title}), inDir("cannot read 'DIR/\\x1b]0;x\\x07': No such file or directory"));

    // A program's arguments of a megabyte with a bidirectional control: the message is escaped and cut.
    json huge = runLine(2, {1.0});
    huge["program"]["argv"][1] = rlo + std::string(1 << 20, 'x');
    const std::string message = refusal({file("huge.jsonl", {runLine(1, {1.0}), huge})});
    EXPECT_LT(message.size(), 1000u) << message.substr(0, 300);
    EXPECT_EQ(message.find('\xe2'), std::string::npos);
    EXPECT_NE(message.find("'program.argv' is [\"/home/a/build/bin/proxsteer\",\"\\xe2\\x80\\xaexxx"),
              std::string::npos)
        << message;

    json hostile = runLine(1, {1.0});
    hostile["arena"] = title;
    hostile["exit"] = 1;
    hostile["program"]["end"] = title + "failed";
    testing::internal::CaptureStdout();
    EXPECT_EQ(sim::summarize({file("hostile.jsonl", {hostile})}), 1);
    const std::string table = testing::internal::GetCapturedStdout();
    EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
    EXPECT_EQ(table.rfind("arena '\\x1b]0;x\\x07', 1 robot, 1 seeds", 0), 0u) << table;
    EXPECT_NE(table.find("  \\x1b]0;x\\x07failed\n"), std::string::npos) << table;
}

// What is not a regular file is refused at once (a FIFO without a writer, a device that never ends), and a line
// or a set of files past the bounds is refused where the bound is passed: the memory stays bounded.
TEST_F(Summarize, WhatIsNotAFileOrPastTheBoundsIsRefused)
{
    const std::string fifo = folder_.at("runs.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string longLine(sim::ReadLimits {}.lineBytes + 1, ' ');
    longLine.front() = '{';
    const std::string three = file("three.jsonl", {runLine(1, {1.0}), runLine(2, {1.0}), runLine(3, {1.0})});
    json values = runLine(1, {1.0});
    values["extra"] = std::vector<int>(60, 0);
    const struct {
        std::vector<std::string> files;
        sim::ReadLimits limits;
        std::string message;
    } cases[] = {
        {{fifo}, {}, "'DIR/runs.fifo' is not a regular file (the lines are read from a file, not a FIFO or a device)"},
        {{"/dev/zero"},
         {},
         "'/dev/zero' is not a regular file (the lines are read from a file, not a FIFO or a device)"},
        {{dir_}, {}, "cannot read 'DIR': Is a directory"},
        {{file("long.jsonl", {longLine})},
         {},
         "'DIR/long.jsonl' line 1 is longer than 16777216 bytes: not a line of proxsteer-sim --json"},
        {{three}, {.runs = 2}, "'DIR/three.jsonl' line 3: more than 2 runs: merge at most that many at a time"},
        {{file("values.jsonl", {values})},
         {.lineValues = 50},
         "'DIR/values.jsonl' line 1: more than 50 JSON values: not a line of proxsteer-sim --json"},
        {{file("short.jsonl", {runLine(1, {1.0})})},
         {.lineBytes = 100},
         "'DIR/short.jsonl' line 1 is longer than 100 bytes: not a line of proxsteer-sim --json"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.files, c.limits), inDir(c.message));
}

// A stop signal noted while the files are read ends the reading: nothing is printed.
TEST_F(Summarize, AStopSignalWhileReadingEndsIt)
{
    const std::string runs = file("runs.jsonl", {runLine(1, {1.0})});
    sim::noteStopSignal(SIGTERM);
    int signal = 0;
    testing::internal::CaptureStdout();
    try {
        sim::summarize({runs});
    } catch (const sim::SummarizeInterrupted& e) {
        signal = e.signal;
    }
    sim::noteStopSignal(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(signal, SIGTERM);
}

// The command as a user meets it: a FIFO is refused with status 2 at once (it waited for ever), and a SIGINT while
// a large file is read ends it with 130 (it said "Interrupted system call" and 2).
TEST_F(Summarize, TheCommandRefusesAFifoAtOnceAndEndsWith128PlusNOnASignal)
{
    // Runs proxsteer-sim --summarize FILE; `signal` is sent once the file is open. Returns the status (128 + N for a
    // death by signal N, -1 when it took longer than 20 s and was killed) and what it wrote.
    auto summarize = [&](const std::string& path, int signal, std::string& out, std::string& err) {
        const std::string outPath = folder_.at("out"), errPath = folder_.at("err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string program = PROXSTEER_SIM, option = "--summarize", file = path;
        char* argv[] = {program.data(), option.data(), file.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        bool signalled = signal == 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            if (!signalled) { // the file is open once one of its descriptors names it
                std::error_code error;
                for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
                    if (fs::read_symlink(fd.path(), error) == path) signalled = kill(pid, signal) == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        out = testsupport::readFile(outPath);
        err = testsupport::readFile(errPath);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    std::string out, err;
    const std::string fifo = folder_.at("runs.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(summarize(fifo, 0, out, err), 2) << err;
    EXPECT_EQ(err, "proxsteer-sim: --summarize: '" + fifo +
                       "' is not a regular file (the lines are read from a file, not a FIFO or a device)\n");

    // 40,000 runs of 2 kB each: reading them takes long enough for the signal to come first.
    const std::string big = folder_.at("big.jsonl");
    {
        json line = runLine(1, {1.0});
        line["program"]["stderr"] = std::string(2000, 'e');
        const std::string text = line.dump() + "\n";
        std::ofstream to(big);
        for (int k = 0; k < 40'000; ++k) to << text;
    }
    EXPECT_EQ(summarize(big, SIGINT, out, err), 130) << err;
    EXPECT_EQ(err, "proxsteer-sim: --summarize: interrupted (SIGINT)\n");
    EXPECT_EQ(out, "");
}

} // namespace
