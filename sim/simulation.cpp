// SPDX-License-Identifier: MIT
#include "simulation.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

namespace sim {
namespace {

std::atomic<int> stopSignal {0};
constexpr int stopSignals[] = {SIGINT, SIGTERM, SIGHUP}; // the signals the station passes on to its program
struct sigaction stationHandlers[3];

// Notes the signal for the behaviour, then lets the station pass it on to the program.
void onStopSignal(int signal)
{
    stopSignal = signal;
    for (int n = 0; n < 3; ++n) {
        if (stopSignals[n] != signal) continue;
        const struct sigaction& h = stationHandlers[n];
        if (h.sa_flags & SA_SIGINFO) {
            if (h.sa_sigaction) h.sa_sigaction(signal, nullptr, nullptr);
        } else if (h.sa_handler != SIG_DFL && h.sa_handler != SIG_IGN) {
            h.sa_handler(signal);
        }
    }
}

// Puts onStopSignal in front of the station's handlers for the life of a run.
class SignalChain {
public:
    SignalChain()
    {
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        for (int n = 0; n < 3; ++n) sigaddset(&action.sa_mask, stopSignals[n]);
        for (int n = 0; n < 3; ++n) sigaction(stopSignals[n], &action, &stationHandlers[n]);
    }
    ~SignalChain()
    {
        for (int n = 0; n < 3; ++n) sigaction(stopSignals[n], &stationHandlers[n], nullptr);
    }
    SignalChain(const SignalChain&) = delete;
    SignalChain& operator=(const SignalChain&) = delete;
};

// Blocks the stop signals while the station and the chain are set up, so none falls between them.
class BlockStopSignals {
public:
    BlockStopSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : stopSignals) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
    }
    ~BlockStopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    BlockStopSignals(const BlockStopSignals&) = delete;
    BlockStopSignals& operator=(const BlockStopSignals&) = delete;

private:
    sigset_t previous_;
};

} // namespace

void noteStopSignal(int signal)
{
    stopSignal = signal;
}

int stopSignalReceived()
{
    return stopSignal.load();
}

std::string stationSerial(int station, int stations)
{
    if (stations == 1) return station::defaultSerial;
    char serial[16];
    std::snprintf(serial, sizeof serial, "EMU%05d", station + 1);
    return serial;
}

std::string describeStations(const World& world)
{
    std::string line = "base stations:";
    const auto& robots = world.robots();
    for (size_t k = 0; k < robots.size(); ++k) {
        if (k > 0 && robots[k].station == robots[k - 1].station) continue;
        size_t last = k;
        while (last + 1 < robots.size() && robots[last + 1].station == robots[k].station) ++last;
        line += std::string(k > 0 ? ", " : " ") + stationSerial(robots[k].station, world.stations()) + " with robot" +
                (last > k ? "s " + std::to_string(k) + " to " + std::to_string(last) : " " + std::to_string(k));
    }
    return line;
}

std::vector<std::string> stationPrograms(const std::vector<std::string>& program, int stations)
{
    if (stations == 1) return program;
    // The arguments: the serials, "--", the program and its arguments. A wait cut short by a trap is waited again.
    static const char* const script = R"(serials=
while [ "$1" != -- ]; do serials="$serials $1"; shift; done
shift
program=$1
shift
pids=
trap 'kill -INT $pids 2>/dev/null' INT
trap 'kill -TERM $pids 2>/dev/null' TERM
trap 'kill -HUP $pids 2>/dev/null' HUP
for s in $serials; do "$program" "$@" --serial "$s" & pids="$pids $!"; done
status=0
for p in $pids; do
    wait "$p"
    r=$?
    while [ "$r" -gt 128 ] && kill -0 "$p" 2>/dev/null; do wait "$p"; r=$?; done
    [ "$status" -eq 0 ] && status=$r
done
exit "$status")";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "proxsteer-sim"};
    for (int k = 0; k < stations; ++k) argv.push_back(stationSerial(k, stations));
    argv.push_back("--");
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

uint64_t stepsFor(double seconds)
{
    // The tolerance keeps 60 s at 6000 steps where 60 / 0.01 comes out a hair above 6000.
    return static_cast<uint64_t>(std::ceil(seconds / stepSeconds - 1e-6));
}

