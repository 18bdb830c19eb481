// SPDX-License-Identifier: MIT
// The table of a set of runs: a row per seed and robot, then the mean, the standard deviation and the worst case of
// each figure. A batch (--seeds) folds its runs' summaries into it as they come; --summarize (summarize.h) reads them
// from JSON-lines files. The figures' columns are the same in a run's own summary (report.h).
//
// A run is kept as its table row alone (TableRun: a few numbers per robot), never as its JSON, so that a table of
// 100,000 runs takes a few tens of megabytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

// proxsteer-sim's exit statuses: this table, README's, --help's and the manual page's are the same.
enum Exit : int {
    exitOk = 0,           // the whole time simulated and the program exited with 0 (batch: every run did)
    exitRunFailed = 1,    // the program exited otherwise or stopped talking (batch: a run failed)
    exitRefused = 2,      // a bad option or arena, or an output that cannot be written: nothing ran
    exitNotStarted = 3,   // the program could not be started, or ended before its first command packet
    exitOutputFailed = 4, // an output could not be written after the run
    exitInternal = 125,   // the simulator itself failed (for instance the emulated base station)
    exitSignalBase = 128, // + N: interrupted by signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP), summary printed
};

// The figures of one robot in one run, in the table's order (the summary's per_robot keys: figureKeys).
enum Figure : int {
    travelled,             // m
    obstacleContacts,      // contacts with walls and obstacles
    robotContacts,         // contacts with other robots
    leastClearance,        // mm
    stalled,               // s
    notProgressing,        // s
    longestNotProgressing, // s
    coverage,              // share, 0 to 1
    figureCount
};
using FigureRow = std::array<double, figureCount>;
extern const char* const figureKeys[figureCount]; // "travelled_m", ...

// One run as the table shows it.
struct TableRun {
    uint64_t seed = 0;
    int status = -1;                // its exit status, 128 + N for signal N; -1 when it was never started
    bool summarized = false;        // it reported a summary
    std::string outcome;            // the result column: "ok", "did not start", "stopped talking", "interrupted", ...
    bool stopPacket = false;        // the stop packet went out (wheels at 0)
    double simulated = 0, wall = 0; // s
    std::vector<FigureRow> robots;  // one per robot; none when no step was simulated

    bool ok() const { return outcome == "ok"; }
};

// A field of a summary that is missing, of the wrong type or out of range: its name as the messages give it
// ("per_robot[0].stalled_s") and what is wrong with it.
struct FieldError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The summary format that runSummary writes ("format_version"); a line without one is of format 1, whose fields are
// the same. The table reads formats 1 to this one.
constexpr int jsonFormatVersion = 2;

// The table's row of one JSON line as --json writes it: a run's summary (it has 'per_robot'), or a batch's line for
// a run that reported none ('seed' and 'exit'), of a format it knows. Every field it reads is checked for presence,
// type and range. `exitStatus`: the run's own status where it is known otherwise (a batch's child's), in place of the
// line's 'exit'. Throws FieldError.
TableRun tableRun(const nlohmann::json& line, std::optional<int> exitStatus = std::nullopt);
// A run that reported no summary: it ended with `status` (-1: it was never started).
TableRun unreportedRun(uint64_t seed, int status);

// What every run of one table shares (a table of runs of different settings would mean nothing). A grouping key of
// a later table (a rule's parameters) is one more field.
struct RunSetting {
    std::string arena;
    int robots = 0;
    double seconds = 0, loss = 0;
    // Its name without the folder (where it lies differs from host to host), then its arguments.
    std::vector<std::string> program;
};
// The setting of a run's summary. Throws FieldError.
RunSetting runSetting(const nlohmann::json& summary);
// The first field in which two settings differ ("arena", "program.argv"), and what each has there; none when they
// are the same.
struct SettingDifference {
    std::string field;
    nlohmann::json mine, theirs;
};
std::optional<SettingDifference> difference(const RunSetting& mine, const RunSetting& theirs);

// A JSON value from a file as a message shows it: escaped and cut after `limit` bytes, so that a hostile file cannot
// reach the terminal with an escape sequence or a megabyte of text.
std::string shownJson(const nlohmann::json& value, size_t limit);

// The last line of a program's standard error, without its newline.
std::string lastLine(const std::string& err);

// The station's own refusal to start the program (it was never executed), from how the child ended and the last
// line of its standard error.
bool stationRefusedToStart(bool exited, int status, const std::string& err);

// The figures' columns as a run's summary and the table of runs print them: three heading lines (a group's name,
// the columns' names, their units) and a row per robot, each column as wide as its widest cell, so that with
// figures of the usual sizes a row fits 80 columns. Two columns come before the figures ("seed" and "robot", or
// "robot" and "address"); a row may end in free text (a run's result).
class FigureTable {
public:
    FigureTable(const char* first, const char* second);
    // Widens the columns to a row's cells; `whole`: the contacts as counts, else with a decimal (a mean).
    void fit(const std::string& first, const std::string& second, const FigureRow& v, bool whole);
    void printHeading() const;
    void printRow(const std::string& first, const std::string& second, const FigureRow& v, bool whole,
                  const std::string& tail = "") const;
    // A row of statistics: `label` ("mean") over the two columns before the figures, the figures with a decimal.
    void printStatistic(const std::string& label, const FigureRow& v) const;
    // A row without figures: the two columns, then the text.
    void printBare(const std::string& first, const std::string& second, const std::string& text) const;

    static constexpr size_t columns = 2 + figureCount;
    using Cells = std::array<std::string, columns>;

private:
    Cells cells(const std::string& first, const std::string& second, const FigureRow& v, bool whole) const;
    std::array<size_t, columns> width_ {};
    std::array<std::string, 2> headings_;
};

// Prints on standard output the table's heading, a row per seed and robot, the mean, sd and worst of each figure, and
// "N runs, F failed"; returns F, the runs whose outcome is not "ok".
int printRunTable(const std::vector<TableRun>& runs);

} // namespace sim
