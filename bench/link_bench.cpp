// Exchanges per second and reaction time against the emulated base station, for proxsteer, the floor (blind_cruise,
// a minimal libusb client) and the peer (the same loop in Python with pyusb); and heap allocations per cycle made by
// proxsteer's own code. Prints one "figure<TAB>value<TAB>unit" line per figure.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "station.h"

namespace {

using station::Answer;
using station::Bytes;
using station::Packet;

// Proximity replies whose front readings change from packet to packet, so that every speed update is new.
Answer sensorReply(uint64_t sequence)
{
    const uint64_t h = sequence * 0x9E3779B97F4A7C15ull;
    const auto ahead = static_cast<uint16_t>((h >> 20) % 1200), right = static_cast<uint16_t>((h >> 36) % 700),
               left = static_cast<uint16_t>((h >> 48) % 700);
    const station::Packet64 packet = station::replyPacket(std::array {station::frontProximity(ahead, right, left)});
    return Answer::withReply(Bytes(packet.begin(), packet.end()));
}

struct Figures {
    double exchangesPerSecond = 0;
    std::vector<double> reactionMicroseconds; // speed updates only
    std::vector<std::pair<uint8_t, uint8_t>> speeds;
    uint64_t cycles = 0;
    station::RunResult run;
};

Figures measure(const std::vector<std::string>& argv, uint64_t exchanges, std::vector<std::string> environment = {})
{
    constexpr uint64_t warmUp = 500;
    station::Station device;
    station::RunOptions options;
    options.argv = argv;
    options.stopAfterPackets = exchanges + warmUp;
    options.timeLimit = std::chrono::seconds(600);
    options.environment = std::move(environment);
    Figures f;
    f.run = device.run(options, [](const Packet& p) { return sensorReply(p.sequence); });
    const auto& packets = f.run.packets;
    if (packets.size() < options.stopAfterPackets) return f;
    const auto span = packets[warmUp + exchanges - 1].time - packets[warmUp].time;
    f.exchangesPerSecond = (exchanges - 1) / std::chrono::duration<double>(span).count();
    for (size_t k = 1; k < packets.size(); ++k) {
        // Block 1's red is the cycle counter: the second packet of a cycle carries the speeds computed from the
        // reply just before it. (The floor sends no counter, so every one of its packets counts.)
        const bool sameCycle =
            packets[k].bytes[station::cycleCounterByte] == packets[k - 1].bytes[station::cycleCounterByte];
        if (!sameCycle) ++f.cycles;
        if (sameCycle && k >= warmUp && packets[k].sinceReply.count() >= 0) {
            f.reactionMicroseconds.push_back(packets[k].sinceReply.count() / 1000.0);
            const station::RobotCommand block0 = station::robotCommand(packets[k].bytes.data(), 0);
            f.speeds.push_back({block0.rightByte, block0.leftByte});
        }
    }
    return f;
}

double percentile(std::vector<double> values, double q)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(q * (values.size() - 1))];
}

void figure(const char* name, double value, const char* unit)
{
    std::printf("%s\t%.3f\t%s\n", name, value, unit);
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app {"Link figures against the emulated base station"};
    uint64_t exchanges = 20000;
    std::string dir, peer = "bench/peer.py", python = "/usr/bin/python3";
    app.add_option("-n,--exchanges", exchanges, "Exchanges measured per client")->capture_default_str();
    app.add_option("--bin", dir, "Folder with proxsteer, blind_cruise and alloc_count.so")->required();
    app.add_option("--peer", peer, "The Python peer")->capture_default_str();
    app.add_option("--python", python, "The Python that has pyusb")->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    const Figures floor = measure({dir + "/blind_cruise"}, exchanges);
    const Figures own = measure({dir + "/proxsteer"}, exchanges);
    const Figures py = measure({python, peer}, exchanges);
    for (const auto* f : {&floor, &own, &py})
        if (f->exchangesPerSecond == 0) {
            std::fprintf(stderr, "a client did not finish: %s\n%s", f->run.describeEnd().c_str(), f->run.err.c_str());
            return 1;
        }
    figure("floor (C, libusb): exchanges per second", floor.exchangesPerSecond, "1/s");
    figure("proxsteer: exchanges per second", own.exchangesPerSecond, "1/s");
    figure("peer (Python, pyusb): exchanges per second", py.exchangesPerSecond, "1/s");
    figure("proxsteer / floor", own.exchangesPerSecond / floor.exchangesPerSecond, "ratio");
    figure("peer / floor", py.exchangesPerSecond / floor.exchangesPerSecond, "ratio");
    figure("floor: reply to next packet, median", percentile(floor.reactionMicroseconds, 0.5), "us");
    figure("floor: reply to next packet, 99th percentile", percentile(floor.reactionMicroseconds, 0.99), "us");
    figure("proxsteer: reaction time, median", percentile(own.reactionMicroseconds, 0.5), "us");
    figure("proxsteer: reaction time, 99th percentile", percentile(own.reactionMicroseconds, 0.99), "us");
    figure("peer: reaction time, median", percentile(py.reactionMicroseconds, 0.5), "us");
    figure("peer: reaction time, 99th percentile", percentile(py.reactionMicroseconds, 0.99), "us");
    // Both steer from the same replies, so both must send the same speeds.
    const size_t compared = std::min(own.speeds.size(), py.speeds.size());
    const bool same = std::equal(own.speeds.begin(), own.speeds.begin() + compared, py.speeds.begin());
    if (!same) std::fprintf(stderr, "warning: proxsteer and the peer sent different speeds for the same replies\n");

    const std::string countFile = "alloc-count.txt";
    std::remove(countFile.c_str());
    const Figures counted = measure({dir + "/proxsteer"}, exchanges / 4,
                                    {"LD_PRELOAD=" + dir + "/alloc_count.so", "ALLOC_COUNT_FILE=" + countFile});
    std::ifstream in(countFile);
    std::string word;
    unsigned long long ownAllocations = 0, allAllocations = 0;
    while (in >> word) (word == "own" ? in >> ownAllocations : in >> allAllocations);
    if (!in.eof() || counted.cycles == 0) {
        std::fprintf(stderr, "the allocation count was not written\n");
        return 1;
    }
    figure("proxsteer: heap allocations per cycle, its own code", double(ownAllocations) / counted.cycles, "1/cycle");
    figure("proxsteer: heap allocations per exchange, all code (libusb, preload)",
           double(allAllocations) / counted.run.packetCount, "1/exchange");
    std::remove(countFile.c_str());
    return 0;
}
