// SPDX-License-Identifier: MIT
#include "simulation.h"

#include "sim_signals.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace sim {

std::string stationSerial(int station, int stations)
{
    return stations == 1 ? station::defaultSerial : station::numberedSerial(station);
}

std::string describeStations(const World& world)
{
    std::string line = "base stations:";
    const auto& robots = world.robots();
    for (size_t k = 0; k < robots.size(); ++k) {
        if (k > 0 && robots[k].station == robots[k - 1].station) continue;
        size_t last = k;
        while (last + 1 < robots.size() && robots[last + 1].station == robots[k].station) ++last;
        line += k > 0 ? ", " : " ";
        line += stationSerial(robots[k].station, world.stations());
        line += last == k ? " with robot " : " with robots ";
        line += std::to_string(k);
        if (last > k) {
            line += last == k + 1 ? " and " : " to ";
            line += std::to_string(last);
        }
    }
    return line;
}

std::vector<std::string> stationPrograms(const std::vector<std::string>& program, int stations,
                                         const std::vector<std::string>& testbeds, const std::string& clockFolder)
{
    if (stations == 1) return program;
    // The arguments: the clocks' folder, each station's serial and testbed folder, "--", the program and its
    // arguments. The world moves on only while every station's program talks, so the first program to end by itself
    // stops the others (SIGTERM: each sends its stop packet; not SIGINT, which a background job ignores until it sets
    // a handler of its own) and the first status other than 0 is the run's; after a stop signal every program ends on
    // its own. The shell looks every 0.1 s which program has ended (a wait cut short by a trap loses track of which
    // one did). A folder's name may hold any character: each is kept in a variable of its own, never in the script's
    // text.
    static const char* const script = R"(clocks=$1
shift
n=0
while [ "$1" != -- ]; do n=$((n + 1)); eval "serial_$n=\$1 testbed_$n=\$2"; shift 2; done
shift
program=$1
shift
pids= signalled=
trap 'signalled=1; kill -INT $pids 2>/dev/null' INT
trap 'signalled=1; kill -TERM $pids 2>/dev/null' TERM
trap 'signalled=1; kill -HUP $pids 2>/dev/null' HUP
k=0
while [ "$k" -lt "$n" ]; do
    k=$((k + 1))
    eval "s=\$serial_$k t=\$testbed_$k"
    UMOCKDEV_DIR=$t PROXSTEER_CLOCK="$clocks/clock-$s" "$program" "$@" --serial "$s" & pids="$pids $!"
done
running=$pids status=
while [ -n "$running" ]; do
    left=
    for p in $running; do
        if kill -0 "$p" 2>/dev/null; then left="$left $p"; continue; fi
        wait "$p"
        r=$?
        if [ -z "$status" ]; then status=$r; [ -n "$signalled" ] || stop=1; fi
        [ "$r" -eq 0 ] || [ "$status" -ne 0 ] || status=$r
    done
    running=$left
    if [ -n "${stop:-}" ] && [ -n "$running" ]; then kill -TERM $running 2>/dev/null; stop=; fi
    [ -z "$running" ] || sleep 0.1
done
exit "${status:-0}")";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "proxsteer-sim", clockFolder};
    for (int k = 0; k < stations; ++k) {
        argv.push_back(stationSerial(k, stations));
        argv.push_back(testbeds.at(static_cast<size_t>(k)));
    }
    argv.push_back("--");
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
}

uint64_t stepsFor(double seconds)
{
    // The tolerance keeps 60 s at 6000 steps where 60 / 0.01 comes out a hair above 6000.
    return static_cast<uint64_t>(std::ceil(seconds / stepSeconds - 1e-6));
}

