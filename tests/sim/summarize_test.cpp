// SPDX-License-Identifier: MIT
// --summarize on small JSON-lines files: the merged table and its statistics, and every refusal naming the file,
// the line and the field.
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "summarize.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A run's summary as proxsteer-sim --json writes it, with one robot per entry of `travelled` (the other figures
// follow from the seed, so that each row differs).
json runLine(uint64_t seed, std::vector<double> travelled)
{
    // An explicit empty array, because a default json is null: a run without robots, as the tests
    // of programs that never started make it, then still has `per_robot` as [].
    json robots = json::array();
    // Seed 3 with robot 1, for example, gives 3 obstacle contacts, a clearance of 30 mm, 3 s
    // without progress and a coverage of 0.2. The expected table further down is worked out from
    // these formulas, so a change here changes its rows and statistics.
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
    // nlohmann reads a brace list as an object when each element is a pair that begins with a
    // string, and otherwise as an array; that is why `argv`, a list of two plain strings, comes
    // out as an array. `robots` is taken from the vector's size to agree with `per_robot`.
    return {{"arena", "pillars"},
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
              {"end", "exit status 0"}}},
            {"stop_packet", true},
            {"exit", 0}};
}

// Gives each test a scratch folder, a way to write run files into it and a way to get the
// refusal's text. Anything a test writes must lie under `dir_`, since TearDown removes that folder
// whole and nothing else.
class Summarize : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's folder.
        // Tests within one process reuse the name one after another, with TearDown in between.
        dir_ = fs::temp_directory_path() / ("summarize-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the lines (JSON values, or raw text for strings) to a file of its own; returns its path.
    std::string file(const std::string& name, const std::vector<json>& lines)
    {
        const std::string path = (dir_ / name).string();
        std::ofstream out(path);
        // dump() puts a value on one line, as the JSON-lines form needs, but would wrap a string
        // in quotes. Strings are therefore written as they are, which lets a test produce a blank
        // line ("") or text that is not JSON.
        for (const json& line : lines) out << (line.is_string() ? line.get<std::string>() : line.dump()) << "\n";
        // The stream is closed when it goes out of scope here, so the contents are on disk before
        // the caller hands the path to readRuns.
        return path;
    }

    // The message of the refusal, or "" when there was none.
    std::string refusal(const std::vector<std::string>& files)
    {
        try {
            // Only the exception matters, so the runs read are dropped. An exception of another
            // type is not caught here and fails the test.
            sim::readRuns(files);
        } catch (const sim::SummarizeError& e) {
            return e.what();
        }
        return "";
    }

    fs::path dir_;
};

