// SPDX-License-Identifier: MIT
// --record through the emulated base station: the rows, the flush while running, a full disk, a file that
// cannot be opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"
#include "test_support.h"

namespace e2e {
namespace {

using station::RunResult;
using Row = std::vector<std::string>;

constexpr int groupBytes = 16;

std::vector<Row> readCsv(const std::string& path)
{
    std::vector<Row> rows;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        Row row;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) row.push_back(field);
        if (!line.empty() && line.back() == ',') row.emplace_back();
        rows.push_back(row);
    }
    return rows;
}

// The value of column `name` in `row`, by the header.
std::string field(const std::vector<Row>& rows, const Row& row, const std::string& name)
{
    const Row& header = rows.at(0);
    const auto at = std::find(header.begin(), header.end(), name);
    if (at == header.end()) return "<no column " + name + ">";
    const size_t n = static_cast<size_t>(at - header.begin());
    return n < row.size() ? row[n] : "<short row>";
}

struct TempDir : testsupport::TemporaryFolder {
    TempDir() : TemporaryFolder("proxsteer-record") {}
    const std::string path = str();
};

Launch recording(const std::string& file, std::vector<std::string> more = {})
{
    Launch how;
    how.options.argv.insert(how.options.argv.end(), {"--record", file});
    how.options.argv.insert(how.options.argv.end(), more.begin(), more.end());
    return how;
}

void put16(Bytes& b, int offset, uint16_t value)
{
    b[offset] = value & 0xFF;
    b[offset + 1] = value >> 8;
}

// "0x9e": a wheel byte as the file writes it.
std::string hexByte(uint8_t byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

// The columns a row of each kind fills besides time_s, robot and kind.
const std::vector<std::string> speedColumns = {"right_byte", "left_byte", "right_speed_units", "left_speed_units"};

// Every command and stop row against the packet the base station received: four rows per packet, blocks in order,
// each block's bytes and the speeds they stand for in their own columns and nothing else filled.
void expectPacketRows(const std::vector<Row>& rows, const RunResult& result)
{
    size_t blockRows = 0;
    for (size_t n = 1; n < rows.size(); ++n) {
        const Row& row = rows[n];
        if (row.at(2) != "command" && row.at(2) != "stop") continue;
        const size_t packet = blockRows / 4;
        const int block = static_cast<int>(blockRows % 4);
        ++blockRows;
        ASSERT_LT(packet, result.packets.size()) << "row " << n << ": more packet rows than packets";
        SCOPED_TRACE("row " + std::to_string(n) + ", packet " + std::to_string(packet) + ", block " +
                     std::to_string(block));
        const station::RobotCommand c = station::robotCommand(result.packets[packet].bytes.data(), block);
        EXPECT_EQ(row.at(1), std::to_string(block));
        EXPECT_EQ(row.at(2), packet + 1 == result.packets.size() ? "stop" : "command");
        EXPECT_EQ(field(rows, row, "right_byte"), hexByte(c.rightByte));
        EXPECT_EQ(field(rows, row, "left_byte"), hexByte(c.leftByte));
        EXPECT_EQ(field(rows, row, "right_speed_units"), std::to_string(c.right));
        EXPECT_EQ(field(rows, row, "left_speed_units"), std::to_string(c.left));
        for (size_t column = 3; column < rows[0].size(); ++column)
            if (std::find(speedColumns.begin(), speedColumns.end(), rows[0][column]) == speedColumns.end()) {
                EXPECT_EQ(row.at(column), "") << "column " << rows[0][column];
            }
    }
    EXPECT_EQ(blockRows, 4 * result.packets.size()) << "four rows for every packet sent";
}

// Every test's scratch folder, and the two setups tests share: a recorded run of scripted answers whose rows are
// then read, and the program run under a shell line that sets up its surroundings first.
class Record : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path.empty()); }

    // --record FILE (in the scratch folder) and `more`, `packets` packets answered in turn by `answers`: the run,
    // which ends after the stop with status 0, and the rows it recorded.
    RunResult recordedRun(const std::string& name, std::vector<std::string> more, uint64_t packets,
                          std::vector<Answer> answers, std::vector<Row>* rows) const
    {
        const std::string file = dir.path + "/" + name;
        Launch how = recording(file, std::move(more));
        how.options.stopAfterPackets = packets;
        RunResult result = run(how, scripted(std::move(answers)));
        EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
        *rows = readCsv(file);
        return result;
    }

    // --record FILE, the program started by the bash command line `line`, in which "$0" "$@" is the program and
    // its arguments (the line may redirect its output or set a limit first).
    static Launch recordingUnderShell(const std::string& file, const std::string& line)
    {
        Launch how = recording(file);
        const std::vector<std::string> program = how.options.argv;
        how.options.argv = {"/bin/bash", "-c", line};
        how.options.argv.insert(how.options.argv.end(), program.begin(), program.end());
        return how;
    }

    const TempDir dir;
};