namespace {

using Clock = std::chrono::steady_clock;

station::DeviceSetup deviceSetup(const SimulationOptions& options)
{
    station::DeviceSetup setup;
    if (options.stations > 1) {
        setup.stations = options.stations;
        setup.programs = options.stations; // one program per base station, each in a testbed of its own
        for (int k = 0; k < options.stations; ++k) setup.serials.push_back(stationSerial(k, options.stations));
    }
    return setup;
}

// The clock files of the stations' programs (see clockVariable), mapped and written as the world steps.
class ClockFiles {
public:
    ClockFiles(std::string folder, int stations) : folder_(std::move(folder))
    {
        for (int k = 0; k < stations; ++k) {
            const std::string path = pathOf(k, stations);
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) fail(path, errno);
            void* mapping = MAP_FAILED;
            if (ftruncate(fd, clockFileSize) == 0)
                mapping = mmap(nullptr, clockFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            const int error = errno;
            close(fd);
            if (mapping == MAP_FAILED) fail(path, error);
            mappings_.push_back(mapping);
            std::memcpy(mapping, clockFileMagic, clockCountOffset);
            set(k, 0);
        }
    }
    ~ClockFiles()
    {
        for (void* mapping : mappings_) munmap(mapping, clockFileSize);
    }
    ClockFiles(const ClockFiles&) = delete;
    ClockFiles& operator=(const ClockFiles&) = delete;

