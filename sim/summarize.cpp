// SPDX-License-Identifier: MIT
#include "summarize.h"

#include "input.h"
#include "report.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

namespace sim {
namespace {

// Reads JSON-lines files into one set of runs and prints a set of runs as a table. summarize()
// calls readRuns(), whose RunReader checks each line, holds every summary against the first one
// and adds up the times; the sorted runs then go to printRunTable(), which also takes runs that
// never were in a file. There printRun() asks runOutcome() for the result column and collects one
// row of figures per robot, and printStatistics() works on those rows. The figures table ties JSON
// keys, column order and the sense of "worst" together, so checking, reading and statistics all
// follow it.
struct Figure {
    const char* name;
    const char* key; // in the summary's per_robot objects
    // Picks the extreme for the "worst" row: the largest value for contacts or stalled time, the
    // smallest for clearance, distance or coverage.
    bool higherIsWorse;
};
// The order matters: printRow() takes the values by position, v[0] to v[7], so an entry moved or
// inserted here shifts the columns unless both of its formats change too. Every key here is also
// one that checkSummary() demands of each robot.
const Figure figures[] = {
    {"travelled", "travelled_m", false},
    {"obstacle contacts", "obstacle_contacts", true},
    {"robot contacts", "robot_contacts", true},
    {"least clearance", "least_clearance_mm", false},
    {"stalled", "stalled_s", true},
    {"not progressing", "not_progressing_s", true},
    {"longest not progressing", "longest_not_progressing_s", true},
    {"coverage", "coverage", false},
};
constexpr int figureCount = static_cast<int>(std::size(figures));
using FigureRow = std::array<double, figureCount>;

// `whole` marks a run's own row: contacts are counts without decimals, and stop and result are
// appended. The statistics rows pass false, which gives contacts one decimal (a mean may be 0.3)
// and ignores stop and result.
void printRow(const std::string& label, const std::string& robot, const FigureRow& v, bool whole,
              const std::string& stop, const std::string& result)
{
    // snprintf cuts a longer row at 319 characters, so a long outcome shortens the line instead of
    // overrunning it.
    char line[320];
    if (whole)
        std::snprintf(line, sizeof line,
                      "%6s  %5s  %7.2f m  %12.0f, %.0f %16.1f mm  %6.1f s  %8.1f s (%6.1f s)  %6.1f %%  %-12s %s",
                      label.c_str(), robot.c_str(), v[0], v[1], v[2], v[3], v[4], v[5], v[6], 100 * v[7], stop.c_str(),
                      result.c_str());
    else
        std::snprintf(line, sizeof line,
                      "%6s  %5s  %7.2f m  %12.1f, %.1f %16.1f mm  %6.1f s  %8.1f s (%6.1f s)  %6.1f %%", label.c_str(),
                      robot.c_str(), v[0], v[1], v[2], v[3], v[4], v[5], v[6], 100 * v[7]);
    std::string text = line;
    // For a line of blanks alone, npos + 1 wraps to 0 and the whole text is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    std::printf("%s\n", text.c_str());
}

// A file's name or a value from a file as a message shows it: escaped and cut, so that a hostile file (or name)
// cannot reach the terminal with an escape sequence or a megabyte of text.
std::string quotedFile(const std::string& file)
{
    return station::safeQuote(file, station::longQuoteLength);
}
std::string shownValue(const nlohmann::json& value)
{
    return station::escaped(value.dump(), station::quoteLength);
}

// "'runs-2.jsonl' line 7"
std::string where(const std::string& file, size_t line)
{
    return quotedFile(file) + " line " + std::to_string(line);
}

// "1-4,9": the seeds, sorted, as ranges.
std::string seedRanges(const std::vector<TableRun>& runs)
{
    std::string text;
    for (size_t k = 0; k < runs.size();) {
        // Expects sorted runs. Seeds 1, 2, 3, 4, 9: the first pass stretches `end` from 0 to 3 and
        // writes "1-4", then k = 4 stands alone and adds ",9".
        size_t end = k;
        while (end + 1 < runs.size() && runs[end + 1].seed == runs[end].seed + 1) ++end;
        if (!text.empty()) text += ',';
        text += std::to_string(runs[k].seed);
        if (end > k) {
            text += '-';
            text += std::to_string(runs[end].seed);
        }
        k = end + 1;
    }
    return text;
}

// The program as the table compares it: its name without the folder, and its arguments.
nlohmann::json programOf(const nlohmann::json& summary)
{
    // Indexes a const object, which requires the key to exist, so call this only on a summary that
    // checkSummary() has passed.
    nlohmann::json argv = summary["program"].value("argv", nlohmann::json::array());
    if (!argv.empty() && argv[0].is_string()) {
        const std::string path = argv[0];
        // "/opt/bin/steer" becomes "steer"; without a slash, npos + 1 is 0 and the name stays
        // whole.
        argv[0] = path.substr(path.rfind('/') + 1);
    }
    return argv;
}

// The figures of every robot are numbers, and the fields the table and the comparison read are there.
void checkSummary(const nlohmann::json& summary, const std::string& at)
{
    // Throws at the first field that fails. The condition is evaluated before the call, so each
    // one tests contains() ahead of [] and relies on && stopping there: [] on a const object must
    // not meet a missing key.
    auto need = [&](bool ok, const std::string& field, const char* what) {
        if (!ok) throw SummarizeError(at + ": '" + field + "' is missing or not " + what);
    };
    need(summary.contains("arena") && summary["arena"].is_string(), "arena", "a string");
    for (const char* key : {"robots", "seconds", "loss"})
        need(summary.contains(key) && summary[key].is_number(), key, "a number");
    // Has to be an integer because readLine() converts it to the run's status.
    need(summary.contains("exit") && summary["exit"].is_number_integer(), "exit", "a whole number");
    need(summary.contains("program") && summary["program"].is_object() && summary["program"].contains("argv") &&
             summary["program"]["argv"].is_array(),
         "program.argv", "a list");
    need(summary.contains("per_robot") && summary["per_robot"].is_array(), "per_robot", "a list");
    // An empty list passes: printRun() then shows the run as a single row without figures.
    for (size_t k = 0; k < summary["per_robot"].size(); ++k) {
        const nlohmann::json& robot = summary["per_robot"][k];
        const std::string prefix = "per_robot[" + std::to_string(k) + "].";
        need(robot.is_object(), "per_robot[" + std::to_string(k) + "]", "an object");
        for (const Figure& f : figures)
            need(robot.contains(f.key) && robot[f.key].is_number(), prefix + f.key, "a number");
    }
}

// A run's rows, one per robot (a row without figures when it has none), its figures added to `rows`; returns its
// outcome.
std::string printRun(const TableRun& r, std::vector<FigureRow>& rows)
{
    const std::string result = runOutcome(r);
    const std::string seed = std::to_string(r.seed);
    // The null test comes first, since a null result has no "per_robot" to index.
    if (r.result.is_null() || r.result["per_robot"].empty()) {
        std::printf("%6s  %5s  %s\n", seed.c_str(), "-", result.c_str());
        return result;
    }
    for (const nlohmann::json& robot : r.result["per_robot"]) {
        FigureRow v {};
        for (int f = 0; f < figureCount; ++f) v[f] = robot.value(figures[f].key, 0.0);
        // One row per robot, not per run: a run with four robots weighs four times in the
        // statistics.
        rows.push_back(v);
        printRow(seed, std::to_string(robot.value("robot", 0)), v, true,
                 r.result.value("stop_packet", false) ? "received" : "NOT received", result);
    }
    return result;
}

// The mean, the (sample) standard deviation and the worst case of each figure over the rows.
void printStatistics(const std::vector<FigureRow>& rows)
{
    // Needs at least one row, for the division and for rows.front(); printRunTable() skips the
    // call when there is none.
    const auto count = static_cast<double>(rows.size());
    FigureRow mean {}, sd {}, worst {};
    for (int f = 0; f < figureCount; ++f) {
        // Starts from a real row, since starting from 0 would leave the least clearance or
        // distance stuck at 0.
        worst[f] = rows.front()[f];
        for (const auto& v : rows) {
            mean[f] += v[f] / count;
            worst[f] = figures[f].higherIsWorse ? std::max(worst[f], v[f]) : std::min(worst[f], v[f]);
        }
        // A second pass, because the deviations need the finished mean.
        for (const auto& v : rows) sd[f] += (v[f] - mean[f]) * (v[f] - mean[f]);
        // Values 2 and 4 have mean 3 and squares summing to 2, so sd = sqrt(2 / 1) = 1.41. A
        // single row gives 0 instead of dividing by 0.
        sd[f] = rows.size() > 1 ? std::sqrt(sd[f] / (count - 1)) : 0.0;
    }
    std::printf("\n");
    printRow("mean", "", mean, false, "", "");
    printRow("sd", "", sd, false, "", "");
    printRow("worst", "", worst, false, "", "");
}

// Reads files into one set of runs, remembering where the reference summary and each seed came from.
class RunReader {
public:
    RunSet set;

