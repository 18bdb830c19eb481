// SPDX-License-Identifier: MIT
// What --record and --watch cost the loop: exchanges per second and reaction time (a reply handed over to the
// packet with the new speeds) of proxsteer with neither, with each and with both, in interleaved rounds against
// the emulated base station. --watch gets a terminal from script(1). Prints "figure<TAB>value<TAB>unit" lines.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "replies.h"
#include "station.h"

namespace {

using station::Packet;

// One way of running proxsteer. With terminal set, the program runs under script(1), which gives
// it a terminal of its own.
struct Mode {
    const char* name;
    std::vector<std::string> options;
    bool terminal;
};

// The rate stays 0 when a run ends short of its packets; main takes that 0 as failure.
struct Round {
    double exchangesPerSecond = 0;
    std::vector<double> reaction; // us, speed packets only
};

// Runs one mode once against a fresh emulated station and takes both figures from the packets'
// times.
Round measure(const std::string& proxsteer, const Mode& mode, uint64_t exchanges)
{
    constexpr uint64_t warmUp = 500;
    std::string command = proxsteer;
    // script -c takes the whole command as one string, while a direct run gets the same words as
    // separate arguments.
    for (const std::string& o : mode.options) command += " " + o;
    station::RunOptions options;
    options.argv = {proxsteer};
    options.argv.insert(options.argv.end(), mode.options.begin(), mode.options.end());
    // script's own typescript goes to /dev/null, so no copy of the screen output is kept.
    if (mode.terminal) options.argv = {"/usr/bin/script", "-qfec", command, "/dev/null"};
    options.environment = {"TERM=xterm", "COLUMNS=100", "LINES=30"};
    options.stopAfterPackets = exchanges + warmUp;
    options.timeLimit = std::chrono::seconds(600);
    station::Station device;
    const station::RunResult run =
        device.run(options, [](const Packet& p) { return bench::changingFrontReply(p.sequence); });
    Round r;
    const auto& packets = run.packets;
    if (packets.size() < options.stopAfterPackets) {
        std::fprintf(stderr, "%s did not finish: %s\n%s", mode.name, run.describeEnd().c_str(), run.err.c_str());
        return r;
    }
    // The first 500 packets are left out. N packets bound N - 1 intervals: with 10000 exchanges
    // the span runs from packet 500 to packet 10499 and is divided into 9999.
    const auto span = packets[warmUp + exchanges - 1].time - packets[warmUp].time;
    r.exchangesPerSecond = (exchanges - 1) / std::chrono::duration<double>(span).count();
    // A packet with its predecessor's cycle counter is a later one of the same cycle, the one that
    // carries the new speeds. Starting at warmUp also keeps k - 1 in range. Negative times are
    // left out, and nanoseconds become microseconds.
    for (size_t k = warmUp; k < packets.size(); ++k)
        if (packets[k].bytes[station::cycleCounterByte] == packets[k - 1].bytes[station::cycleCounterByte] &&
            packets[k].sinceReply.count() >= 0)
            r.reaction.push_back(packets[k].sinceReply.count() / 1000.0);
    return r;
}

// Takes a copy because it sorts. The index is rounded down, with no interpolation: of 4 values, q
// 0.5 gives index 1, the lower middle one.
double percentile(std::vector<double> values, double q)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(q * (values.size() - 1))];
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app {"What --record and --watch cost the loop"};
    uint64_t exchanges = 10000;
    int rounds = 3;
    std::string dir, recordFile = "observe-bench.csv";
    app.add_option("-n,--exchanges", exchanges, "Exchanges measured per run")->capture_default_str();
    app.add_option("-r,--rounds", rounds, "Interleaved rounds")->capture_default_str();
    app.add_option("--bin", dir, "Folder with proxsteer")->required();
    CLI11_PARSE(app, argc, argv);

    const std::vector<Mode> modes = {
        {"proxsteer", {}, false},
        {"proxsteer --record", {"--record", recordFile}, false},
        {"proxsteer in script(1), no --watch", {}, true}, // what the terminal from script(1) costs by itself
        {"proxsteer --watch", {"--watch"}, true},
        {"proxsteer --record --watch", {"--record", recordFile, "--watch"}, true},
    };
    // Rates hold one value per round, reactions the samples of all rounds pooled, so the reaction
    // percentiles are not medians of rounds.
    std::vector<std::vector<double>> rates(modes.size()), reactions(modes.size());
    // Every mode runs once per round, so a slow drift of the machine's load touches all modes.
    for (int round = 0; round < rounds; ++round)
        for (size_t m = 0; m < modes.size(); ++m) {
            const Round r = measure(dir + "/proxsteer", modes[m], exchanges);
            // measure has already printed the reason; no figures are printed from incomplete
            // rounds.
            if (r.exchangesPerSecond == 0) return 1;
            rates[m].push_back(r.exchangesPerSecond);
            reactions[m].insert(reactions[m].end(), r.reaction.begin(), r.reaction.end());
        }
    std::remove(recordFile.c_str());
    for (size_t m = 0; m < modes.size(); ++m) {
        const auto [low, high] = std::minmax_element(rates[m].begin(), rates[m].end());
        std::printf("%s: exchanges per second\t%.3f\t1/s\tmedian of %d rounds, %.0f to %.0f\n", modes[m].name,
                    percentile(rates[m], 0.5), rounds, *low, *high);
        std::printf("%s: reaction time, median\t%.3f\tus\n", modes[m].name, percentile(reactions[m], 0.5));
        std::printf("%s: reaction time, 99th percentile\t%.3f\tus\n", modes[m].name, percentile(reactions[m], 0.99));
    }
    return 0;
}
