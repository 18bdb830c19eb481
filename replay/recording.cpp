// SPDX-License-Identifier: MIT
#include "recording.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <unistd.h>

#include "input.h"
#include "output_file.h"

namespace replay {
namespace {

// Listed by sensor number: header() stores the column of name k in proximity_[k], and take()
// writes that cell to nowProximity[k], so the order here decides which bar a reading feeds.
const char* const proximityNames[proximitySensors] = {"prox0_counts", "prox1_counts", "prox2_counts", "prox3_counts",
                                                      "prox4_counts", "prox5_counts", "prox6_counts", "prox7_counts"};
constexpr uint8_t readingSeen = 1, speedSeen = 2; // Recording::seen's bits
constexpr long maxCount = 65535;                  // a reading's 16 bits
constexpr long lowestSpeed = -128, highestSpeed = 127;
constexpr int firstGroup = 3, lastGroup = 6;
constexpr double sensorStep = -45;    // degrees from one sensor to the next: clockwise
constexpr double readingScale = 1000; // counts at a bar's full length, unless readings went higher
constexpr size_t readBytes = 64 * 1024;

// The frame that first shows a row of time `t`: frame f shows the rows up to f * frameSeconds.
size_t frameOf(double t)
{
    // The small tolerance keeps a time that lies on a frame boundary in its own frame: 0.07 / 0.01
    // comes out a hair above 7 in floating point and would otherwise round up to 8. A time between
    // frames goes to the later one: 0.013 s is frame 2. The floor at 0 keeps a negative value out
    // of the unsigned cast.
    return static_cast<size_t>(std::max(0.0, std::ceil(t / frameSeconds - 1e-6)));
}

std::string seconds(double t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", t);
    return text;
}

} // namespace

RecordingReader::RecordingReader(std::string name) : name_(std::move(name)) {}

// Names the line that line() counted last, so it suits faults within a line; finish() throws for
// the file as a whole without a number.
void RecordingReader::fail(const std::string& what) const
{
    throw RecordingError(name_ + ":" + std::to_string(lineNumber_) + ": " + what);
}

std::vector<std::string> RecordingReader::split(std::string_view text) const
{
    // As RFC 4180 within one line: a cell in double quotes may hold commas, and "" for a quote.
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (size_t n = 0; n < text.size(); ++n) {
        const char c = text[n];
        if (!quoted && c == ',') {
            cells.emplace_back();
        } else if (!quoted && c == '"' && cells.back().empty()) {
            // A quote opens a quoted cell only while the cell is still empty; after other unquoted
            // text it is kept as a plain character.
            quoted = true;
        } else if (quoted && c == '"') {
            const bool doubled = n + 1 < text.size() && text[n + 1] == '"';
            if (doubled) cells.back() += '"';
            // A doubled quote adds one quote, skips its second half and stays inside the cell; a
            // single one closes it. So "a""b" gives a"b.
            n += doubled ? 1 : 0;
            quoted = doubled;
        } else {
            cells.back() += c;
        }
    }
    // The reader hands over one line at a time, so a quoted cell cannot continue on the next one.
    if (quoted) fail("a quoted cell is not closed");
    return cells;
}

void RecordingReader::header(const std::vector<std::string>& names)
{
    // A filled names_ is also how line() knows that the header has been read.
    names_ = names;
    auto find = [&](const char* name) {
        const auto at = std::find(names.begin(), names.end(), name);
        if (at == names.end())
            fail(std::string("no column ") + name +
                 ": not a --record file of proxsteer (its columns: RECORD in man proxsteer)");
        // A name that occurs twice would leave it open which column holds the values, so it is
        // refused rather than the first one taken.
        if (std::find(at + 1, names.end(), name) != names.end()) fail(std::string("the column ") + name + " twice");
        return static_cast<int>(at - names.begin());
    };
    time_ = find("time_s");
    robot_ = find("robot");
    kind_ = find("kind");
    group_ = find("group");
    for (int k = 0; k < proximitySensors; ++k) proximity_[k] = find(proximityNames[k]);
    right_ = find("right_speed_units");
    left_ = find("left_speed_units");
}

// Turns a cell into a number within lowest to highest, or fails with the column's name. The
// magnitude is bounded before it is cast to long, so the cast cannot overflow. For speeds the
// bound is 128: "-128" passes, while "128" gets through the magnitude test and is refused by the
// comparison with highest.
int RecordingReader::whole(const std::string& cell, int column, long lowest, long highest) const
{
    const bool negative = lowest < 0 && !cell.empty() && cell[0] == '-'; // a sign only where a value may be below 0
    uint64_t magnitude = 0;
    const bool parsed = station::parseWhole(std::string_view(cell).substr(negative ? 1 : 0), magnitude) &&
                        magnitude <= static_cast<uint64_t>(std::max(-lowest, highest));
    const long value = negative ? -static_cast<long>(magnitude) : static_cast<long>(magnitude);
    if (!parsed || value < lowest || value > highest)
        fail(names_[column] + ": " + station::safeQuote(cell) + " is not a whole number from " +
             std::to_string(lowest) + " to " + std::to_string(highest));
    return static_cast<int>(value);
}

// Checks a row's time and gives its frame. Equal times are accepted, as several rows may share
// one. The upper limit also bounds memory, since every track stores every frame up to the last
// row.
size_t RecordingReader::frameAt(const std::string& cell)
{
    double t = 0;
    if (!station::parseDecimal(cell, t)) fail("time_s: " + station::safeQuote(cell) + " is not a time in seconds");
    if (t < latestTime_)
        fail("time_s " + cell + " comes before the row above's " + seconds(latestTime_) +
             ": a recording's rows are in the order of their times");
    if (t > maxRecordingSeconds)
        fail("time_s " + cell + " is past the " + std::to_string(static_cast<int>(maxRecordingSeconds)) +
             " s a page holds: keep the rows up to then (awk -F, 'NR == 1 || $1 <= " +
             std::to_string(static_cast<int>(maxRecordingSeconds)) + "' FILE > PART.csv)");
    // take() counts a row only at its end, so rows is still 0 while the first one is being read.
    if (out_.rows == 0) out_.firstTime = t;
    latestTime_ = out_.lastTime = t;
    return frameOf(t);
}

// Repeats each robot's current values for the frames from filled_ up to, but not including,
// `frames`. All tracks grow together and so keep equal lengths; nothing happens when that many are
// filled already.
void RecordingReader::fillTo(size_t frames)
{
    for (; filled_ < frames; ++filled_)
        for (Track& t : tracks_) {
            t.proximity.insert(t.proximity.end(), std::begin(t.nowProximity), std::end(t.nowProximity));
            t.commandRight.push_back(t.nowRight);
            t.commandLeft.push_back(t.nowLeft);
            t.seen.push_back(t.nowSeen);
        }
}

void RecordingReader::take(const std::vector<std::string>& cells)
{
    const size_t frame = frameAt(cells[time_]);
    const int robot = whole(cells[robot_], robot_, 0, recordedRobots - 1);
    // This has to come before the values change. With a row at 0.013 s, frames 0 and 1 are written
    // with the old values, and frame 2 is left for a later call, so the last of several rows in
    // one frame wins.
    fillTo(frame); // the frames before this row's show the values before it
    Track& t = tracks_[robot];
    const std::string& kind = cells[kind_];
    if (kind == "group") {
        // Called for its range check alone; the number is not kept.
        whole(cells[group_], group_, firstGroup, lastGroup);
        // An empty cell leaves the sensor's earlier reading in place.
        for (int k = 0; k < proximitySensors; ++k)
            if (!cells[proximity_[k]].empty())
                t.nowProximity[k] = static_cast<uint16_t>(whole(cells[proximity_[k]], proximity_[k], 0, maxCount));
        t.nowSeen |= readingSeen;
    } else if (kind == "command" || kind == "stop") {
        t.nowRight = static_cast<int8_t>(whole(cells[right_], right_, lowestSpeed, highestSpeed));
        t.nowLeft = static_cast<int8_t>(whole(cells[left_], left_, lowestSpeed, highestSpeed));
        t.nowSeen |= speedSeen;
        // Stop rows that follow one another in the same frame share one marker, which stands for
        // all robots.
        const bool noted =
            !out_.markers.empty() && out_.markers.back().what == kind && out_.markers.back().frame == frame;
        if (kind == "stop" && !noted) out_.markers.push_back({frame, -1, kind});
    } else if (kind == "gap") {
        out_.markers.push_back({frame, robot, kind});
    } else {
        ++out_.otherRows;
    }
    // The highest number decides: rows of robot 2 alone give three robots, the first two with
    // nothing seen.
    out_.robots = std::max(out_.robots, robot + 1);
    ++out_.rows;
}

void RecordingReader::line(std::string_view text)
{
    // Blank lines count too, so that messages give the line an editor shows.
    ++lineNumber_;
    if (text.size() > maxLineBytes) fail("a line of over " + std::to_string(maxLineBytes) + " bytes: not a recording");
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (names_.empty()) {
        header(split(text));
        return;
    }
    if (text.empty()) return; // a blank line, as at the end of a file edited by hand
    const std::vector<std::string> cells = split(text);
    // take() indexes cells by the header's column positions, which this check keeps in range.
    if (cells.size() != names_.size())
        fail(std::to_string(cells.size()) + " cells where the header has " + std::to_string(names_.size()));
    take(cells);
}

Recording RecordingReader::finish()
{
    if (names_.empty()) throw RecordingError(name_ + ": empty: not a --record file of proxsteer");
    if (out_.rows == 0) throw RecordingError(name_ + ": no rows after the header");
    // The frame that shows the last row is included: a last time of 0.013 s gives frames 0 to 2,
    // three in all.
    fillTo(frameOf(out_.lastTime) + 1);
    // The collected data is moved out, so the reader is used up after this call.
    Recording r = std::move(out_);
    r.frames = filled_;
    // Appending whole tracks one after another makes the vectors robot-major: robot k's frame f is
    // at k * frames + f, and its proximity readings start at eight times that.
    for (int k = 0; k < r.robots; ++k) {
        const Track& t = tracks_[k];
        r.proximity.insert(r.proximity.end(), t.proximity.begin(), t.proximity.end());
        r.commandRight.insert(r.commandRight.end(), t.commandRight.begin(), t.commandRight.end());
        r.commandLeft.insert(r.commandLeft.end(), t.commandLeft.begin(), t.commandLeft.end());
        r.seen.insert(r.seen.end(), t.seen.begin(), t.seen.end());
    }
    return r;
}

Recording readRecording(const std::string& path)
{
    const std::string shown = station::shownPath(path);
    station::UniqueFd fd;
    int error = 0;
    switch (station::openRegularForReading(path, fd, error)) {
    case station::Opened::File: break;
    case station::Opened::CannotOpen: throw RecordingError("cannot read " + shown + ": " + std::strerror(error));
    case station::Opened::Directory: throw RecordingError(shown + " is a folder, not a recording");
    case station::Opened::NotRegular: throw RecordingError(shown + " is not a regular file: give a recording's file");
    }
    RecordingReader reader(shown);
    std::string pending;
    char chunk[readBytes];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw RecordingError("cannot read " + shown + ": " + std::strerror(errno));
        if (got == 0) break;
        // `pending` carries the unfinished end of one chunk over to the next, so a line may span
        // several reads.
        pending.append(chunk, static_cast<size_t>(got));
        size_t from = 0;
        for (size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1)
            reader.line(std::string_view(pending).substr(from, end - from));
        // Done once all complete lines of the chunk are handled, as the views passed to line()
        // point into this string.
        pending.erase(0, from);
        // Without this, a file with no line breaks would be gathered in memory whole.
        if (pending.size() > maxLineBytes) reader.line(pending); // refused: too long
    }
    // The last line may lack its line break.
    if (!pending.empty()) reader.line(pending);
    return reader.finish();
}