// Follows two files through reading, merging and printing. The seeds arrive as 3, 1, 2, 4 and must
// come out as 1 to 4, and the blank line between seeds 3 and 1 must be skipped, not refused.
TEST_F(Summarize, FilesFromSeveralTasksMakeOneTableInSeedOrder)
{
    // Seeds 3 and 1 from one task, 2 from another (in another folder: the same program), and a run that reported
    // nothing, as a batch writes it.
    json moved = runLine(2, {2.0, 5.0});
    // Only the folder of argv[0] changes; the file name and the arguments stay, so the run still
    // counts as one of the same program.
    moved["program"]["argv"][0] = "/scratch/b/proxsteer";
    const std::string a = file("task-1.jsonl", {runLine(3, {3.0, 6.0}), "", runLine(1, {1.0, 4.0})});
    const std::string b = file("task-2.jsonl", {moved, json {{"seed", 4}, {"exit", 125}, {"stderr", "boom"}}});
    const sim::RunSet set = sim::readRuns({a, b});
    // Fatal on a mismatch, because the lines below index up to runs[3].
    ASSERT_EQ(set.runs.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(set.runs[k].seed, k + 1);
    // Three runs with a summary give 3 x 60 s simulated and 3 x 2 s wall time; seed 4 has neither
    // figure and adds nothing.
    EXPECT_DOUBLE_EQ(set.simulated, 180.0);
    EXPECT_DOUBLE_EQ(set.wall, 6.0);
    EXPECT_EQ(sim::runOutcome(set.runs[0]), "ok");
    EXPECT_EQ(sim::runOutcome(set.runs[3]), "no summary (exit 125)");

    testing::internal::CaptureStdout();
    const int failed = sim::printRunTable(set.runs);
    const std::string table = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed, 1);
    // travelled 1..6: mean 3.5, sd 1.87, worst (least) 1; obstacle contacts 3 twice in six rows: mean 1, worst 3;
    // least clearance 10, 10, 20, 20, 30, 30 mm: mean 20, worst 10; stalled 0.5 each; not progressing 1, 1, 2, 2, 3,
    // 3 s: mean 2, sd 0.89, worst 3; coverage 10 % and 20 % per seed: mean 15 %, sd 5.5 %, worst 10 %.
    const char* expected =
        "  seed  robot  travelled  contacts (obstacles, robots)  least clearance  stalled  not progressing (longest)  "
        "coverage  stop packet  result\n"
        "     1      0     1.00 m             0, 0             10.0 mm     0.5 s       1.0 s (   0.5 s)    10.0 %  "
        "received     ok\n"
        "     1      1     4.00 m             0, 0             10.0 mm     0.5 s       1.0 s (   0.5 s)    20.0 %  "
        "received     ok\n"
        "     2      0     2.00 m             0, 0             20.0 mm     0.5 s       2.0 s (   0.5 s)    10.0 %  "
        "received     ok\n"
        "     2      1     5.00 m             0, 0             20.0 mm     0.5 s       2.0 s (   0.5 s)    20.0 %  "
        "received     ok\n"
        "     3      0     3.00 m             3, 0             30.0 mm     0.5 s       3.0 s (   0.5 s)    10.0 %  "
        "received     ok\n"
        "     3      1     6.00 m             3, 0             30.0 mm     0.5 s       3.0 s (   0.5 s)    20.0 %  "
        "received     ok\n"
        "     4      -  no summary (exit 125)\n"
        "\n"
        "  mean            3.50 m           1.0, 0.0             20.0 mm     0.5 s       2.0 s (   0.5 s)    15.0 %\n"
        "    sd            1.87 m           1.5, 0.0              8.9 mm     0.0 s       0.9 s (   0.0 s)     5.5 %\n"
        " worst            1.00 m           3.0, 0.0             10.0 mm     0.5 s       3.0 s (   0.5 s)    10.0 %\n"
        "\n"
        "4 runs, 1 failed\n";
    // The sd row divides by one less than the number of rows: travelled 1 to 6 has squared
    // deviations of 17.5, and the root of 17.5 / 5 is 1.87. Seed 4 gets a single row with "-" for
    // the robot and stays out of the statistics, so they rest on six rows. The comparison is
    // exact, column widths included.
    EXPECT_EQ(table, expected);
}

