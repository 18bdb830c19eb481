// SPDX-License-Identifier: MIT
// Exchanges per second against the emulated base station for four clients, measured interleaved: in each round every
// client runs once (A B C D, the next round B C D A, ...), so that a machine that gets busier or quieter moves all
// of them alike; every figure is the median over the rounds with the lowest and highest round beside it.
//   floor:      clients/usbfs_floor, the blind exchange straight through usbfs (no libusb)
//   libusb twin: clients/blind_cruise, the same blind exchange through libusb (the least a libusb program does)
//   proxsteer:  the program itself
//   peer:       bench/peer.py, proxsteer's loop in Python with pyusb
// Also the time from handing a reply over to the submission of the next command packet. It runs through the same
// emulated path (umockdev's socket round trips), so a client with no logic scores about the same: it says what the
// emulator costs, not how fast the controller reacts. The controller's own work per cycle is controller_bench's.
// And proxsteer's heap allocations per cycle.
//
// proxsteer and the peer steer from the same replies, so for every reply both answered they must send the same
// speeds; a difference is a fault in one of them, reported with the reply's number, and link_bench exits 1.
// Prints one "figure<TAB>value<TAB>unit<TAB>spread" line per figure. Exit status: 0, 1 (a client failed or the
// speeds differ), 2 (bad arguments).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "replies.h"
#include "station.h"

namespace {

using station::Packet;

constexpr int exitFailed = 1;

struct Client {
    std::string name;
    std::vector<std::string> argv;
    bool steers = false; // sends speeds computed from the replies
};

struct Run {
    double exchangesPerSecond = 0;
    std::vector<double> replyToPacketMicroseconds;
    // Speed bytes of block 0 keyed by the sequence number of the reply they were computed from. Only packets that
    // follow a reply within the same cycle, and never the stop packet.
    std::map<uint64_t, std::pair<uint8_t, uint8_t>> speeds;
    uint64_t cycles = 0;
    station::RunResult result;
};

Run measure(const Client& client, uint64_t exchanges, std::vector<std::string> environment = {})
{
    constexpr uint64_t warmUp = 500;
    station::Station device;
    station::RunOptions options;
    options.argv = client.argv;
    options.stopAfterPackets = exchanges + warmUp;
    options.timeLimit = std::chrono::seconds(600);
    options.environment = std::move(environment);
    Run run;
    run.result = device.run(options, [](const Packet& p) { return bench::changingFrontReply(p.sequence); });
    const auto& packets = run.result.packets;
    if (packets.size() < options.stopAfterPackets) return run;
    const auto span = packets[warmUp + exchanges - 1].time - packets[warmUp].time;
    run.exchangesPerSecond = static_cast<double>(exchanges - 1) / std::chrono::duration<double>(span).count();
    const size_t last = packets.size() - 1;
    for (size_t k = 1; k < packets.size(); ++k) {
        const bool sameCycle =
            packets[k].bytes[station::cycleCounterByte] == packets[k - 1].bytes[station::cycleCounterByte];
        if (!sameCycle) ++run.cycles;
        if (k >= warmUp && packets[k].sinceReply.count() >= 0)
            run.replyToPacketMicroseconds.push_back(static_cast<double>(packets[k].sinceReply.count()) / 1000.0);
        const bool stopPacket = k == last && station::stopsEveryRobot(packets[k].bytes.data());
        if (client.steers && sameCycle && !stopPacket) {
            const station::RobotCommand block0 = station::robotCommand(packets[k].bytes.data(), 0);
            run.speeds[packets[k - 1].sequence] = {block0.rightByte, block0.leftByte};
        }
    }
    return run;
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double q)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
}

// The median of per-round values, with the lowest and highest round as the spread.
void figure(const std::string& name, const std::vector<double>& rounds, const char* unit, const char* format = "%.0f")
{
    char value[32], low[32], high[32];
    std::snprintf(value, sizeof value, format, median(rounds));
    std::snprintf(low, sizeof low, format, *std::min_element(rounds.begin(), rounds.end()));
    std::snprintf(high, sizeof high, format, *std::max_element(rounds.begin(), rounds.end()));
    std::printf("%s\t%s\t%s\t%s to %s over %zu rounds\n", name.c_str(), value, unit, low, high, rounds.size());
}

// The first reply both answered with different speeds, or -1.
int64_t firstDifference(const Run& a, const Run& b, size_t& compared)
{
    compared = 0;
    for (const auto& [sequence, speeds] : a.speeds) {
        const auto other = b.speeds.find(sequence);
        if (other == b.speeds.end()) continue;
        ++compared;
        if (other->second != speeds) return static_cast<int64_t>(sequence);
    }
    return -1;
}

int measureAll(const std::string& dir, const std::string& peer, const std::string& python, uint64_t exchanges,
               int rounds);

} // namespace

int main(int argc, char** argv)
{
    CLI::App app {"Link figures against the emulated base station, clients interleaved over several rounds"};
    uint64_t exchanges = 5000;
    int rounds = 5;
    std::string dir, peer = "bench/peer.py", python = "/usr/bin/python3";
    app.add_option("-n,--exchanges", exchanges, "Exchanges measured per client and round")
        ->check(CLI::Range(uint64_t {100}, uint64_t {10'000'000}))
        ->capture_default_str();
    app.add_option("-r,--rounds", rounds, "Rounds (each runs every client once)")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    app.add_option("--bin", dir, "Folder with proxsteer, blind_cruise, usbfs_floor and alloc_count.so")->required();
    app.add_option("--peer", peer, "The Python peer")->capture_default_str();
    app.add_option("--python", python, "The Python that has pyusb")->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        app.exit(e); // the message, or the help
        return e.get_exit_code() == 0 ? 0 : 2;
    }

    try {
        return measureAll(dir, peer, python, exchanges, rounds);
    } catch (const station::Error& e) {
        std::fprintf(stderr, "link_bench: %s\n", e.what());
        return exitFailed;
    }
}