TEST_F(Record, ARowPerGroupDecodedAndPerBlockOfEveryPacketSent)
{
    // The first reply: robot 0 a proximity group, robot 1 a ground group, robot 2 nothing, robot 3 its battery.
    Bytes first(station::packetSize, 0);
    first[0] = 3;
    put16(first, 1, 300);
    put16(first, 13, 65535);
    first[15] = 7; // flags
    first[groupBytes] = 4;
    put16(first, groupBytes + 1, 12);      // prox4
    put16(first, groupBytes + 11, 0xFF00); // accX: -256
    put16(first, groupBytes + 13, 0x7FFF); // accY
    first[3 * groupBytes] = 6;
    put16(first, 3 * groupBytes + 13, 4150); // battery
    // The third, to the next cycle's first packet: robot k sees 100 (k + 1) front right and 30 (k + 1) front left,
    // so that the cycle's second packet gives every wheel of every block a speed of its own (left 20, 10, 0, -10;
    // right 27, 24, 21, 18): a block's rows in another order or its wheels swapped show.
    Bytes second(station::packetSize, 0);
    for (int robot = 0; robot < 4; ++robot) {
        second[robot * groupBytes] = 3;
        put16(second, robot * groupBytes + 3, static_cast<uint16_t>(100 * (robot + 1)));
        put16(second, robot * groupBytes + 13, static_cast<uint16_t>(30 * (robot + 1)));
    }
    std::vector<Row> rows;
    const RunResult result =
        recordedRun("run.csv", {"--each"}, 4,
                    {Answer::withReply(first), Answer::withReply(reply(0)), Answer::withReply(second)}, &rows);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].size(), 39u);
    EXPECT_EQ((Row(rows[0].begin(), rows[0].begin() + 4)), (Row {"time_s", "robot", "kind", "group"}));
    for (size_t n = 1; n < rows.size(); ++n) EXPECT_EQ(rows[n].size(), rows[0].size()) << "row " << n;

    // In order: packet 0's four blocks, the first reply's three groups, packet 1's blocks (new speeds), packet 2's
    // (the second reply has no group), the third reply's four groups, then the blocks of packets 3 on, the last the
    // stop packet.
    std::vector<std::string> kinds;
    for (size_t n = 1; n < rows.size(); ++n)
        kinds.push_back(rows[n][1] + ":" + rows[n][2] + (rows[n][3].empty() ? "" : ":" + rows[n][3]));
    auto blocks = [](const char* kind) {
        const std::string k = kind;
        return std::vector<std::string> {"0:" + k, "1:" + k, "2:" + k, "3:" + k};
    };
    std::vector<std::string> want = blocks("command");
    for (const char* group : {"0:group:3", "1:group:4", "3:group:6"}) want.push_back(group);
    for (int packet = 1; packet <= 2; ++packet)
        for (const std::string& b : blocks("command")) want.push_back(b);
    for (const std::string& g : blocks("group:3")) want.push_back(g);
    ASSERT_GE(result.packetCount, 5u);
    for (uint64_t n = 3; n + 1 < result.packetCount; ++n)
        for (const std::string& b : blocks("command")) want.push_back(b);
    for (const std::string& b : blocks("stop")) want.push_back(b);
    EXPECT_EQ(kinds, want);
    expectPacketRows(rows, result);

    EXPECT_EQ(field(rows, rows[5], "prox0_counts"), "300");
    EXPECT_EQ(field(rows, rows[5], "prox7_counts"), "65535");
    EXPECT_EQ(field(rows, rows[5], "flags"), "7");
    EXPECT_EQ(field(rows, rows[5], "prox4_counts"), "") << "a group fills its own fields only";
    EXPECT_EQ(field(rows, rows[6], "prox4_counts"), "12");
    EXPECT_EQ(field(rows, rows[6], "acc_x_counts"), "-256");
    EXPECT_EQ(field(rows, rows[6], "acc_y_counts"), "32767");
    EXPECT_EQ(field(rows, rows[7], "battery_counts"), "4150");
    // Packet 1 carries the speeds from the first reply: robot 0 turns (300 ahead: sums 15, 15 + 6553 clamped).
    EXPECT_EQ(field(rows, rows[8], "right_byte"), "0x1e");
    EXPECT_EQ(field(rows, rows[8], "right_speed_units"), "-30");
    EXPECT_EQ(field(rows, rows[8], "left_byte"), "0x8f");
    EXPECT_EQ(field(rows, rows[8], "left_speed_units"), "15");
    EXPECT_EQ(field(rows, rows[9], "right_byte"), "0x9e") << "robot 1's readings are all 0";
    EXPECT_EQ(field(rows, rows[10], "left_speed_units"), "30") << "robot 2 keeps its speeds";
    // Packet 3: the fixture's eight speeds are all different, so that the comparison above sees a swap.
    std::set<std::string> speeds;
    for (size_t n = 20; n < 24; ++n)
        for (const char* column : {"right_speed_units", "left_speed_units"})
            speeds.insert(field(rows, rows[n], column));
    EXPECT_EQ(speeds.size(), 8u);
    EXPECT_EQ(field(rows, rows[23], "left_speed_units"), "-10");
    EXPECT_EQ(field(rows, rows[23], "right_speed_units"), "18");
    double last = 0;
    for (size_t n = 1; n < rows.size(); ++n) {
        const double t = std::stod(rows[n][0]);
        EXPECT_GE(t, last) << "row " << n;
        last = t;
    }
    EXPECT_LT(last, result.seconds);
}