// The result column says how a run that was not ok went, from its summary alone: whether the program ran at all,
// ended before its first packet, sent nothing, ended by itself mid-run, or was stopped.
TEST(RunOutcome, SaysWhatHappenedToTheProgram)
{
    // Builds the summary of a run with no robots and exit 3 around the given `program` object.
    auto notStarted = [](const json& program) {
        json line = runLine(1, {});
        line["program"] = program;
        // Must follow the line above, which replaces the whole `program` object and with it the
        // `argv` from runLine.
        line["program"]["argv"] = {"/bin/sh"};
        line["complete"] = false;
        line["exit"] = 3;
        return line;
    };
    const json exited = {{"started", false}, {"exited", true}, {"status", 7}, {"end", "exit status 7"}};
    // Differs from `exited` in status, end text and the station's stderr line, and that turns
    // "ended before its first packet" into "did not start".
    json refused = exited;
    refused["status"] = 127;
    refused["end"] = "exit status 127";
    refused["stderr"] = "emulated base station: cannot execute '/bin/sh': Permission denied\n";
    json gaveUp = notStarted(exited);
    // The program's record still says exit status 7, yet the expected outcome is "sent no command
    // packet": giving up takes precedence over how the program ended.
    gaveUp["gave_up"] = true;
    json endedMidRun = runLine(1, {1.0});
    endedMidRun["complete"] = false;
    endedMidRun["exit"] = 1;
    endedMidRun["program"]["status"] = 5;
    endedMidRun["program"]["end"] = "exit status 5";
    endedMidRun["program"]["killed"] = false;
    json killed = endedMidRun;
    // This flag is the one difference from `endedMidRun`, and it alone separates "stopped talking"
    // from "ended by itself (exit status 5)".
    killed["program"]["killed"] = true;
    json interrupted = runLine(1, {1.0});
    interrupted["interrupted"] = "SIGINT";
    // 128 plus 2, the number of SIGINT, by the shell's convention. `complete` stays true from
    // runLine, so the outcome has to come from the interruption.
    interrupted["exit"] = 130;
    const struct {
        const char* what;
        json summary;
        int status;
        std::string outcome;
    } cases[] = {
        {"never executed", notStarted({{"started", false}}), 3, "did not start"},
        {"exited before its first packet", notStarted(exited), 3, "ended before its first packet (exit status 7)"},
        {"refused by the station", notStarted(refused), 3, "did not start"},
        {"sent nothing for the idle limit", gaveUp, 3, "sent no command packet"},
        {"ended by itself mid-run", endedMidRun, 1, "ended by itself (exit status 5)"},
        {"killed at the station's time limit", killed, 1, "stopped talking"},
        {"stopped by a signal", interrupted, 130, "interrupted"},
        {"ran its whole time", runLine(1, {1.0}), 0, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The run is put together by hand, without a file, so the exit status is given twice:
        // inside the summary and as the run's own value. Keep the two equal when adding a case.
        EXPECT_EQ(sim::runOutcome({1, c.summary, c.status}), c.outcome);
    }
}

TEST_F(Summarize, RunsThatDoNotBelongInOneTableAreRefusedNamingFileLineAndField)
{
    const std::string good = file("good.jsonl", {runLine(1, {1.0})});
    auto with = [&](const std::string& name, const std::function<void(json&)>& change) {
        json line = runLine(2, {1.0});
        change(line);
        return file(name, {runLine(3, {1.0}), line});
    };
    // The files are written while this array is initialised, so all of them exist before the first
    // case runs.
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
        {{good, with("robots.jsonl", [](json& l) { l["robots"] = 4; })},
         "'DIR/robots.jsonl' line 2: 'robots' is 4, but 'DIR/good.jsonl' line 1 has 1: give files of runs of one "
         "arena, number of robots, seconds, radio loss and program"},
        {{good, with("loss.jsonl", [](json& l) { l["loss"] = 0.1; })},
         "'DIR/loss.jsonl' line 2: 'loss' is 0.1, but 'DIR/good.jsonl' line 1 has 0.0: give files of runs of one "
         "arena, number of robots, seconds, radio loss and program"},
        {{good, with("program.jsonl", [](json& l) { l["program"]["argv"] = {"/home/a/build/bin/proxsteer"}; })},
         "'DIR/program.jsonl' line 2: 'program.argv' is [\"/home/a/build/bin/proxsteer\"], but 'DIR/good.jsonl' "
         "line 1 has [\"/home/a/build/bin/proxsteer\",\"--each\"]: give files of runs of one program with the same "
         "arguments"},
        {{good, file("again.jsonl", {runLine(1, {1.0})})},
         "'DIR/again.jsonl' line 1: seed 1 again, after 'DIR/good.jsonl' line 1: give each seed once"},
        {{good, good}, "'DIR/good.jsonl' is given twice"},
        {{good, with("figure.jsonl", [](json& l) { l["per_robot"][0]["stalled_s"] = "0.5"; })},
         "'DIR/figure.jsonl' line 2: 'per_robot[0].stalled_s' is missing or not a number"},
        {{file("text.jsonl", {"arena 'pillars', 1 robot"})},
         "'DIR/text.jsonl' line 1 is not a JSON object: give the files that proxsteer-sim --json wrote"},
        {{file("noseed.jsonl", {json {{"arena", "pillars"}}})},
         "'DIR/noseed.jsonl' line 1: 'seed' is missing or not a whole number: not a line of proxsteer-sim --json"},
        {{file("neither.jsonl", {json {{"seed", 1}}})},
         "'DIR/neither.jsonl' line 1: neither 'per_robot' nor 'exit': not a line of proxsteer-sim --json"},
        {{file("empty.jsonl", {})}, "'DIR/empty.jsonl' holds no run"},
        {{(dir_ / "missing.jsonl").string()}, "cannot read 'DIR/missing.jsonl': No such file or directory"},
    };
    for (const auto& c : cases) {
        std::string expected = c.message;
        // The search starts from the front after each replacement, as some messages name two
        // files; it relies on the folder's path not containing "DIR" itself.
        for (size_t at; (at = expected.find("DIR")) != std::string::npos;) expected.replace(at, 3, dir_.string());
        EXPECT_EQ(refusal(c.files), expected);
    }
}