    const std::string& folder() const { return folder_; }
    std::string pathOf(int station, int stations) const
    {
        return folder_ + "/clock-" + stationSerial(station, stations);
    }
    // Station `station`'s program clock reads `steps` of simulated time from now on.
    void set(int station, uint64_t steps)
    {
        auto* count = reinterpret_cast<int64_t*>(static_cast<char*>(mappings_[station]) + clockCountOffset);
        std::atomic_ref<int64_t>(*count).store(static_cast<int64_t>(steps) * stepNanoseconds,
                                               std::memory_order_release);
    }

private:
    [[noreturn]] static void fail(const std::string& path, int error)
    {
        throw station::Error(station::Error::Kind::Setup,
                             "cannot make the program's clock file " + path + ": " + std::strerror(error));
    }
    std::string folder_;
    std::vector<void*> mappings_;
};

station::RunOptions runOptions(const SimulationOptions& options, const station::Station& device,
                               const ClockFiles& clocks)
{
    station::RunOptions run;
    run.argv = stationPrograms(options.program, options.stations, device.testbedRoots(), clocks.folder());
    // A lone program is started directly; several get theirs from the shell.
    if (options.stations == 1) run.environment.push_back(std::string(clockVariable) + "=" + clocks.pathOf(0, 1));
    run.recordPackets = options.recordPackets;
    run.keepOutput = programOutputKept; // each stream, for the summary and the JSON
    run.passTerminal = options.passTerminal;
    run.stopSignal = SIGTERM;
    // The wall-clock limit only guards against a program that stops talking.
    run.timeLimit = std::chrono::milliseconds(static_cast<long long>(options.seconds * 1000 * 20) + 30'000);
    return run;
}

// One run: the world, and what the behaviour (on the emulator's thread) and the watchdog found of the program.
class Run {
public:
    explicit Run(const SimulationOptions& options)
        : options_(options),
          world_(options.arena, options.robots, options.seed, options.lossRate, options.addresses, options.stations),
          totalSteps_(stepsFor(options.seconds))
    {
        if (options.reachableCells) world_.useReachableCells(*options.reachableCells);
    }

    // Runs the program to its end, unless a stop signal came before (`interruptedBy`).
    void run(station::Station& device, int interruptedBy)
    {
        interruptedBy_ = interruptedBy;
        for (auto& at : lastPacket_) at = Clock::now().time_since_epoch().count();
        if (interruptedBy_ == 0) {
            clocks_.emplace(device.rootDir(), options_.stations);
            // Stopped and joined when this ends, also when the run throws.
            const std::jthread watchdog([&](const std::stop_token& stop) { watch(stop, device); });
            result_ = device.run(runOptions(options_, device, *clocks_),
                                 [&](const station::Packet& p) { return answer(p, device); });
            if (interruptedBy_ == 0) interruptedBy_ = stopSignalReceived(); // came after the last packet
            // A Ctrl-C at the terminal reaches the program alone: its last packet was its stop packet, or none came.
            if (options_.passTerminal && started_ && !ended_) stopSeen_ = allStopped();
        }
        if (!ended_) end_ = Clock::now();
    }

    SimulationResult result()
    {
        SimulationResult out {std::move(world_), std::move(result_), 0.0, stopSeen_};
        out.wallSeconds = started_ ? std::chrono::duration<double>(end_ - start_).count() : 0.0;
        out.stepsAsked = totalSteps_;
        out.started = started_;
        out.interruptedBy = interruptedBy_;
        out.gaveUp = gaveUp_ && !out.complete();
        return out;
    }

private:
    // The behaviour: applies the packet, steps once every station has had one more than there were steps, and
    // answers with the station's reply.
    station::Answer answer(const station::Packet& p, station::Station& device)
    {
        lastPacket_[p.station] = Clock::now().time_since_epoch().count();
        if (!started_) {
            start_ = Clock::now();
            started_ = true;
        }
        if (!ended_ && options_.packetSeen) options_.packetSeen(p);
        world_.applyCommand(p.bytes.data(), p.length, p.station);
        if (!ended_ && stopSignalReceived() != 0) {
            // The station has passed the signal on: time stops here, the program's stop packet is awaited.
            ended_ = true;
            interruptedBy_ = stopSignalReceived();
            end_ = Clock::now();
        }
        if (ended_)
            stopSeen_ = stopSeen_ || allStopped();
        else if (++packets_[p.station];
                 *std::min_element(packets_.begin(), packets_.begin() + options_.stations) > world_.steps())
            advance(device);
        const auto reply = world_.makeReply(p.station);
        clocks_->set(p.station, world_.steps()); // the moment the reply describes, before it goes out
        return station::Answer::withReply(station::Bytes(reply.begin(), reply.end()));
    }

    void advance(station::Station& device)
    {
        world_.step();
        if (options_.stepped) options_.stepped(world_);
        if (options_.realTime)
            std::this_thread::sleep_until(
                start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(world_.time())));
        if (options_.progress && world_.steps() % 100 == 0) options_.progress(world_.time());
        if (world_.steps() >= totalSteps_) {
            ended_ = true;
            end_ = Clock::now();
            device.requestStop();
        }
    }

    // Gives up on a program that sends nothing for idleLimit (to any of its stations), instead of waiting out the
    // time limit.
    void watch(const std::stop_token& stop, station::Station& device)
    {
        while (!stop.stop_requested() && options_.idleLimit.count() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            Clock::rep oldest = lastPacket_[0].load();
            for (int k = 1; k < options_.stations; ++k) oldest = std::min(oldest, lastPacket_[k].load());
            if (!gaveUp_ && Clock::now() - Clock::time_point {Clock::duration(oldest)} > options_.idleLimit) {
                gaveUp_ = true;
                device.requestStop();
            }
        }
    }

    bool allStopped() const
    {
        bool stopped = true;
        for (const Robot& r : world_.robots()) stopped = stopped && r.gotStopCommand;
        return stopped;
    }

    const SimulationOptions& options_;
    World world_;
    uint64_t totalSteps_;
    station::RunResult result_;
    bool ended_ = false, stopSeen_ = false, started_ = false;
    int interruptedBy_ = 0;
    Clock::time_point start_, end_;
    std::array<std::atomic<Clock::rep>, maxStations> lastPacket_; // per base station: when its latest packet came
    std::array<uint64_t, maxStations> packets_ {};                // received before the end, per base station
    std::atomic<bool> gaveUp_ {false};
    std::optional<ClockFiles> clocks_; // in the emulated station's folder, made once it is there
};

} // namespace

SimulationResult simulate(const SimulationOptions& options)
{
    Run run(options);
    std::optional<BlockStopSignals> blocked(std::in_place);
    station::Station device(deviceSetup(options));
    StopSignalChain chain;
    blocked.reset(); // a signal that came meanwhile is handled now, and the run does not start
    run.run(device, stopSignalReceived());
    return run.result();
}

} // namespace sim