// Where each field of a sensor group travels: the column it is recorded in and its offset in the group (type
// byte at 0). Two-byte fields are little-endian; the accelerometer's are signed; 0 bytes marks a one-byte field.
struct GroupField {
    const char* column;
    int offset;
    int bytes;
    bool isSigned;
};
const std::map<int, std::vector<GroupField>> groupFields = {
    {3,
     {{"prox0_counts", 1, 2, false},
      {"prox1_counts", 3, 2, false},
      {"prox2_counts", 5, 2, false},
      {"prox3_counts", 7, 2, false},
      {"prox5_counts", 9, 2, false},
      {"prox6_counts", 11, 2, false},
      {"prox7_counts", 13, 2, false},
      {"flags", 15, 1, false}}},
    {4,
     {{"prox4_counts", 1, 2, false},
      {"ground0_counts", 3, 2, false},
      {"ground1_counts", 5, 2, false},
      {"ground2_counts", 7, 2, false},
      {"ground3_counts", 9, 2, false},
      {"acc_x_counts", 11, 2, true},
      {"acc_y_counts", 13, 2, true},
      {"tv_remote", 15, 1, false}}},
    {5,
     {{"ambient0_counts", 1, 2, false},
      {"ambient1_counts", 3, 2, false},
      {"ambient2_counts", 5, 2, false},
      {"ambient3_counts", 7, 2, false},
      {"ambient5_counts", 9, 2, false},
      {"ambient6_counts", 11, 2, false},
      {"ambient7_counts", 13, 2, false},
      {"selector", 15, 1, false}}},
    {6,
     {{"ambient4_counts", 1, 2, false},
      {"ground_ambient0_counts", 3, 2, false},
      {"ground_ambient1_counts", 5, 2, false},
      {"ground_ambient2_counts", 7, 2, false},
      {"ground_ambient3_counts", 9, 2, false},
      {"acc_z_counts", 11, 2, true},
      {"battery_counts", 13, 2, false}}},
};