Page recordingPage(const Recording& recording, const std::string& fileName)
{
    using nlohmann::json;
    json robots = json::array(), markers = json::array(), angles = json::array();
    for (int k = 0; k < recording.robots; ++k) robots.push_back({{"name", "robot " + std::to_string(k)}});
    for (const Marker& m : recording.markers)
        markers.push_back({{"frame", m.frame}, {"robot", m.robot}, {"what", m.what}});
    for (int k = 0; k < proximitySensors; ++k) angles.push_back(k * sensorStep);
    // Sets the full length of a bar below: a highest reading of 600 leaves it at 1000, one of 1800
    // raises it to 1800. An empty vector has no largest element to dereference, hence the 0.
    const uint16_t highest =
        recording.proximity.empty() ? 0 : *std::max_element(recording.proximity.begin(), recording.proximity.end());
    std::string first = std::to_string(recording.rows) + " rows from " + seconds(recording.firstTime) + " s to " +
                        seconds(recording.lastTime) + " s of the program's clock; " +
                        (recording.robots == 1 ? "robot 0" : "robots 0 to " + std::to_string(recording.robots - 1));
    json lines = json::array({first});
    if (recording.otherRows > 0)
        lines.push_back("not shown: " + std::to_string(recording.otherRows) + " rows of other kinds");
    Page page;
    page.meta = {
        {"format", 1},
        {"kind", "recording"},
        {"title", "proxsteer's recording " + fileName},
        {"lines", lines},
        {"notes", json::array({"No positions: a --record file holds what each robot read and the speeds it was sent, "
                               "not where it was. Each robot is drawn in a place of its own, facing up, with its "
                               "eight proximity readings as bars around it and its wheels' speeds as arrows."})},
        {"stepSeconds", frameSeconds},
        {"frames", recording.frames},
        {"robots", robots},
        {"body", {{"sensorAngles", angles}, {"atContact", std::max<double>(readingScale, highest)}}},
        {"markers", markers}};
    page.add("proximity", recording.proximity, 1, 0, proximitySensors);
    page.add("commandRight", recording.commandRight);
    page.add("commandLeft", recording.commandLeft);
    page.add("seen", recording.seen);
    return page;
}

} // namespace replay
