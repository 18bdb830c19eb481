// SPDX-License-Identifier: MIT
// A --record file read into frames: by the header's names, whatever else it holds; each fault refused with its line.
#include <gtest/gtest.h>

#include <sstream>

#include "recording.h"

namespace {

// The recording's own header, as proxsteer writes it.
const std::string header =
    "time_s,robot,kind,group,prox0_counts,prox1_counts,prox2_counts,prox3_counts,prox4_counts,prox5_counts,"
    "prox6_counts,prox7_counts,ambient0_counts,ambient1_counts,ambient2_counts,ambient3_counts,ambient4_counts,"
    "ambient5_counts,ambient6_counts,ambient7_counts,ground0_counts,ground1_counts,ground2_counts,ground3_counts,"
    "ground_ambient0_counts,ground_ambient1_counts,ground_ambient2_counts,ground_ambient3_counts,acc_x_counts,"
    "acc_y_counts,acc_z_counts,battery_counts,selector,tv_remote,flags,right_byte,left_byte,right_speed_units,"
    "left_speed_units";
// Has to follow the number of names in header: the message for a short row quotes it.
constexpr int columns = 39;

// A row of the header's columns: time, robot and kind, then `cells` by column name, the rest empty.
std::string row(const std::string& time, const std::string& robot, const std::string& kind,
                const std::map<std::string, std::string>& cells = {})
{
    // Walking the header's own names puts the cells in its order. A name in `cells` that the
    // header lacks is dropped without a word, so a misspelt column leaves its cell empty.
    std::istringstream names(header);
    std::string name, out;
    for (int n = 0; std::getline(names, name, ','); ++n) {
        std::string cell = n == 0 ? time : n == 1 ? robot : n == 2 ? kind : "";
        // A cell given by name wins over the three fixed ones too.
        if (const auto at = cells.find(name); at != cells.end()) cell = at->second;
        out += (n ? "," : "") + cell;
    }
    return out;
}

// Feeds the lines one by one, then finishes. An exception from either call passes to the caller,
// which is how the test of the faults gets its messages; "run.csv" is the name they begin with.
replay::Recording read(const std::vector<std::string>& lines)
{
    replay::RecordingReader reader("run.csv");
    for (const std::string& l : lines) reader.line(l);
    return reader.finish();
}

uint16_t proximity(const replay::Recording& r, int robot, size_t frame, int sensor)
{
    // Robots are the outer order, then frames, then sensors: with 5 frames, robot 1's frame 2 is
    // the block number 1 * 5 + 2 = 7. An index past the end throws from at() and fails the test.
    return r.proximity.at((robot * r.frames + frame) * replay::proximitySensors + sensor);
}

TEST(Recording, ColumnsAreFoundByNameAndWhatIsUnknownIsLeftAlone)
{
    // A sequence column in front, a parameter column behind (quoted, with a comma), a kind of row not known yet,
    // CRLF line ends and a blank line at the end.
    auto wrap = [](const std::string& r, const std::string& n) { return n + "," + r + ",\"gain, 0.5\"\r"; };
    // The number given to wrap fills the sequence cell in front. The robots' rows are mixed in one
    // order of time, and the two stop rows share 0.031 s.
    const replay::Recording r = read({
        "sequence," + header + ",param_gain\r",
        wrap(row("0.004", "0", "command", {{"right_speed_units", "30"}, {"left_speed_units", "-5"}}), "1"),
        wrap(row("0.013", "1", "group", {{"group", "3"}, {"prox0_counts", "300"}, {"prox7_counts", "12"}}), "2"),
        wrap(row("0.020", "1", "group", {{"group", "4"}, {"prox4_counts", "77"}}), "3"),
        wrap(row("0.021", "0", "parameter"), "4"),
        wrap(row("0.025", "1", "gap"), "5"),
        wrap(row("0.031", "0", "stop", {{"right_speed_units", "0"}, {"left_speed_units", "0"}}), "6"),
        wrap(row("0.031", "1", "stop", {{"right_speed_units", "0"}, {"left_speed_units", "0"}}), "7"),
        "",
    });
    EXPECT_EQ(r.robots, 2);
    EXPECT_EQ(r.frames, 5u) << "0 to 40 ms: the last row, at 31 ms, first shows at 40 ms";
    // The header and the blank line do not count as rows; the parameter row does, and it is the
    // one in otherRows.
    EXPECT_EQ(r.rows, 7u);
    EXPECT_EQ(r.otherRows, 1u);
    EXPECT_DOUBLE_EQ(r.firstTime, 0.004);
    EXPECT_DOUBLE_EQ(r.lastTime, 0.031);
    // Frame f shows the rows up to f * 10 ms.
    EXPECT_EQ(r.commandRight.at(0), 0);
    EXPECT_EQ(r.seen.at(0), 0) << "nothing yet at 0 ms";
    // One value per robot and frame and robot 0 first, so the index is the frame itself. The row
    // at 4 ms is too late for frame 0 and shows at 10 ms.
    EXPECT_EQ(r.commandRight.at(1), 30);
    EXPECT_EQ(r.commandLeft.at(1), -5);
    EXPECT_EQ(r.seen.at(1), 2) << "a speed, no reading";
    // Robot 1's first reading is at 13 ms: after frame 1 at 10 ms, so it first shows in frame 2 at
    // 20 ms.
    EXPECT_EQ(proximity(r, 1, 1, 0), 0);
    EXPECT_EQ(proximity(r, 1, 2, 0), 300);
    EXPECT_EQ(proximity(r, 1, 2, 7), 12);
    EXPECT_EQ(proximity(r, 1, 2, 4), 77) << "20 ms is at frame 2, 13 ms before it";
    EXPECT_EQ(proximity(r, 1, 4, 0), 300) << "a reading holds until the next that carries it";
    EXPECT_EQ(r.commandRight.at(4), 0) << "the stop packet's speeds";
    // Frame 3 is at 30 ms, 1 ms before the stop rows, so the command's speed still holds there.
    EXPECT_EQ(r.commandRight.at(3), 30);
    // The gap at 25 ms lands on frame 3 and the stop at 31 ms on frame 4, the same rounding up to
    // the next frame as for the values. The stop rows of robots 0 and 1 give one marker between
    // them.
    ASSERT_EQ(r.markers.size(), 2u);
    EXPECT_EQ(r.markers[0].what, "gap");
    EXPECT_EQ(r.markers[0].robot, 1);
    EXPECT_EQ(r.markers[0].frame, 3u);
    EXPECT_EQ(r.markers[1].what, "stop") << "one marker for the packet's four rows";
    EXPECT_EQ(r.markers[1].frame, 4u);
}

TEST(Recording, EachFaultIsRefusedWithItsLineAndWhatIsWrong)
{
    const std::string group = row("0.1", "0", "group", {{"group", "3"}, {"prox0_counts", "5"}});
    struct Case {
        std::vector<std::string> lines;
        std::string message;
    };
    std::string noProx3 = header;
    // Renaming keeps the number of columns, so what the reader can object to is the missing name
    // and not the count of cells.
    noProx3.replace(noProx3.find("prox3_counts"), 12, "prox3_count");
    // Several values sit just outside a limit: 65536 after 65535, -129 before -128, 3600.5 after
    // 3600, and a line one byte over maxLineBytes. "-0" is refused although it equals 0, and a
    // command with one speed is refused for the empty cell of the other.
    const std::vector<Case> cases = {
        {{}, "run.csv: empty: not a --record file of proxsteer"},
        {{header}, "run.csv: no rows after the header"},
        {{"a,b,c"},
         "run.csv:1: no column time_s: not a --record file of proxsteer (its columns: RECORD in man proxsteer)"},
        {{noProx3, group},
         "run.csv:1: no column prox3_counts: not a --record file of proxsteer (its columns: RECORD in man proxsteer)"},
        {{header + ",robot"}, "run.csv:1: the column robot twice"},
        {{header, group, "0.2,0,group,3"}, "run.csv:3: 4 cells where the header has " + std::to_string(columns)},
        {{header, row("soon", "0", "command")}, "run.csv:2: time_s: 'soon' is not a time in seconds"},
        {{header, row("-1", "0", "command")}, "run.csv:2: time_s: '-1' is not a time in seconds"},
        {{header, row("nan", "0", "command")}, "run.csv:2: time_s: 'nan' is not a time in seconds"},
        {{header, group, row("0.05", "0", "group", {{"group", "3"}})},
         "run.csv:3: time_s 0.05 comes before the row above's 0.100: a recording's rows are in the order of their "
         "times"},
        {{header, row("3600.5", "0", "gap")},
         "run.csv:2: time_s 3600.5 is past the 3600 s a page holds: keep the rows up to then (awk -F, 'NR == 1 || "
         "$1 <= 3600' FILE > PART.csv)"},
        {{header, row("0.1", "4", "gap")}, "run.csv:2: robot: '4' is not a whole number from 0 to 3"},
        {{header, row("0.1", "-0", "gap")}, "run.csv:2: robot: '-0' is not a whole number from 0 to 3"},
        {{header, row("0.1", "0", "group", {{"group", "7"}})},
         "run.csv:2: group: '7' is not a whole number from 3 to 6"},
        {{header, row("0.1", "0", "group", {{"group", "3"}, {"prox5_counts", "65536"}})},
         "run.csv:2: prox5_counts: '65536' is not a whole number from 0 to 65535"},
        {{header, row("0.1", "0", "group", {{"group", "3"}, {"prox5_counts", "1.5"}})},
         "run.csv:2: prox5_counts: '1.5' is not a whole number from 0 to 65535"},
        {{header, row("0.1", "0", "command", {{"right_speed_units", "30"}})},
         "run.csv:2: left_speed_units: '' is not a whole number from -128 to 127"},
        {{header, row("0.1", "0", "stop", {{"right_speed_units", "-129"}, {"left_speed_units", "0"}})},
         "run.csv:2: right_speed_units: '-129' is not a whole number from -128 to 127"},
        {{header, row("0.1", "0", "command", {{"right_byte", "\"0x9e"}})}, "run.csv:2: a quoted cell is not closed"},
        {{header, std::string(replay::maxLineBytes + 1, 'x')},
         "run.csv:2: a line of over " + std::to_string(replay::maxLineBytes) + " bytes: not a recording"},
    };
    for (const Case& c : cases) {
        try {
            // Reached when nothing was thrown. It records the failure without leaving the loop, so
            // the remaining cases still run.
            read(c.lines);
            ADD_FAILURE() << "taken: " << c.message;
        } catch (const replay::RecordingError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

} // namespace