// A value for every field of robot `robot`'s group of `type` that no other field of any robot or type shares: the
// robot and type in the high bits, the offset in the low ones; the accelerometer's negative.
int fieldValue(int robot, int type, const GroupField& f)
{
    const int combo = robot * 4 + (type - 3); // 0 to 15
    if (f.bytes == 1) return combo * 16 + 5;
    const int raw = (combo + 1) << 8 | f.offset << 2;
    return f.isSigned ? (raw | 0x8000) - 0x10000 : raw;
}

// Reply `n` of four: robot k's group of type 3 + (n + k) % 4, so that every robot meets every type. Without --each
// the groups of robots 1 to 3 are there too, and never decoded.
Bytes everyFieldReply(int n)
{
    Bytes bytes(station::packetSize, 0);
    for (int robot = 0; robot < 4; ++robot) {
        const int type = 3 + (n + robot) % 4;
        const int g = robot * groupBytes;
        bytes[g] = static_cast<uint8_t>(type);
        for (const GroupField& f : groupFields.at(type)) {
            const int v = fieldValue(robot, type, f) & 0xFFFF;
            bytes[g + f.offset] = static_cast<uint8_t>(v & 0xFF);
            if (f.bytes == 2) bytes[g + f.offset + 1] = static_cast<uint8_t>(v >> 8);
        }
    }
    return bytes;
}

TEST_F(Record, EveryFieldOfEveryGroupTypeInItsOwnColumn)
{
    for (const bool each : {false, true}) {
        SCOPED_TRACE(each ? "--each" : "robot 0 only");
        std::vector<Answer> answers;
        for (int n = 0; n < 4; ++n) answers.push_back(Answer::withReply(everyFieldReply(n)));
        std::vector<Row> rows;
        const RunResult result =
            recordedRun(each ? "fields-each.csv" : "fields.csv",
                        each ? std::vector<std::string> {"--each"} : std::vector<std::string> {}, 8, answers, &rows);
        ASSERT_FALSE(HasFailure());
        ASSERT_GE(rows.size(), 2u);
        expectPacketRows(rows, result);
        // The groups of the reply to packet k follow packet k's rows (they are written just before packet k + 1's).
        int blockRows = 0, checked = 0;
        for (size_t n = 1; n < rows.size(); ++n) {
            const Row& row = rows[n];
            if (row.at(2) == "command" || row.at(2) == "stop") {
                ++blockRows;
                continue;
            }
            ASSERT_EQ(row.at(2), "group") << "row " << n;
            const int reply = blockRows / 4 - 1, robot = std::stoi(row.at(1)), type = std::stoi(row.at(3));
            ASSERT_EQ(blockRows % 4, 0) << "row " << n << ": a group among a packet's blocks";
            ASSERT_GE(reply, 0);
            ASSERT_LT(reply, 4) << "row " << n;
            if (!each) {
                EXPECT_EQ(robot, 0) << "row " << n << ": without --each only robot 0's group is decoded";
            }
            EXPECT_EQ(type, 3 + (reply + robot) % 4) << "row " << n;
            std::set<std::string> filled = {"group"};
            for (const GroupField& f : groupFields.at(type)) {
                EXPECT_EQ(field(rows, row, f.column), std::to_string(fieldValue(robot, type, f)))
                    << "row " << n << ", robot " << robot << ", type " << type << ", column " << f.column;
                filled.insert(f.column);
            }
            for (size_t c = 3; c < rows[0].size(); ++c) {
                if (filled.count(rows[0][c]) == 0) {
                    EXPECT_EQ(row.at(c), "") << "row " << n << ", column " << rows[0][c];
                }
            }
            ++checked;
        }
        EXPECT_EQ(checked, each ? 16 : 4) << "a row for every group sent";
    }
}

