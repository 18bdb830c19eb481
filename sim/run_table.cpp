// SPDX-License-Identifier: MIT
#include "run_table.h"

#include "input.h"
#include "station.h"
#include "world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace sim {

// Indexed by the Figure enum: robotFigures reads the key at f into v[f] and takes its rules from
// figureColumns[f], so these keys, the enum and the columns must keep one order. The array's size
// is fixed by figureCount, so a forgotten key would compile and leave a null pointer at the end.
const char* const figureKeys[figureCount] = {
    "travelled_m",       "obstacle_contacts",         "robot_contacts", "least_clearance_mm", "stalled_s",
    "not_progressing_s", "longest_not_progressing_s", "coverage"};

namespace {

using nlohmann::json;

// stationRefusedToStart compares the last line of standard error with this prefix, so it has to
// match the station's wording exactly, the space at the end included.
constexpr std::string_view stationLine = "emulated base station: "; // the start of the station's own lines

// The figures' columns: the heading's three lines, how a cell shows the value, and which way is worse.
struct Column {
    // Neighbouring columns belong together when these strings are equal, so the columns of one
    // group must stay adjacent.
    const char* group; // over the columns that share it ("contacts"); "" for none
    const char* name;
    const char* unit;
    int decimals;
    // Applied only when a cell is made; a FigureRow keeps the raw value. A coverage of 0.873 is
    // stored as such and shown as 87.3.
    double scale; // the value shown is the figure times this
    // Also decides how robotFigures reads the JSON value: as a whole number up to maxCount, or as
    // a real one.
    bool count;   // a whole number in a run's row (a mean has a decimal)
    bool higherIsWorse;
};
const Column figureColumns[figureCount] = {
    {"", "travelled", "m", 2, 1, false, false},
    {"contacts", "obst.", "", 1, 1, true, true},
    {"contacts", "robot", "", 1, 1, true, true},
    {"", "clearance", "mm", 1, 1, false, false},
    {"", "stalled", "s", 1, 1, false, true},
    {"not progressing", "total", "s", 1, 1, false, true},
    {"not progressing", "longest", "s", 1, 1, false, true},
    {"", "coverage", "%", 1, 100, false, false},
};

// One space between two columns.
size_t gapBefore(size_t column)
{
    return column == 0 ? 0 : 1;
}

// The precision is passed as an argument through "%.*f". Even maxFigure with two decimals takes 13
// characters, far below the buffer's 64.
std::string number(double v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

} // namespace

// Sets the least widths, those of the headings. Afterwards fit only ever widens a column, so each
// row should be fitted before the heading is printed, or the heading and the rows will not line
// up.
FigureTable::FigureTable(const char* first, const char* second)
{
    width_[0] = std::strlen(first);
    width_[1] = std::strlen(second);
    for (size_t f = 0; f < figureCount; ++f)
        width_[2 + f] = std::max(std::strlen(figureColumns[f].name), std::strlen(figureColumns[f].unit));
    // A group's name fits over its columns (and the gap before them).
    for (size_t f = 0; f < figureCount;) {
        // From here to `end` is one run of columns with the same group. Neighbours with no group
        // form a run too, but their empty name needs no room.
        size_t end = f + 1;
        while (end < figureCount && std::strcmp(figureColumns[end].group, figureColumns[f].group) == 0) ++end;
        size_t span = gapBefore(2 + f);
        for (size_t k = f; k < end; ++k) span += width_[2 + k] + (k > f ? gapBefore(2 + k) : 0);
        // The missing width goes to the group's first column. "not progressing" needs 15, while
        // the gaps and the columns "total" and "longest" give 1 + 5 + 1 + 7 = 14, so "total" grows
        // from 5 to 6. "contacts" needs 8 and has 12, so nothing changes.
        if (const size_t need = std::strlen(figureColumns[f].group); need > span) width_[2 + f] += need - span;
        f = end;
    }
    headings_[0] = first;
    headings_[1] = second;
}

// Both fit and printRow take their text from here, so a column is measured on the very strings
// that are printed, as long as both calls pass the same `whole`.
FigureTable::Cells FigureTable::cells(const std::string& first, const std::string& second, const FigureRow& v,
                                      bool whole) const
{
    Cells c;
    c[0] = first;
    c[1] = second;
    for (size_t f = 0; f < figureCount; ++f) {
        const Column& col = figureColumns[f];
        // Three contacts show as "3" in a run's row and as "3.0" among the statistics.
        c[2 + f] = number(v[f] * col.scale, whole && col.count ? 0 : col.decimals);
    }
    return c;
}

void FigureTable::fit(const std::string& first, const std::string& second, const FigureRow& v, bool whole)
{
    const Cells c = cells(first, second, v, whole);
    for (size_t k = 0; k < columns; ++k) width_[k] = std::max(width_[k], c[k].size());
}

// Builds the three lines side by side in one pass. Names and units are right-aligned to the end of
// their column, as the figures below them are.
void FigureTable::printHeading() const
{
    std::string groups, names, units;
    // Appends nothing when the line already reaches `to`; without that test the unsigned
    // subtraction would wrap to a huge count.
    auto pad = [](std::string& line, size_t to) { line.append(to > line.size() ? to - line.size() : 0, ' '); };
    size_t at = 0; // where the next column ends
    for (size_t k = 0; k < columns; ++k) {
        const size_t start = at + gapBefore(k);
        at = start + width_[k];
        const Column* col = k >= 2 ? &figureColumns[k - 2] : nullptr;
        // The subtraction cannot go below zero, because the constructor made every column at least
        // as wide as its name and unit.
        pad(names, at - (col ? std::strlen(col->name) : headings_[k].size()));
        names += col ? col->name : headings_[k];
        if (col) {
            pad(units, at - std::strlen(col->unit));
            units += col->unit;
        }
        // A group's name ends over its last column: the next column's figure (k - 1) is of another group.
        const bool lastOfGroup =
            col && *col->group && (k + 1 == columns || std::strcmp(figureColumns[k - 1].group, col->group) != 0);
        // The test for the last column comes first in the condition above: there k is 9, and
        // figureColumns[k - 1] would lie one past the end of the array.
        if (lastOfGroup) {
            pad(groups, at - std::strlen(col->group));
            groups += col->group;
        }
    }
    for (std::string* line : {&groups, &names, &units}) {
        // On a line with nothing but spaces the search gives npos, and npos + 1 wraps to 0, so the
        // whole line is erased and an empty one printed.
        line->erase(line->find_last_not_of(' ') + 1);
        std::printf("%s\n", line->c_str());
    }
}

void FigureTable::printRow(const std::string& first, const std::string& second, const FigureRow& v, bool whole,
                           const std::string& tail) const
{
    const Cells c = cells(first, second, v, whole);
    std::string line;
    for (size_t k = 0; k < columns; ++k) {
        // A cell wider than its column, from a row that was not fitted, is printed whole and
        // pushes the rest of its line to the right.
        line.append(gapBefore(k) + (width_[k] > c[k].size() ? width_[k] - c[k].size() : 0), ' ');
        line += c[k];
    }
    if (!tail.empty()) line += "  " + tail;
    line.erase(line.find_last_not_of(' ') + 1);
    std::printf("%s\n", line.c_str());
}

void FigureTable::printStatistic(const std::string& label, const FigureRow& v) const
{
    const Cells c = cells("", "", v, false);
    // The label starts at the left edge and may run across both leading columns, so this row
    // cannot go through printRow, which right-aligns each cell.
    std::string line = label;
    size_t at = width_[0] + gapBefore(1) + width_[1]; // where the columns before the figures end
    for (size_t k = 2; k < columns; ++k) {
        at += gapBefore(k) + width_[k];
        // `at` is an absolute position, so a label or cell that is too long costs only the
        // alignment of its neighbours: one space still separates them, and later columns fall back
        // into place. With leading widths 4 and 5 and "travelled" 9 wide, `at` is 20, and "mean"
        // and "1.25" get 12 spaces between them.
        line.append(at > line.size() + c[k].size() ? at - line.size() - c[k].size() : 1, ' ');
        line += c[k];
    }
    std::printf("%s\n", line.c_str());
}

void FigureTable::printBare(const std::string& first, const std::string& second, const std::string& text) const
{
    // Pads the two leading cells as printRow does, so these rows line up with those that have
    // figures.
    std::string line;
    line.append(width_[0] > first.size() ? width_[0] - first.size() : 0, ' ');
    line += first;
    line.append(gapBefore(1) + (width_[1] > second.size() ? width_[1] - second.size() : 0), ' ');
    line += second + "  " + text;
    std::printf("%s\n", line.c_str());
}

namespace {

// The fields of one JSON object that the table reads, each checked for presence, type and range, and named as the
// messages name it ("program.status").
class Fields {
public:
    // Keeps a reference to the object, not a copy: the JSON must outlive this reader.
    Fields(const json& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

    std::string name(const char* key) const { return prefix_ + key; }
    bool has(const char* key) const { return object_.contains(key); }
    // Only absence is an error here. A key whose value is null is returned, and the typed readers
    // decide whether null will do.
    const json& need(const char* key) const
    {
        const auto it = object_.find(key);
        if (it == object_.end()) throw FieldError("'" + name(key) + "' is missing");
        return *it;
    }
    // Never returns, which lets the readers convert the value right after their check without an
    // else branch.
    [[noreturn]] void wrong(const char* key, const std::string& expected) const
    {
        throw FieldError("'" + name(key) + "' is " + shownJson(need(key), station::quoteLength) + ", not " + expected);
    }
    double number(const char* key, double lo, double hi) const
    {
        const json& v = need(key);
        // The range test is written as a negated "inside", so that a NaN, for which every
        // comparison is false, is refused too.
        if (!v.is_number() || !(v.get<double>() >= lo && v.get<double>() <= hi))
            wrong(key, "a number from " + range(lo) + " to " + range(hi));
        return v.get<double>();
    }
    uint64_t whole(const char* key, uint64_t lo, uint64_t hi) const
    {
        const json& v = need(key);
        if (!wholeIn(v, lo, hi)) wrong(key, "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        return v.get<uint64_t>();
    }
    // A whole number within [lo, hi], or null (nullopt).
    std::optional<uint64_t> wholeOrNull(const char* key, uint64_t lo, uint64_t hi) const
    {
        // Null stands for "no value", but the key itself must still be there.
        const json& v = need(key);
        if (v.is_null()) return std::nullopt;
        if (!wholeIn(v, lo, hi))
            wrong(key, "null or a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
        return v.get<uint64_t>();
    }
    bool flag(const char* key) const
    {
        const json& v = need(key);
        if (!v.is_boolean()) wrong(key, "true or false");
        return v.get<bool>();
    }
    std::string text(const char* key) const
    {
        const json& v = need(key);
        if (!v.is_string()) wrong(key, "a string");
        return v.get<std::string>();
    }
    bool nullOrText(const char* key) const // whether it is a string
    {
        const json& v = need(key);
        if (!v.is_null() && !v.is_string()) wrong(key, "null or a string");
        return v.is_string();
    }
    const json& object(const char* key) const
    {
        const json& v = need(key);
        if (!v.is_object()) wrong(key, "an object");
        return v;
    }
    const json& list(const char* key) const
    {
        const json& v = need(key);
        if (!v.is_array()) wrong(key, "a list");
        return v;
    }

private:
    static bool wholeIn(const json& v, uint64_t lo, uint64_t hi)
    {
        // The JSON library stores a parsed integer without a minus sign as unsigned; the signed
        // branch below takes integers that were stored as signed. There the test for >= 0 must
        // precede the cast: -1 would become 2^64 - 1 and pass as a seed. A number such as 3.0 is a
        // float and is refused.
        if (v.is_number_unsigned()) return v.get<uint64_t>() >= lo && v.get<uint64_t>() <= hi;
        return v.is_number_integer() && v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) >= lo &&
               static_cast<uint64_t>(v.get<int64_t>()) <= hi;
    }
    static std::string range(double v)
    {
        char text[32];
        // Whole limits are written out in full, so that maxFigure reads 1000000000 and not 1e+09.
        std::snprintf(text, sizeof text, v == std::floor(v) && v < 1e15 ? "%.0f" : "%g", v);
        return text;
    }
    const json& object_;
    std::string prefix_;
};

constexpr uint64_t maxStatus = 255; // an exit status, or 128 + N for signal N
constexpr double maxFigure = 1e9;   // m, s, mm: a larger figure is no run's (86,400 s at most, 0.5 m/s at most)
constexpr uint64_t maxCount = uint64_t(1) << 53; // contacts: whole numbers a double holds exactly

// How the program ended, as the summary's 'program' object has it once it started or ended.
struct ProgramEnd {
    bool ended = false; // the object says how it ended (it started, or it exited or was killed before)
    bool exited = false, killed = false;
    int status = -1; // -1: none (killed by a signal)
    std::string end, stderrText;
};

ProgramEnd programEnd(const Fields& program)
{
    ProgramEnd p;
    if (!program.flag("started") && !program.has("end")) return p; // never executed: no more fields
    p.ended = true;
    p.exited = program.flag("exited");
    // value_or works in uint64_t, where -1 becomes 2^64 - 1; the cast to int turns it back into
    // -1, the mark for no exit status.
    p.status = static_cast<int>(program.wholeOrNull("status", 0, maxStatus).value_or(-1));
    p.killed = program.flag("killed");
    p.end = program.text("end");
    p.stderrText = program.text("stderr");
    return p;
}

// A run whose program sent no command packet: whether it ran at all, and how it ended.
std::string notStartedOutcome(const ProgramEnd& program, bool gaveUp, bool interrupted)
{
    if (!program.ended) return "did not start"; // a stop signal came before it was started
    // The order of these tests decides the text when several hold: giving up comes before an
    // interruption, and both come before what the program's own end suggests.
    if (gaveUp) return "sent no command packet";
    if (interrupted) return "interrupted";
    if (stationRefusedToStart(program.exited, program.status, program.stderrText)) return "did not start";
    return "ended before its first packet (" + station::escaped(program.end, station::quoteLength) + ")";
}

// The result column of a run with a summary; every field it may read is read (and so checked) whatever the outcome.
std::string outcomeOf(const Fields& summary, int status)
{
    const Fields program(summary.object("program"), "program.");
    const bool started = program.flag("started");
    // Read before the first return below, like the three flags after it, so that a malformed
    // summary is refused whatever its outcome.
    const ProgramEnd end = programEnd(program);
    const bool interrupted = summary.nullOrText("interrupted");
    const bool complete = summary.flag("complete");
    const bool gaveUp = summary.flag("gave_up");
    if (!started) return notStartedOutcome(end, gaveUp, interrupted);
    if (interrupted) return "interrupted";
    // From here on the program had started and nobody interrupted the run. An incomplete run whose
    // program was killed counts as silent; one whose program was not killed ended by itself.
    if (gaveUp || (!complete && end.killed)) return "stopped talking";
    if (!complete) return "ended by itself (" + station::escaped(end.end, station::quoteLength) + ")";
    // Only complete runs get here, so the status tells a good end from a failed output, and any
    // other status shows how the program ended.
    switch (status) {
    case exitOk: return "ok";
    case exitOutputFailed: return "output failed";
    default: return station::escaped(end.end, station::quoteLength);
    }
}

FigureRow robotFigures(const json& robot, size_t k)
{
    const std::string at = "per_robot[" + std::to_string(k) + "]";
    if (!robot.is_object())
        throw FieldError("'" + at + "' is " + shownJson(robot, station::quoteLength) + ", not an object");
    const Fields fields(robot, at + ".");
    // An entry must carry its own index: the second one has "robot": 1. The table labels rows by
    // position, so entries out of order would put figures under the wrong robot.
    if (fields.whole("robot", 0, maxWorldRobots - 1) != k) fields.wrong("robot", std::to_string(k) + " (its place)");
    FigureRow v {};
    for (size_t f = 0; f < figureCount; ++f) {
        const Column& col = figureColumns[f];
        const char* key = figureKeys[f];
        // maxCount is 2^53, so turning a count into a double loses nothing.
        if (col.count)
            v[f] = static_cast<double>(fields.whole(key, 0, maxCount));
        else
            v[f] = fields.number(key, 0, f == coverage ? 1 : maxFigure);
    }
    return v;
}

} // namespace

namespace {

// A run's summary: its row, every field the row and the result column read checked.
TableRun summaryRun(const Fields& fields, std::optional<int> exitStatus)
{
    TableRun run;
    run.seed = fields.whole("seed", 0, std::numeric_limits<uint64_t>::max());
    // The line's own 'exit' is checked even when the caller's status then replaces it.
    run.status = static_cast<int>(fields.whole("exit", 0, maxStatus));
    if (exitStatus) run.status = *exitStatus;
    run.summarized = true;
    const uint64_t robots = fields.whole("robots", 1, maxWorldRobots);
    // outcomeOf looks at the status, so run.status must have its final value by now.
    run.outcome = outcomeOf(fields, run.status);
    run.stopPacket = fields.flag("stop_packet");
    run.simulated = fields.number("simulated_s", 0, maxFigure);
    run.wall = fields.number("wall_s", 0, maxFigure);
    const json& perRobot = fields.list("per_robot");
    // An empty list is allowed, for a run in which no step was simulated; otherwise there must be
    // one entry per robot.
    if (!perRobot.empty() && perRobot.size() != robots)
        throw FieldError("'per_robot' has " + std::to_string(perRobot.size()) +
                         (perRobot.size() == 1 ? " entry for " : " entries for ") + std::to_string(robots) + " robots");
    for (size_t k = 0; k < perRobot.size(); ++k) run.robots.push_back(robotFigures(perRobot[k], k));
    return run;
}

} // namespace

TableRun tableRun(const json& line, std::optional<int> exitStatus)
{
    if (!line.is_object()) throw FieldError("the line is not a JSON object");
    const Fields fields(line, "");
    // A later format's fields may not mean what this one's do.
    if (fields.has("format_version")) fields.whole("format_version", 1, jsonFormatVersion);
    // The presence of 'per_robot', even as an empty list, marks a full summary. A line without it
    // needs only 'seed' and 'exit'.
    if (fields.has("per_robot")) return summaryRun(fields, exitStatus);
    if (!fields.has("exit")) throw FieldError("neither 'per_robot' nor 'exit'");
    return unreportedRun(fields.whole("seed", 0, std::numeric_limits<uint64_t>::max()),
                         static_cast<int>(fields.whole("exit", 0, maxStatus)));
}

RunSetting runSetting(const json& summary)
{
    const Fields fields(summary, "");
    RunSetting s;
    s.arena = fields.text("arena");
    s.robots = static_cast<int>(fields.whole("robots", 1, maxWorldRobots));
    s.seconds = fields.number("seconds", 0, maxFigure);
    s.loss = fields.number("loss", 0, 1);
    const Fields program(fields.object("program"), "program.");
    const json& argv = program.list("argv");
    // The edit of program[0] below relies on there being at least one entry.
    if (argv.empty()) program.wrong("argv", "a list of the program and its arguments");
    for (const json& a : argv) {
        if (!a.is_string()) program.wrong("argv", "a list of strings");
        s.program.push_back(a.get<std::string>());
    }
    // "/opt/a/run" has its last slash at 6, so 7 characters go and "run" stays. Without a slash
    // npos + 1 wraps to 0 and nothing is erased.
    s.program[0].erase(0, s.program[0].rfind('/') + 1);
    return s;
}

// Compares in a fixed order and stops at the first mismatch. The doubles are compared exactly,
// with no tolerance. A field added to RunSetting needs its own line here, or runs that differ in
// it will pass as alike.
std::optional<SettingDifference> difference(const RunSetting& a, const RunSetting& b)
{
    if (a.arena != b.arena) return SettingDifference {"arena", a.arena, b.arena};
    if (a.robots != b.robots) return SettingDifference {"robots", a.robots, b.robots};
    if (a.seconds != b.seconds) return SettingDifference {"seconds", a.seconds, b.seconds};
    if (a.loss != b.loss) return SettingDifference {"loss", a.loss, b.loss};
    if (a.program != b.program) return SettingDifference {"program.argv", a.program, b.program};
    return std::nullopt;
}

std::string shownJson(const json& value, size_t limit)
{
    // With the `replace` handler, invalid UTF-8 in a string is substituted; the library's default
    // would throw while an error message is being built.
    return station::escaped(value.dump(-1, ' ', false, json::error_handler_t::replace), limit);
}

// Drops all newlines at the end first, so "a\nb\n\n" gives "b". Text that is empty or only
// newlines gives an empty string.
std::string lastLine(const std::string& err)
{
    std::string last = err;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last.erase(0, last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    return last;
}

bool stationRefusedToStart(bool exited, int status, const std::string& err)
{
    // The status alone is not enough, since a program that did run may exit with the same number;
    // the station's prefix on the last line has to confirm it.
    return exited && (status == station::childCannotExecute || status == station::childCannotRestrict) &&
           lastLine(err).starts_with(stationLine);
}

TableRun unreportedRun(uint64_t seed, int status)
{
    TableRun run;
    run.seed = seed;
    run.status = status;
    // -1 is tested before the signal range. A status of 137 gives "ended by signal 9", and 1 gives
    // "no summary (exit 1)". None of these texts is "ok", so a run without a summary counts as
    // failed even with status 0.
    if (status == -1)
        run.outcome = "not run";
    else if (status >= exitSignalBase)
        run.outcome = "ended by signal " + std::to_string(status - exitSignalBase);
    else
        run.outcome = "no summary (exit " + std::to_string(status) + ")";
    return run;
}

namespace {

// A run's result column: its outcome, and a warning when its robots were left without the stop packet.
std::string resultText(const TableRun& r)
{
    // The warning exists only in the printed text: TableRun::ok() looks at the outcome, so it does
    // not by itself make a run count as failed.
    return r.stopPacket ? r.outcome : r.outcome + "; NO stop packet";
}

// The mean, the (sample) standard deviation and the worst case of each figure over the rows.
struct Statistics {
    FigureRow mean {}, sd {}, worst {};
};

// One figure's running mean and spread (Welford's), and its worst value so far.
struct Running {
    size_t count = 0;
    double mean = 0, squares = 0, worst = 0;
    void add(double v, bool higherIsWorse)
    {
        ++count;
        // The distance to the old mean is multiplied by the distance to the new one, so the spread
        // builds up without storing the values. For 2 and then 4 the mean goes from 2 to 3,
        // `squares` becomes 2 * 1 = 2, and sd is the square root of 2 / 1, about 1.41.
        const double delta = v - mean;
        mean += delta / static_cast<double>(count);
        squares += delta * (v - mean);
        // The first value always becomes the worst; otherwise the initial 0 would beat every
        // clearance, where lower is worse.
        if (count == 1 || (higherIsWorse ? v > worst : v < worst)) worst = v;
    }
    // Divides by count - 1, so a single value has to be caught here; its deviation is given as 0.
    double sd() const { return count > 1 ? std::sqrt(squares / static_cast<double>(count - 1)) : 0.0; }
};

Statistics statisticsOf(const std::vector<TableRun>& runs)
{
    // Each robot's row is one sample, so a run with three robots weighs three times as much as a
    // run with one. The worst values are found column by column and may come from different runs.
    std::array<Running, figureCount> figures;
    for (const TableRun& r : runs)
        for (const FigureRow& v : r.robots)
            for (size_t f = 0; f < figureCount; ++f) figures[f].add(v[f], figureColumns[f].higherIsWorse);
    Statistics s;
    for (size_t f = 0; f < figureCount; ++f) {
        s.mean[f] = figures[f].mean;
        s.sd[f] = figures[f].sd();
        s.worst[f] = figures[f].worst;
    }
    return s;
}

} // namespace

// Goes over the runs twice, because a width is known only once every row has been measured: first
// fit, then print.
int printRunTable(const std::vector<TableRun>& runs)
{
    FigureTable table("seed", "robot");
    bool anyFigures = false;
    for (const TableRun& r : runs)
        for (size_t k = 0; k < r.robots.size(); ++k) {
            table.fit(std::to_string(r.seed), std::to_string(k), r.robots[k], true);
            anyFigures = true;
        }
    const Statistics s = statisticsOf(runs);
    // The statistics are measured too, since their contacts carry a decimal and can be wider than
    // any count. Without figures they would be zeros of no meaning, so they are neither fitted nor
    // printed.
    if (anyFigures)
        for (const FigureRow* v : {&s.mean, &s.sd, &s.worst}) table.fit("", "", *v, false);
    table.printHeading();
    int failures = 0;
    for (const TableRun& r : runs) {
        // Counted once per run, not per printed row, so a failed run with several robots adds one.
        if (!r.ok()) ++failures;
        const std::string seed = std::to_string(r.seed);
        // Such a run was not fitted above, so a seed longer than the column shifts its own line
        // only.
        if (r.robots.empty()) table.printBare(seed, "-", r.outcome);
        for (size_t k = 0; k < r.robots.size(); ++k)
            table.printRow(seed, std::to_string(k), r.robots[k], true, resultText(r));
    }
    if (anyFigures) {
        std::printf("\n");
        table.printStatistic("mean", s.mean);
        table.printStatistic("sd", s.sd);
        table.printStatistic("worst", s.worst);
    }
    std::printf("\n%zu runs, %d failed\n", runs.size(), failures);
    return failures;
}
} // namespace sim