SimulationResult simulate(const SimulationOptions& options)
{
    using clock = std::chrono::steady_clock;
    World world(options.arena, options.robots, options.seed, options.lossRate, options.addresses, options.stations);
    const uint64_t totalSteps = stepsFor(options.seconds);
    station::DeviceSetup setup;
    if (options.stations > 1) {
        setup.stations = options.stations;
        for (int k = 0; k < options.stations; ++k) setup.serials.push_back(stationSerial(k, options.stations));
    }
    std::optional<BlockStopSignals> blocked(std::in_place);
    station::Station device(setup);
    SignalChain chain;
    blocked.reset(); // a signal that came meanwhile is handled now, and the run does not start
    bool ended = false, stopSeen = false, started = false;
    int interruptedBy = stopSignal.load();
    clock::time_point start, end;
    // Per base station: a program that stops talking stops time for all.
    std::array<std::atomic<clock::rep>, maxStations> lastPacket;
    for (auto& at : lastPacket) at = clock::now().time_since_epoch().count();
    std::array<uint64_t, maxStations> packets {}; // received before the end, per base station
    std::atomic<bool> gaveUp {false};

    station::RunOptions run;
    run.argv = stationPrograms(options.program, options.stations);
    run.recordPackets = false;
    run.passTerminal = options.passTerminal;
    run.stopSignal = SIGTERM;
    // The wall-clock limit only guards against a program that stops talking.
    run.timeLimit = std::chrono::milliseconds(static_cast<long long>(options.seconds * 1000 * 20) + 30'000);

    station::RunResult result;
    if (interruptedBy == 0) {
        // Gives up on a program that sends nothing for idleLimit, instead of waiting out the time limit.
        // Stopped and joined when this branch ends, also when the run throws.
        const std::jthread watchdog([&](const std::stop_token& stop) {
            while (!stop.stop_requested() && options.idleLimit.count() > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                clock::rep oldest = lastPacket[0].load();
                for (int k = 1; k < options.stations; ++k) oldest = std::min(oldest, lastPacket[k].load());
                const clock::time_point last {clock::duration(oldest)};
                if (!gaveUp && clock::now() - last > options.idleLimit) {
                    gaveUp = true;
                    device.requestStop();
                }
            }
        });
        { // the run itself
            result = device.run(run, [&](const station::Packet& p) {
                lastPacket[p.station] = clock::now().time_since_epoch().count();
                if (!started) {
                    start = clock::now();
                    started = true;
                }
                world.applyCommand(p.bytes.data(), p.length, p.station);
                if (!ended && stopSignal.load() != 0) {
                    // The station has passed the signal on: time stops here, the program's stop packet is awaited.
                    ended = true;
                    interruptedBy = stopSignal.load();
                    end = clock::now();
                }
                if (ended) {
                    bool allStopped = true;
                    for (const Robot& r : world.robots()) allStopped = allStopped && r.gotStopCommand;
                    stopSeen = stopSeen || allStopped;
                } else if (++packets[p.station];
                           *std::min_element(packets.begin(), packets.begin() + options.stations) > world.steps()) {
                    world.step();
                    if (options.stepped) options.stepped(world);
                    if (options.realTime)
                        std::this_thread::sleep_until(start + std::chrono::duration_cast<clock::duration>(
                                                                  std::chrono::duration<double>(world.time())));
                    if (options.progress && world.steps() % 100 == 0) options.progress(world.time());
                    if (world.steps() >= totalSteps) {
                        ended = true;
                        end = clock::now();
                        device.requestStop();
                    }
                }
                const auto reply = world.makeReply(p.station);
                return station::Answer::withReply(station::Bytes(reply.begin(), reply.end()));
            });
        }
        if (interruptedBy == 0) interruptedBy = stopSignal.load(); // came after the last packet
        if (options.passTerminal && started && !ended) {
            // A Ctrl-C at the terminal reaches the program alone: its last packet was its stop packet, or none came.
            bool allStopped = true;
            for (const Robot& r : world.robots()) allStopped = allStopped && r.gotStopCommand;
            stopSeen = allStopped;
        }
    }
    if (!ended) end = clock::now();
    SimulationResult out {std::move(world), std::move(result), 0.0, stopSeen};
    out.wallSeconds = started ? std::chrono::duration<double>(end - start).count() : 0.0;
    out.stepsAsked = totalSteps;
    out.started = started;
    out.interruptedBy = interruptedBy;
    out.gaveUp = gaveUp && !out.complete();
    return out;
}

} // namespace sim