// How many times `part` occurs in `text`.
size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The gap rows of `rows`: a row per robot, robots in order, sharing their time, every value column empty. Their
// count (a multiple of 4).
size_t expectGapRows(const std::vector<Row>& rows)
{
    size_t gaps = 0;
    for (size_t n = 1; n < rows.size(); ++n) {
        EXPECT_EQ(rows[n].size(), rows[0].size()) << "row " << n << ": the file stays one table";
        if (rows[n].size() < 3 || rows[n][2] != "gap") continue;
        EXPECT_EQ(rows[n][1], std::to_string(gaps % 4)) << "row " << n;
        EXPECT_EQ(rows[n][0], rows[n - gaps % 4][0]) << "row " << n << ": the robots' gap rows share its time";
        for (size_t c = 3; c < rows[n].size(); ++c) EXPECT_EQ(rows[n][c], "") << "row " << n << ", " << rows[0][c];
        ++gaps;
    }
    EXPECT_EQ(gaps % 4, 0u) << "a gap row for each robot";
    return gaps;
}

// Every packet's four rows, in order, the stop packet's last (short replies: no group rows).
void expectEveryPacketsRows(const std::vector<Row>& rows, const RunResult& result)
{
    ASSERT_EQ(rows.size(), 4 * result.packets.size() + 1) << "the header and four rows for every packet";
    for (int block = 0; block < 4; ++block)
        EXPECT_EQ(rows[rows.size() - 4 + block].at(2), "stop") << "the stop packet's rows last";
}

TEST_F(Record, ALaggingReaderOfTheLinesDropsLinesButNeverARow)
{
    // Standard output's reader takes nothing until 8,000 packets have gone out (the base station then makes the file
    // `readNow`), however fast the build runs: the lines' writer waits on it, the pipe (64 KiB, some 4,400 lines) and
    // then its queue fill, and lines are dropped; once the reader takes them the writer says how many. The rows have
    // a writer of their own: the file has every one. The stop comes after 14,000 packets.
    constexpr uint64_t readAfter = 8000, packets = 14000;
    const std::string file = dir.path + "/lagged.csv", readNow = dir.path + "/read-now";
    // ($$ is the program: the reader stops waiting when the program has ended without it.)
    Launch how =
        recordingUnderShell(file, "exec \"$0\" \"$@\" > >(while [ ! -e '" + readNow +
                                      "' ] && kill -0 $$ 2>/dev/null; do sleep 0.1; done; exec cat >/dev/null)");
    how.options.mergeOutput = false;
    how.options.stopAfterPackets = packets;
    how.options.timeLimit = std::chrono::seconds(120); // a slow build's 14,000 packets, with room
    const Answer shortReply = Answer::withReply({0x03, 0x00});
    auto behaviour = [readNow, shortReply](const Packet& p) {
        if (p.sequence == readAfter) std::ofstream(readNow).flush();
        return shortReply;
    };
    const RunResult result = run(how, behaviour);
    ASSERT_PRED_FORMAT2(ExitedWith, result, 0) << "every row is in the file";
    const std::string said = "proxsteer: the output fell behind: ";
    const size_t at = result.err.find(said);
    ASSERT_NE(at, std::string::npos) << result.err.substr(0, 2000);
    EXPECT_GT(std::stoull(result.err.substr(at + said.size())), 0u);
    EXPECT_NE(result.err.find(" records dropped (lines, --watch updates); the robots were steered throughout\n", at),
              std::string::npos);
    const auto rows = readCsv(file);
    EXPECT_EQ(expectGapRows(rows), 0u);
    expectEveryPacketsRows(rows, result);
}