    void readFile(const std::string& file)
    {
        std::ifstream in(file);
        if (!in) throw SummarizeError("cannot read " + quotedFile(file) + ": " + std::strerror(errno));
        std::string text;
        size_t lineNumber = 0, runsInFile = 0;
        while (std::getline(in, text)) {
            // Blank lines count too, so that the number in a message matches the line in the file.
            ++lineNumber;
            // The '\r' lets an empty line with a Windows line ending pass as blank.
            if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
            readLine(text, where(file, lineNumber));
            ++runsInFile;
        }
        // getline() stops the loop at the end of the file and on a read error alike; bad() tells
        // them apart, and is tested first so that a failed read is not reported as a file without
        // runs.
        if (in.bad()) throw SummarizeError("cannot read " + quotedFile(file) + ": " + std::strerror(errno));
        if (runsInFile == 0) throw SummarizeError(quotedFile(file) + " holds no run");
    }

private:
    std::string referenceAt_;                // where the reference summary came from
    // Kept across files, so a seed repeated in another file is found as well.
    std::map<uint64_t, std::string> seenAt_; // seed: where it came from

    void readLine(const std::string& text, const std::string& at)
    {
        // With exceptions off, a malformed line yields a discarded value, tested next, rather than
        // a parse exception without file and line.
        const nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
        if (line.is_discarded() || !line.is_object())
            throw SummarizeError(at + " is not a JSON object: give the files that proxsteer-sim --json wrote");
        // Refuses -1 and 1.0 as well as a missing seed.
        if (!line.contains("seed") || !line["seed"].is_number_unsigned())
            throw SummarizeError(at + ": 'seed' is missing or not a whole number: not a line of proxsteer-sim "
                                      "--json");
        TableRun run;
        run.seed = line["seed"].get<uint64_t>();
        if (line.contains("per_robot")) { // a run's summary
            // Comes before "exit" is read below: its checks establish that the field is there and
            // an integer.
            takeSummary(line, at);
            run.result = line;
            run.status = line["exit"].get<int>();
        } else if (line.contains("exit") && line["exit"].is_number_integer()) { // a run that reported nothing
            // `result` stays null, so runOutcome() judges this run by its status alone, and it
            // adds nothing to the reference or the times.
            run.status = line["exit"].get<int>();
        } else {
            throw SummarizeError(at + ": neither 'per_robot' nor 'exit': not a line of proxsteer-sim --json");
        }
        // Times of this line may already be added, but the throw abandons the whole set, so no
        // wrong sum gets out.
        if (const auto seen = seenAt_.find(run.seed); seen != seenAt_.end())
            throw SummarizeError(at + ": seed " + std::to_string(run.seed) + " again, after " + seen->second +
                                 ": give each seed once");
        seenAt_[run.seed] = at;
        set.runs.push_back(std::move(run));
    }

