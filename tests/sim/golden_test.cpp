// SPDX-License-Identifier: MIT
// Golden runs: what the unmodified proxsteer sends, packet by packet, in the simulated arena, compared with what it
// sent when each recording was made. Four robots in each built-in arena, seeds 1 and 2, with and without radio
// loss, for the default rule, --unstick, --each and --each --unstick: their command packets must stay byte for byte
// what they were (block 0's colour bytes masked: they are drawn from rand(), seeded by the calendar time). A run is
// the same for the same seed on any machine (the lockstep), so any difference is a change of the program's wire.
//
// --each --rule eight is recorded as it was, marked as expected to change (the rule is being reworked): a difference
// there is shown as a skip with what changed, not a failure.
//
// Each recording (tests/sim/golden/NAME.txt) keeps the digest of the run's packets, the digest of every 5 s of them
// (so that a failure says when the wire first differed) and each robot's contacts and distance. A failure writes the
// run's whole packet log under the build folder and says where; PROXSTEER_GOLDEN_LOGS=FOLDER writes every run's log
// there, so that the logs of two commits can be compared with diff. PROXSTEER_GOLDEN_UPDATE=1 writes the recordings
// anew: for `eight` once it has changed on purpose, never to make the other modes pass.
#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "simulation.h"
#include "test_support.h"

namespace sim {
namespace {

constexpr int robots = 4;
constexpr double runSeconds = 30;
constexpr int chunkPackets = 500; // 5 s of steps per digest of the recording

struct Mode {
    const char* name; // in the test's and the recording's name
    std::vector<std::string> options;
    bool expectedToChange = false;
};

const Mode modes[] = {
    {"crossed", {}},
    {"unstick", {"--unstick"}},
    {"each", {"--each"}},
    {"each_unstick", {"--each", "--unstick"}},
    {"each_eight", {"--each", "--rule", "eight"}, true},
};
const int seeds[] = {1, 2};
const double losses[] = {0, 0.3};

using Bytes64 = std::array<uint8_t, station::packetSize>;

// The packet as the recording keeps it: block 0's colour bytes (red, blue, green) set to 0.
Bytes64 masked(const station::Packet& p)
{
    Bytes64 b = p.bytes;
    for (const int offset : {station::BlockLayout::red, station::BlockLayout::blue, station::BlockLayout::green})
        b[station::firstBlock + offset] = 0;
    return b;
}

// 64-bit FNV-1a: a digest to notice any change with, not a defence against a forger.
struct Digest {
    uint64_t value = 0xcbf29ce484222325ULL;
    void add(const Bytes64& b)
    {
        for (const uint8_t byte : b) {
            value ^= byte;
            value *= 0x100000001b3ULL;
        }
    }
    std::string hex() const
    {
        char text[17];
        std::snprintf(text, sizeof text, "%016" PRIx64, value);
        return text;
    }
};

// What a run leaves to compare: the digests and each robot's figures, as the recording writes them.
struct Recording {
    uint64_t packets = 0;
    std::string digest;
    std::vector<std::string> chunks; // digest of packets 500k to 500k + 499
    std::vector<std::string> robotLines;