TEST_F(Record, AStandardOutputNobodyEverReadsLeavesTheRecordingWholeToTheStop)
{
    // Standard output a FIFO held open and never read: the lines' writer is stuck from some 4,400 lines on, to the
    // end, which ends without it (_exit). The rows, the stop packet's last, are all in the file.
    const std::string file = dir.path + "/blocked.csv";
    Launch how = recordingUnderShell(
        file, "f=$(mktemp -u) && mkfifo \"$f\" && exec 3<>\"$f\" 1>\"$f\" && rm \"$f\" && exec \"$0\" \"$@\"");
    how.options.mergeOutput = false;
    how.options.stopAfterPackets = 8000;
    how.options.timeLimit = std::chrono::seconds(120);
    const RunResult result = run(how, scripted({}, Answer::withReply({0x03, 0x00})));
    ASSERT_PRED_FORMAT2(ExitedWith, result, 0);
    const auto rows = readCsv(file);
    EXPECT_EQ(expectGapRows(rows), 0u);
    expectEveryPacketsRows(rows, result);
}

TEST_F(Record, RowsADiskDidNotTakeInTimeAreMarkedByGapRowsAndTheRunIsIncomplete)
{
    // The disk stops taking rows at the 1,000th row (some 250 packets in) until 6,000 packets later: the rows'
    // queue (4,096 records) overflows whatever the build's pace. Once the disk takes rows again the gap is marked,
    // said, and the run ends with status 3.
    constexpr uint64_t resumeAt = 6250, packets = 9000;
    const std::string file = dir.path + "/stalled.csv", resume = dir.path + "/disk-back";
    // First in the preload: the emulator's own library wraps fwrite too, and passes it on to the C library.
    Launch how =
        recordingUnderShell(file, std::string("LD_PRELOAD=\"") + RECORD_STALL + ":$LD_PRELOAD\" exec \"$0\" \"$@\"");
    how.options.environment = {"RECORD_STALL_AFTER=1000", "RECORD_STALL_UNTIL=" + resume};
    how.options.stopAfterPackets = packets;
    how.options.timeLimit = std::chrono::seconds(120);
    auto behaviour = [resume](const Packet& p) {
        if (p.sequence == resumeAt) std::ofstream(resume).flush();
        return Answer::withReply(reply(0));
    };
    const RunResult result = run(how, behaviour);
    ASSERT_PRED_FORMAT2(ExitedWith, result, 3) << "stopped, the recording incomplete";
    EXPECT_EQ(count(result.out, "proxsteer: the --record file fell behind: "), 1u) << result.out;
    EXPECT_EQ(count(result.out, " exchanges' rows dropped, marked by gap rows; the robots were steered throughout\n"),
              1u)
        << result.out;
    const auto rows = readCsv(file);
    EXPECT_GE(expectGapRows(rows), 4u);
    EXPECT_LT(rows.size(), 4 * result.packets.size()) << "rows were dropped";
    for (int block = 0; block < 4; ++block) EXPECT_EQ(rows[rows.size() - 4 + block].at(2), "stop");
}