    // A run's summary: checked, compared with the first, and its times added.
    void takeSummary(const nlohmann::json& line, const std::string& at)
    {
        checkSummary(line, at);
        // The first summary becomes the reference and then passes the comparisons below against
        // itself.
        if (set.reference.is_null()) {
            set.reference = line;
            referenceAt_ = at;
        }
        // Compares JSON values, not their text: 60 and 60.0 are equal.
        for (const char* key : {"arena", "robots", "seconds", "loss"})
            if (line[key] != set.reference[key])
                throw SummarizeError(at + ": '" + key + "' is " + shownValue(line[key]) + ", but " + referenceAt_ +
                                     " has " + shownValue(set.reference[key]) +
                                     ": give files of runs of one arena, number of robots, seconds, radio loss and "
                                     "program");
        if (programOf(line) != programOf(set.reference))
            throw SummarizeError(at + ": 'program.argv' is " + line["program"]["argv"].dump() + ", but " +
                                 referenceAt_ + " has " + set.reference["program"]["argv"].dump() +
                                 ": give files of runs of one program with the same arguments");
        set.simulated += line.value("simulated_s", 0.0);
        set.wall += line.value("wall_s", 0.0);
    }
};

// A run whose program sent no command packet: whether it ran at all, and how it ended.
std::string notStartedOutcome(const nlohmann::json& r, const nlohmann::json& program)
{
    if (!program.contains("end")) return "did not start"; // a stop signal came before it was started
    if (r.value("gave_up", false)) return "sent no command packet";
    if (!r.value("interrupted", nlohmann::json()).is_null()) return "interrupted";
    // A status that is null, absent or no integer goes on as -1.
    const nlohmann::json status = program.value("status", nlohmann::json());
    if (stationRefusedToStart(program.value("exited", false), status.is_number_integer() ? status.get<int>() : -1,
                              program.value("stderr", "")))
        return "did not start";
    return "ended before its first packet (" + station::escaped(program.value("end", "failed"), station::quoteLength) +
           ")";
}

} // namespace

// The order of the tests decides the outcome: no summary, then never started, interrupted, stopped
// talking, ended early, and only then the exit status. An interrupted run that is also incomplete
// therefore reads "interrupted".
std::string runOutcome(const TableRun& run)
{
    if (run.result.is_null()) {
        if (run.status == -1) return "not run";
        // Status 130 gives 130 - 128, "ended by signal 2"; status 3 gives "no summary (exit 3)".
        return run.status >= exitSignalBase ? "ended by signal " + std::to_string(run.status - exitSignalBase)
                                            : "no summary (exit " + std::to_string(run.status) + ")";
    }
    const nlohmann::json& r = run.result;
    const nlohmann::json program = r.value("program", nlohmann::json::object());
    if (!program.value("started", false)) return notStartedOutcome(r, program);
    if (!r["interrupted"].is_null()) return "interrupted";
    // A program killed before the run was complete counts the same as one that was given up on.
    if (r.value("gave_up", false) || (!r.value("complete", false) && program.value("killed", false)))
        return "stopped talking";
    if (!r.value("complete", false))
        return "ended by itself (" + station::escaped(program.value("end", "failed"), station::quoteLength) + ")";
    // Only complete runs get here. A status other than these two shows how the program ended.
    switch (run.status) {
    case exitOk: return "ok";
    case exitOutputFailed: return "output failed";
    default: return station::escaped(r["program"].value("end", "failed"), station::quoteLength);
    }
}

int printRunTable(const std::vector<TableRun>& runs)
{
    std::printf(
        "  seed  robot  travelled  contacts (obstacles, robots)  least clearance  stalled  not progressing (longest)  "
        "coverage  stop packet  result\n");
    std::vector<FigureRow> rows;
    int failures = 0;
    // Counts runs, not rows: a failed run with four robots adds 1.
    for (const TableRun& r : runs)
        if (printRun(r, rows) != "ok") ++failures;
    if (!rows.empty()) printStatistics(rows);
    std::printf("\n%zu runs, %d failed\n", runs.size(), failures);
    return failures;
}

RunSet readRuns(const std::vector<std::string>& files)
{
    RunReader reader;
    for (size_t k = 0; k < files.size(); ++k) {
        // Searches only the names before this one, and compares them as text. The same file under
        // another spelling gets past here, but its first repeated seed is refused in readLine().
        if (std::find(files.begin(), files.begin() + static_cast<long>(k), files[k]) !=
            files.begin() + static_cast<long>(k))
            throw SummarizeError(quotedFile(files[k]) + " is given twice");
        reader.readFile(files[k]);
    }
    RunSet set = std::move(reader.set);
    // Both seedRanges() and the order of the table's rows rest on this. Seeds are unique by now,
    // so the order is fully determined.
    std::sort(set.runs.begin(), set.runs.end(), [](const TableRun& a, const TableRun& b) { return a.seed < b.seed; });
    return set;
}

int summarize(const std::vector<std::string>& files)
{
    const RunSet set = readRuns(files);
    // No line had "per_robot", so there is no arena or program to name; the table still lists each
    // run's outcome and counts the failures.
    if (set.reference.is_null()) {
        std::printf("%zu runs from %zu file%s, none with a summary\n", set.runs.size(), files.size(),
                    files.size() == 1 ? "" : "s");
    } else {
        const nlohmann::json& r = set.reference;
        const int robots = r["robots"].get<int>();
        std::printf("arena %s, %d robot%s, %zu seeds (%s) from %zu file%s, %g s each, radio loss %g\n",
                    station::safeQuote(r["arena"].get<std::string>()).c_str(), robots, robots == 1 ? "" : "s",
                    set.runs.size(), seedRanges(set.runs).c_str(), files.size(), files.size() == 1 ? "" : "s",
                    r["seconds"].get<double>(), r["loss"].get<double>());
        std::printf("%.1f s simulated in %.1f s of wall-clock time, summed over the runs\n\n", set.simulated, set.wall);
    }
    return printRunTable(set.runs);
}

} // namespace sim