TEST_F(Summarize, WhatAFileSaysReachesTheTerminalEscapedAndCut)
{
    // The first is the terminal sequence that sets a window's title, ESC to BEL; the second is
    // U+202E in UTF-8, which reverses the direction of the text after it.
    const std::string title = "\x1b]0;x\x07", rlo = "\xe2\x80\xae";
    // The file's name, a value compared and the table's own lines (its arena, a run's end) as a hostile file has them.
    json other = runLine(2, {1.0});
    other["arena"] = title + std::string(100, 'a');
    const std::string named = file("task" + rlo + ".jsonl", {runLine(1, {1.0}), other});
    const std::string cut = "\"\\u001b]0;x\\u0007" + std::string(43, 'a') + "..."; // the value's JSON, 60 bytes
    EXPECT_EQ(refusal({named}), "'" + dir_.string() + "/task\\xe2\\x80\\xae.jsonl' line 2: 'arena' is " + cut +
                                    ", but '" + dir_.string() +
                                    "/task\\xe2\\x80\\xae.jsonl' line 1 has \"pillars\": give files of runs of one "
                                    "arena, number of robots, seconds, radio loss and program");
    const std::string good = file("good" + rlo + ".jsonl", {runLine(1, {1.0})});
    EXPECT_EQ(refusal({good, good}), "'" + dir_.string() + "/good\\xe2\\x80\\xae.jsonl' is given twice");
    EXPECT_EQ(refusal({dir_.string() + "/" + title}),
              "cannot read '" + dir_.string() + "/\\x1b]0;x\\x07': No such file or directory");

    json hostile = runLine(1, {1.0});
    hostile["arena"] = title;
    hostile["exit"] = 1;
    // The end text is expected to appear as the result of this failed run, so it carries the
    // sequence into the table.
    hostile["program"]["end"] = title + "failed";
    testing::internal::CaptureStdout();
    EXPECT_EQ(sim::summarize({file("hostile.jsonl", {hostile})}), 1);
    const std::string table = testing::internal::GetCapturedStdout();
    EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
    // rfind with position 0 can only match at the very start, so this checks that the output
    // begins with the arena line.
    EXPECT_EQ(table.rfind("arena '\\x1b]0;x\\x07', 1 robot, 1 seeds", 0), 0u) << table;
    // The newline in the pattern pins the escaped text to the end of its row, with nothing cut
    // off.
    EXPECT_NE(table.find("  received     \\x1b]0;x\\x07failed\n"), std::string::npos) << table;
}

} // namespace