TEST_F(Record, ClosedStandardStreamsAreNeverTakenByTheFile)
{
    // Standard output, standard error or both closed at the start: the file gets the rows alone.
    for (const char* closing : {">&-", "2>&-", ">&- 2>&-", "<&- >&- 2>&-"}) {
        SCOPED_TRACE(closing);
        const std::string file = dir.path + "/closed.csv";
        Launch how = recordingUnderShell(file, std::string("exec \"$0\" \"$@\" ") + closing);
        how.options.stopAfterPackets = 50;
        const RunResult result = run(how, scripted({}, Answer::withReply({0x03, 0x00}))); // faults: a line each
        ASSERT_PRED_FORMAT2(ExitedWith, result, 0);
        const auto rows = readCsv(file);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0].at(0), "time_s");
        for (size_t n = 1; n < rows.size(); ++n) ASSERT_EQ(rows[n].size(), rows[0].size()) << "row " << n;
        expectEveryPacketsRows(rows, result);
    }
}

TEST_F(Record, RowsReachTheFileWithinASecondWhileTheRunGoesOn)
{
    const std::string file = dir.path + "/slow.csv";
    // 100 packets a second: 64 KiB of rows would take far longer than the run to fill the buffer.
    auto rowsSeen = std::make_shared<std::atomic<long>>(-1);
    auto behaviour = [file, rowsSeen](const Packet& p) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (*rowsSeen < 0 && p.time > std::chrono::milliseconds(1800))
            *rowsSeen = static_cast<long>(readCsv(file).size());
        return Answer::withReply(reply(0));
    };
    Launch how = recording(file);
    how.options.timeLimit = std::chrono::milliseconds(2500);
    const RunResult result = run(how, behaviour);
    EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
    // By 1.8 s the rows up to at least 0.8 s (some 70 packets, four rows each) are in the file.
    EXPECT_GE(rowsSeen->load(), 4 * 50) << "rows in the file at 1.8 s, of " << result.packetCount << " packets";
    EXPECT_EQ(readCsv(file).size(), 4 * result.packetCount + 1) << "every packet's rows are there at the end";
}

TEST_F(Record, AFailedWriteIsReportedOnceAndTheRobotsDriveOnAndStop)
{
    // A file-size limit of 64 KiB (bash's ulimit -f counts KiB): the first flush fails with EFBIG. The limit's signal,
    // SIGXFSZ, must not end the program.
    const std::string file = dir.path + "/limited.csv";
    Launch how = recordingUnderShell(file, "ulimit -f 64; exec \"$0\" \"$@\"");
    how.options.stopAfterPackets = 3000; // the rows of some 180 packets fill 64 KiB: the first flush fails early
    const RunResult result = run(how, scripted({}, Answer::withReply(proximity(0, 300, 0))));
    EXPECT_PRED_FORMAT2(ExitedWith, result, 3) << "stopped, but the recording is incomplete";
    EXPECT_EQ(result.out, "claimed interface\nproxsteer: writing " + file +
                              " failed (File too large): recording stopped, the robots go on\n");
    ASSERT_GE(result.packets.size(), 3000u);
    EXPECT_EQ(rightSpeedByte(result.packets[2999]), 0x9E) << "the loop went on";
    EXPECT_EQ(leftSpeedByte(result.packets[2999]), 0x80);
    const Packet& stop = result.packets.back();
    for (int block = 0; block < 4; ++block) {
        EXPECT_EQ(rightSpeedByte(stop, block), 0x80);
        EXPECT_EQ(leftSpeedByte(stop, block), 0x80);
    }
}