    std::string text(const std::string& name) const
    {
        std::ostringstream out;
        out << "# proxsteer's command packets in the simulator (block 0's colour bytes masked); "
               "see tests/sim/golden_test.cpp\n"
            << "run " << name << "\npackets " << packets << "\ndigest " << digest << "\n";
        for (size_t k = 0; k < chunks.size(); ++k) out << "chunk " << k << " " << chunks[k] << "\n";
        for (const std::string& line : robotLines) out << line << "\n";
        return out.str();
    }
    static Recording parse(const std::string& text)
    {
        Recording r;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string key;
            words >> key;
            if (key == "packets") words >> r.packets;
            if (key == "digest") words >> r.digest;
            if (key == "chunk") {
                size_t k = 0;
                std::string d;
                words >> k >> d;
                r.chunks.push_back(d);
            }
            if (key == "robot") r.robotLines.push_back(line);
        }
        return r;
    }
};

struct GoldenRun {
    std::vector<Bytes64> packets; // masked
    SimulationResult result;
};

GoldenRun simulateRun(const std::string& arena, const Mode& mode, int seed, double loss)
{
    std::vector<Bytes64> packets;
    SimulationOptions options;
    options.arena = builtinArena(arena);
    options.robots = robots;
    options.seed = static_cast<uint64_t>(seed);
    options.lossRate = loss;
    options.seconds = runSeconds;
    options.program = {PROXSTEER_BINARY};
    options.program.insert(options.program.end(), mode.options.begin(), mode.options.end());
    options.packetSeen = [&](const station::Packet& p) {
        EXPECT_EQ(p.length, station::packetSize);
        packets.push_back(masked(p));
    };
    SimulationResult result = simulate(options);
    return {std::move(packets), std::move(result)};
}

Recording recordingOf(const GoldenRun& run)
{
    Recording r;
    r.packets = run.packets.size();
    Digest all, chunk;
    for (size_t n = 0; n < run.packets.size(); ++n) {
        all.add(run.packets[n]);
        chunk.add(run.packets[n]);
        if ((n + 1) % chunkPackets == 0 || n + 1 == run.packets.size()) {
            r.chunks.push_back(chunk.hex());
            chunk = Digest {};
        }
    }
    r.digest = all.hex();
    const auto& world = run.result.world.robots();
    for (size_t k = 0; k < world.size(); ++k)
        r.robotLines.push_back("robot " + std::to_string(k) + " obstacle_contacts " +
                               std::to_string(world[k].obstacleContacts) + " robot_contacts " +
                               std::to_string(world[k].robotContacts) + " distance_mm " +
                               std::to_string(std::lround(world[k].distance * 1000)));
    return r;
}

// The run's packets as text: the step, then the 64 bytes in hex, masked bytes as "..".
void writeLog(const std::string& path, const GoldenRun& run)
{
    std::ofstream out(path);
    for (size_t n = 0; n < run.packets.size(); ++n) {
        out << n;
        for (int b = 0; b < station::packetSize; ++b) {
            char hex[4];
            const bool mask = b >= station::firstBlock && b <= station::firstBlock + station::BlockLayout::green;
            std::snprintf(hex, sizeof hex, " %02x", run.packets[n][static_cast<size_t>(b)]);
            out << (mask ? " .." : hex);
        }
        out << "\n";
    }
}

std::string goldenPath(const std::string& name)
{
    return std::string(GOLDEN_DIR "/") + name + ".txt";
}

// The recording written anew, under a temporary name renamed into place.
void writeRecording(const std::string& name, const Recording& r)
{
    const std::string path = goldenPath(name), temporary = path + ".new";
    {
        std::ofstream out(temporary);
        out << r.text(name);
        ASSERT_TRUE(out.flush()) << "cannot write " << temporary;
    }
    std::filesystem::rename(temporary, path);
}

// Where the recording and this run first part, in words.
std::string firstDifference(const Recording& was, const Recording& now)
{
    for (size_t k = 0; k < std::min(was.chunks.size(), now.chunks.size()); ++k)
        if (was.chunks[k] != now.chunks[k])
            return "the packets first differ between packet " + std::to_string(k * chunkPackets) + " and " +
                   std::to_string((k + 1) * chunkPackets - 1) + " (from " + std::to_string(k * chunkPackets / 100) +
                   " s of simulated time)";
    return "the packets differ in number: " + std::to_string(was.packets) + " recorded, " +
           std::to_string(now.packets) + " now";
}

std::string figures(const Recording& r)
{
    std::string text;
    for (const std::string& line : r.robotLines) text += "\n    " + line;
    return text;
}

using Param = std::tuple<std::string, int, int, int>; // arena, mode index, seed, loss index

std::string nameOf(const Param& p)
{
    const auto& [arena, mode, seed, loss] = p;
    char lossText[16];
    std::snprintf(lossText, sizeof lossText, "%g", losses[loss]);
    std::string name = arena + "_" + modes[mode].name + "_seed" + std::to_string(seed) + "_loss" + lossText;
    for (char& c : name)
        if (c == '.') c = 'p';
    return name;
}

class Golden : public testing::TestWithParam<Param> {};

TEST_P(Golden, CommandPacketsAreAsRecorded)
{
    const auto& [arena, modeIndex, seed, lossIndex] = GetParam();
    const Mode& mode = modes[modeIndex];
    const std::string name = nameOf(GetParam());
    const GoldenRun run = simulateRun(arena, mode, seed, losses[lossIndex]);
    ASSERT_TRUE(run.result.complete()) << run.result.run.describeEnd() << "\n" << run.result.run.err;
    EXPECT_PRED_FORMAT2(e2e::ExitedWith, run.result.run, 0);
    EXPECT_TRUE(run.result.stopPacketSeen);
    ASSERT_EQ(run.packets.size(), run.result.world.steps()) << "one packet per step";
    const Recording now = recordingOf(run);

    if (const char* logs = std::getenv("PROXSTEER_GOLDEN_LOGS"); logs && *logs)
        writeLog(std::string(logs) + "/" + name + ".log", run);
    if (const char* update = std::getenv("PROXSTEER_GOLDEN_UPDATE"); update && std::string(update) == "1") {
        writeRecording(name, now);
        return;
    }
    const std::string text = testsupport::readFile(goldenPath(name));
    ASSERT_FALSE(text.empty()) << "no recording " << goldenPath(name);
    const Recording was = Recording::parse(text);
    if (was.digest == now.digest && was.packets == now.packets) return;

    std::filesystem::create_directories(GOLDEN_ACTUAL_DIR);
    const std::string log = std::string(GOLDEN_ACTUAL_DIR "/") + name + ".log";
    writeLog(log, run);
    const std::string what = firstDifference(was, now) + "; this run's packets are in " + log +
                             " (the recording's: PROXSTEER_GOLDEN_LOGS=FOLDER golden_tests --gtest_filter='*" + name +
                             "' at the commit that made it)\n  recorded:" + figures(was) + "\n  now:" + figures(now);
    if (mode.expectedToChange) GTEST_SKIP() << "expected to change (the rule is being reworked): " << what;
    ADD_FAILURE() << "the wire changed: " << what;
}

std::vector<Param> params()
{
    std::vector<Param> all;
    for (const std::string& arena : builtinArenaNames())
        for (int mode = 0; mode < static_cast<int>(std::size(modes)); ++mode)
            for (const int seed : seeds)
                for (int loss = 0; loss < static_cast<int>(std::size(losses)); ++loss)
                    all.emplace_back(arena, mode, seed, loss);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Runs, Golden, testing::ValuesIn(params()),
                         [](const testing::TestParamInfo<Param>& info) { return nameOf(info.param); });

// Every recording belongs to a run of the list: a renamed or dropped run leaves no recording unchecked.
TEST(GoldenRecordings, EachBelongsToARun)
{
    std::vector<std::string> names;
    for (const Param& p : params()) names.push_back(nameOf(p) + ".txt");
    for (const auto& entry : std::filesystem::directory_iterator(GOLDEN_DIR)) {
        const std::string file = entry.path().filename().string();
        EXPECT_NE(std::find(names.begin(), names.end(), file), names.end()) << file << " belongs to no run";
    }
}

} // namespace
} // namespace sim
