#include "simulation.h"

#include <chrono>
#include <thread>

namespace sim {

SimulationResult simulate(const SimulationOptions& options)
{
    using clock = std::chrono::steady_clock;
    World world(options.arena, options.robots, options.seed, options.lossRate);
    const auto totalSteps = static_cast<uint64_t>(options.seconds / stepSeconds + 0.5);
    station::Station device;
    bool ended = false, stopSeen = false;
    clock::time_point start, end;

    station::RunOptions run;
    run.argv = options.program;
    run.recordPackets = false;
    run.stopSignal = SIGTERM;
    // The wall-clock limit only guards against a program that stops talking.
    run.timeLimit = std::chrono::milliseconds(static_cast<long long>(options.seconds * 1000 * 20) + 30'000);

    station::RunResult result = device.run(run, [&](const station::Packet& p) {
        if (p.sequence == 0) start = clock::now();
        world.applyCommand(p.bytes.data(), p.length);
        if (ended) {
            // Time has stopped: only the program's stop packet is awaited.
            bool allStopped = true;
            for (const Robot& r : world.robots()) allStopped = allStopped && r.gotStopCommand;
            stopSeen = stopSeen || allStopped;
        } else {
            world.step();
            if (options.realTime) std::this_thread::sleep_until(start + std::chrono::duration_cast<clock::duration>(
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
    if (!ended) end = clock::now();
    SimulationResult out{std::move(world), std::move(result), std::chrono::duration<double>(end - start).count(),
                         stopSeen};
    return out;
}

} // namespace sim