namespace {

int measureAll(const std::string& dir, const std::string& peer, const std::string& python, uint64_t exchanges,
               int rounds)
{
    const std::vector<Client> clients = {
        {"floor (usbfs, no libusb)", {dir + "/usbfs_floor"}, false},
        {"libusb twin (blind_cruise)", {dir + "/blind_cruise"}, false},
        {"proxsteer", {dir + "/proxsteer"}, true},
        {"peer (Python, pyusb)", {python, peer}, true},
    };
    constexpr size_t floorIndex = 0, twinIndex = 1, ownIndex = 2, peerIndex = 3;
    std::vector<std::vector<Run>> runs(clients.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < clients.size(); ++k) {
            const size_t c = (k + static_cast<size_t>(round)) % clients.size(); // rotate who goes first
            Run run = measure(clients[c], exchanges);
            if (run.exchangesPerSecond == 0) {
                std::fprintf(stderr, "link_bench: %s did not finish round %d: %s\n%s", clients[c].name.c_str(),
                             round + 1, run.result.describeEnd().c_str(), run.result.err.c_str());
                return exitFailed;
            }
            run.result.packets.clear(); // what is needed was taken out
            runs[c].push_back(std::move(run));
        }
        // Both steer from the same replies: compare them reply by reply, in this round.
        size_t compared = 0;
        const int64_t differs = firstDifference(runs[ownIndex].back(), runs[peerIndex].back(), compared);
        if (differs >= 0 || compared == 0) {
            const auto& own = runs[ownIndex].back().speeds;
            const auto& py = runs[peerIndex].back().speeds;
            if (differs >= 0)
                std::fprintf(stderr,
                             "link_bench: round %d: proxsteer and the peer answered reply %" PRId64
                             " with different speeds (right, left bytes %02x %02x against %02x %02x)\n",
                             round + 1, differs, own.at(static_cast<uint64_t>(differs)).first,
                             own.at(static_cast<uint64_t>(differs)).second, py.at(static_cast<uint64_t>(differs)).first,
                             py.at(static_cast<uint64_t>(differs)).second);
            else
                std::fprintf(stderr, "link_bench: round %d: proxsteer and the peer answered no reply in common\n",
                             round + 1);
            return exitFailed;
        }
    }

    auto perRound = [&](size_t c, auto value) {
        std::vector<double> values;
        for (const Run& run : runs[c]) values.push_back(value(run));
        return values;
    };
    auto rate = [](const Run& r) { return r.exchangesPerSecond; };
    for (size_t c = 0; c < clients.size(); ++c)
        figure(clients[c].name + ": exchanges per second", perRound(c, rate), "1/s");
    // Ratios within each round, where the clients ran back to back.
    auto ratio = [&](size_t a, size_t b) {
        std::vector<double> values;
        for (size_t r = 0; r < runs[a].size(); ++r)
            values.push_back(runs[a][r].exchangesPerSecond / runs[b][r].exchangesPerSecond);
        return values;
    };
    figure("libusb twin / floor: what libusb costs", ratio(twinIndex, floorIndex), "ratio", "%.2f");
    figure("proxsteer / libusb twin: what proxsteer adds", ratio(ownIndex, twinIndex), "ratio", "%.2f");
    figure("peer / libusb twin", ratio(peerIndex, twinIndex), "ratio", "%.2f");
    for (size_t c : {floorIndex, twinIndex, ownIndex}) {
        figure(clients[c].name + ": reply handed over to next packet (emulated path), median",
               perRound(c, [](const Run& r) { return percentile(r.replyToPacketMicroseconds, 0.5); }), "us", "%.1f");
        figure(clients[c].name + ": the same, 99th percentile",
               perRound(c, [](const Run& r) { return percentile(r.replyToPacketMicroseconds, 0.99); }), "us", "%.1f");
    }

    const std::string countFile = "alloc-count.txt";
    std::remove(countFile.c_str());
    const Run counted = measure(clients[ownIndex], std::max<uint64_t>(exchanges / 4, 100),
                                {"LD_PRELOAD=" + dir + "/alloc_count.so", "ALLOC_COUNT_FILE=" + countFile});
    std::ifstream in(countFile);
    std::string word;
    unsigned long long ownAllocations = 0, allAllocations = 0;
    while (in >> word) (word == "own" ? in >> ownAllocations : in >> allAllocations);
    if (!in.eof() || counted.cycles == 0) {
        std::fprintf(stderr, "link_bench: the allocation count was not written to %s\n", countFile.c_str());
        return exitFailed;
    }
    std::printf("proxsteer: heap allocations per cycle, its own code\t%.3f\t1/cycle\tone run\n",
                static_cast<double>(ownAllocations) / static_cast<double>(counted.cycles));
    std::printf("proxsteer: heap allocations per exchange, all code (libusb, preload)\t%.3f\t1/exchange\tone run\n",
                static_cast<double>(allAllocations) / static_cast<double>(counted.result.packetCount));
    std::remove(countFile.c_str());
    return 0;
}

} // namespace