std::string contents(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Record, AGoodFileIsNeverTruncatedBeforeTheRunCanStart)
{
    struct Case {
        const char* name;
        bool present;       // a base station on the bus
        const char* option; // one more option, or nullptr
        int status;
    };
    const Case cases[] = {
        {"no base station", false, nullptr, 255},
        {"--watch refused", true, "--watch", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = dir.path + "/case" + std::to_string(&c - cases); // each case's files its own
        const std::string kept = at + "-kept.csv", fresh = at + "-fresh.csv";
        std::ofstream(kept) << "time_s,robot,kind\n1.0,0,command\n";
        for (const std::string& file : {kept, fresh}) {
            Launch how = recording(file, c.option ? std::vector<std::string> {c.option} : std::vector<std::string> {});
            how.setup.present = c.present;
            const RunResult result = run(how, scripted({}));
            EXPECT_PRED_FORMAT2(ExitedWith, result, c.status);
            EXPECT_EQ(result.packetCount, 0u);
        }
        EXPECT_EQ(contents(kept), "time_s,robot,kind\n1.0,0,command\n") << "the file as it was";
        EXPECT_FALSE(std::filesystem::exists(fresh)) << "a file the run made is removed again";
    }
}

// Runs `step` in a child process as the user nobody: true when it returned true there.
bool asNobody(const std::function<bool()>& step)
{
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) return false;
    const pid_t child = fork();
    if (child == 0) {
        const bool done = setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0 && step();
        _exit(done ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Record, LinksFifosAndDevicesAreRefusedAtOnceAndNothingIsWrittenThroughThem)
{
    // A shared folder like /tmp: sticky and writable by everyone. A root-only file sits beside it.
    ASSERT_EQ(chmod(dir.path.c_str(), 01777), 0);
    const std::string secret = dir.path + "/secret", own = dir.path + "/own.csv", fifo = dir.path + "/fifo.csv",
                      planted = dir.path + "/planted.csv";
    std::ofstream(secret) << "root only\n";
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(symlink(secret.c_str(), own.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_TRUE(asNobody([&] { return symlink(secret.c_str(), planted.c_str()) == 0; }));
    }

    struct Case {
        std::string file, reason;
    };
    std::vector<Case> cases = {
        {own, "it is a symbolic link; give the file it points to"},
        {fifo, "it is a FIFO; give a regular file"},
        {"/dev/null", "it is not a regular file (a FIFO, a device or a socket); give a regular file"},
        {dir.path, "Is a directory"},
    };
    const std::string linked = dir.path + "/linked.csv", hard = dir.path + "/hard.csv",
                      plantedFile = dir.path + "/planted-file.csv";
    std::ofstream(linked) << "kept\n";
    ASSERT_EQ(link(linked.c_str(), hard.c_str()), 0);
    cases.push_back({hard, "it has more than one link (a hard link elsewhere would get the recording); give a file of "
                           "its own, or remove it first"});
    if (root) {
        cases.push_back({planted, "it is a symbolic link; give the file it points to"});
        // A regular file another user planted in the shared folder, open to all: it would stay theirs.
        ASSERT_TRUE(asNobody([&] {
            const int fd = open(plantedFile.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            return fd >= 0 && fchmod(fd, 0666) == 0 && close(fd) == 0;
        }));
        cases.push_back({plantedFile, "it belongs to another user, in a folder others may write (the kernel's "
                                      "protected_regular rule); give a file of your own, or remove it first"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Launch how = recording(c.file);
        how.options.killGrace = std::chrono::milliseconds(2000);
        const RunResult result = run(how, scripted({}));
        EXPECT_PRED_FORMAT2(ExitedWith, result, 2);
        EXPECT_EQ(result.out, "proxsteer: cannot open --record file " + c.file + ": " + c.reason + "\n");
        EXPECT_EQ(result.claims, 0);
    }
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(contents(secret), "root only\n");
    EXPECT_EQ(contents(linked), "kept\n") << "a file with two links is left as it was";
    if (!root) GTEST_SKIP() << "the link planted by another user needs root (to become nobody); the rest ran";
}

TEST_F(Record, AFileThatCannotBeOpenedIsRefusedBeforeAnyDeviceIsTouched)
{
    const RunResult result = run(recording("/nonexistent-folder/run.csv"), scripted({}));
    EXPECT_PRED_FORMAT2(ExitedWith, result, 2);
    EXPECT_EQ(result.out, "proxsteer: cannot open --record file /nonexistent-folder/run.csv: No such file or "
                          "directory\n");
    EXPECT_EQ(result.claims, 0);
    EXPECT_EQ(result.packetCount, 0u);
}

} // namespace
} // namespace e2e
