// SPDX-License-Identifier: MIT
// Time from a stop signal to the stop packet on the wire, against the emulated base station: once while the base
// station answers promptly, once while the program waits for a reply that never comes (its transfer would wait out
// its 5000 ms time-out). The time is taken from sending SIGINT to the stop packet's submission reaching the device.
// Prints one "figure<TAB>value<TAB>unit" line per figure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "station.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using station::Answer;
using station::Packet;

constexpr uint64_t signalledPacket = 50;                     // the packet after which the signal comes
constexpr auto overdueWait = std::chrono::milliseconds(100); // how long the reply has been overdue at the signal

Answer nothingInSight()
{
    const station::Packet64 packet = station::replyPacket(std::array {station::frontProximity(0, 0, 0)});
    return Answer::withReply(station::Bytes(packet.begin(), packet.end()));
}

// One run: milliseconds from SIGINT to the stop packet, or a negative value when no stop packet came.
double stopLatency(const std::string& program, bool overdue, std::string* why)
{
    station::Station device;
    std::atomic<bool> due {false};
    std::atomic<int64_t> signalledAt {0}, stoppedAt {0}; // Clock ticks
    std::jthread sender([&](std::stop_token stop) {
        while (!due && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (stop.stop_requested()) return;
        // Prompt replies: a signal at a moment unrelated to the cycle. Overdue: well into the wait for the reply.
        std::this_thread::sleep_for(overdue ? overdueWait : std::chrono::microseconds(300));
        signalledAt = Clock::now().time_since_epoch().count();
        device.sendSignal(SIGINT);
    });
    station::RunOptions options;
    options.argv = {program};
    options.timeLimit = std::chrono::seconds(30);
    options.recordPackets = false;
    const station::RunResult result = device.run(options, [&](const Packet& p) {
        if (signalledAt != 0 && stoppedAt == 0 && station::stopsEveryRobot(p.bytes.data()))
            stoppedAt = Clock::now().time_since_epoch().count();
        if (p.sequence == signalledPacket) {
            due = true;
            if (overdue) return Answer::timeout();
        }
        return nothingInSight();
    });
    sender.request_stop();
    if (stoppedAt == 0) {
        *why = result.describeEnd() + "\n" + result.out + result.err;
        return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::duration(stoppedAt - signalledAt)).count();
}

// The program's standard output a FIFO that nobody reads (it holds the reading end itself, so that its writes block
// rather than fail), or /dev/null; every reply short, so that each exchange says a line on each stream.
std::vector<std::string> withStandardOutput(const std::string& program, bool blocked)
{
    const char* script = blocked
                             ? "f=$(mktemp -u) && mkfifo \"$f\" && exec 3<>\"$f\" 1>\"$f\" && rm \"$f\" && exec \"$0\""
                             : "exec \"$0\" >/dev/null";
    return {"/bin/bash", "-c", script, program};
}

struct BlockedRun {
    double rate = -1;    // exchanges per second from packet rateFrom to rateTo
    double latency = -1; // ms from SIGTERM to the stop packet
};
constexpr uint64_t rateFrom = 8000, rateTo = 10000; // by packet 8000 the pipe (64 KiB) and the ring are long full

BlockedRun blockedRun(const std::string& program, bool blocked, std::string* why)
{
    station::Station device;
    std::atomic<bool> due {false};
    std::atomic<int64_t> fromAt {0}, toAt {0}, signalledAt {0}, stoppedAt {0}; // Clock ticks
    std::jthread sender([&](std::stop_token stop) {
        while (!due && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (stop.stop_requested()) return;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        signalledAt = Clock::now().time_since_epoch().count();
        device.sendSignal(SIGTERM);
    });
    station::RunOptions options;
    options.argv = withStandardOutput(program, blocked);
    options.timeLimit = std::chrono::seconds(60);
    options.recordPackets = false;
    const station::Bytes shortReply = {0x03, 0x00};
    const station::RunResult result = device.run(options, [&](const Packet& p) {
        const int64_t now = Clock::now().time_since_epoch().count();
        if (signalledAt != 0 && stoppedAt == 0 && station::stopsEveryRobot(p.bytes.data())) stoppedAt = now;
        if (p.sequence == rateFrom) fromAt = now;
        if (p.sequence == rateTo) {
            toAt = now;
            due = true;
        }
        return Answer::withReply(shortReply);
    });
    sender.request_stop();
    BlockedRun run;
    if (stoppedAt == 0 || toAt == 0) {
        *why = result.describeEnd() + "\n" + result.err;
        return run;
    }
    run.rate =
        static_cast<double>(rateTo - rateFrom) / std::chrono::duration<double>(Clock::duration(toAt - fromAt)).count();
    run.latency = std::chrono::duration<double, std::milli>(Clock::duration(stoppedAt - signalledAt)).count();
    return run;
}

double percentile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(q * (values.size() - 1))];
}

void figure(const std::string& name, double value, const char* unit)
{
    std::printf("%s\t%.3f\t%s\n", name.c_str(), value, unit);
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app {"Time from a stop signal to the stop packet, against the emulated base station"};
    std::string dir;
    int rounds = 20;
    app.add_option("--bin", dir, "Folder with proxsteer")->required();
    app.add_option("-n,--rounds", rounds, "Runs per case")->capture_default_str()->check(CLI::Range(1, 1000));
    int blockedRounds = 3;
    app.add_option("--blocked-rounds", blockedRounds, "Runs per case with standard output blocked or not")
        ->capture_default_str()
        ->check(CLI::Range(1, 100));
    CLI11_PARSE(app, argc, argv);

    for (bool overdue : {false, true}) {
        std::vector<double> ms;
        for (int n = 0; n < rounds; ++n) {
            std::string why;
            const double latency = stopLatency(dir + "/proxsteer", overdue, &why);
            if (latency < 0) {
                std::fprintf(stderr, "stop_bench: no stop packet after the signal: %s\n", why.c_str());
                return 1;
            }
            ms.push_back(latency);
        }
        const std::string which = overdue ? "reply overdue" : "prompt replies";
        figure("proxsteer: SIGINT to stop packet, " + which + ", median", percentile(ms, 0.5), "ms");
        figure("proxsteer: SIGINT to stop packet, " + which + ", max of " + std::to_string(rounds), percentile(ms, 1),
               "ms");
    }
    // Interleaved, so that the machine's load falls on both alike.
    std::vector<double> rates[2], latencies[2];
    for (int n = 0; n < blockedRounds; ++n) {
        for (bool blocked : {false, true}) {
            std::string why;
            const BlockedRun run = blockedRun(dir + "/proxsteer", blocked, &why);
            if (run.latency < 0) {
                std::fprintf(stderr, "stop_bench: no stop packet or too few packets: %s\n", why.c_str());
                return 1;
            }
            rates[blocked].push_back(run.rate);
            latencies[blocked].push_back(run.latency);
        }
    }
    for (bool blocked : {false, true}) {
        const std::string which = blocked ? "standard output a pipe nobody reads" : "standard output /dev/null";
        const std::string of = " of " + std::to_string(blockedRounds);
        figure("proxsteer, a line per exchange on each stream, " + which + ": exchanges per second, median" + of,
               percentile(rates[blocked], 0.5), "1/s");
        figure("proxsteer, " + which + ": SIGTERM to stop packet, max" + of, percentile(latencies[blocked], 1), "ms");
    }
    return 0;
}
