// SPDX-License-Identifier: MIT
#include "simulation.h"

#include <atomic>
#include <cmath>
#include <csignal>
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

uint64_t stepsFor(double seconds)
{
    // The tolerance keeps 60 s at 6000 steps where 60 / 0.01 comes out a hair above 6000.
    return static_cast<uint64_t>(std::ceil(seconds / stepSeconds - 1e-6));
}

SimulationResult simulate(const SimulationOptions& options)
{
    using clock = std::chrono::steady_clock;
    World world(options.arena, options.robots, options.seed, options.lossRate, options.addresses);
    const uint64_t totalSteps = stepsFor(options.seconds);
    std::optional<BlockStopSignals> blocked(std::in_place);
    station::Station device;
    SignalChain chain;
    blocked.reset(); // a signal that came meanwhile is handled now, and the run does not start
    bool ended = false, stopSeen = false, started = false;
    int interruptedBy = stopSignal.load();
    clock::time_point start, end;
    std::atomic<clock::rep> lastPacket {clock::now().time_since_epoch().count()};
    std::atomic<bool> gaveUp {false};

    station::RunOptions run;
    run.argv = options.program;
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
                const clock::time_point last {clock::duration(lastPacket.load())};
                if (!gaveUp && clock::now() - last > options.idleLimit) {
                    gaveUp = true;
                    device.requestStop();
                }
            }
        });
        { // the run itself
            result = device.run(run, [&](const station::Packet& p) {
                lastPacket = clock::now().time_since_epoch().count();
                if (p.sequence == 0) {
                    start = clock::now();
                    started = true;
                }
                world.applyCommand(p.bytes.data(), p.length);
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
                } else {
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
                const auto reply = world.makeReply();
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
