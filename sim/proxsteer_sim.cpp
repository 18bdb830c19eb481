// SPDX-License-Identifier: MIT
// proxsteer-sim: runs proxsteer (or another program) with simulated robots in a simulated arena behind the
// emulated base station, then prints a summary per robot and draws the run. With --seeds it runs many seeds, each
// in a process of its own (one emulated station per process), and sums them up.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "find_program.h"
#include "input.h"
#include "outputs.h"
#include "picture.h"
#include "simulation.h"
#include "summarize.h"
#include "unique_fd.h"

extern char** environ;

namespace {

using enum sim::Exit;

const char* exitStatusHelp = "Exit status: 0 the whole time was simulated and the program exited with 0 (with "
                             "--seeds: every run did); 1 the program exited otherwise or stopped talking (with "
                             "--seeds: a run failed); 2 a bad option or arena, or an output that cannot be written: "
                             "nothing ran; 3 the program could not be started or ended before its first command "
                             "packet; 4 an output could not be written after the run; 125 the simulator itself "
                             "failed; 128 + N interrupted by signal N (130 for SIGINT), after the summary of the "
                             "time simulated so far.";

constexpr double maxSeconds = 86400;     // simulated, one run
constexpr double minIdleSeconds = 0.001; // --idle-limit: the wait is counted in whole milliseconds
constexpr size_t maxSeeds = 100'000;

struct Config {
    std::string arena = sim::builtinArenaNames().front();
    sim::SimulationOptions sim;
    std::string picture = "proxsteer-sim.png", json, trace, seeds;
    std::string addresses; // --addresses as given, empty when not
    bool pictureGiven = false;
    double idleSeconds = 20;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    bool batchChild = false; // one run of a batch: reports progress and its summary on stdout for the parent
    std::vector<std::string> program;
};

std::string joinNames()
{
    std::string all;
    for (const std::string& n : sim::builtinArenaNames()) all += (all.empty() ? "" : ", ") + n;
    return all;
}

// A decimal number within [lo, hi] (CLI11's Range lets NaN through, strtod takes hex); with `least`, 0 or a number
// from `least` up.
CLI::Validator realIn(double lo, double hi, const std::string& what, double least = 0)
{
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double v = 0;
            if (!station::parseDecimal(text, v) || v < lo || v > hi || (v > 0 && v < least)) {
                char range[96];
                if (least > 0)
                    std::snprintf(range, sizeof range, " (0 or from %g to %g)", least, hi);
                else
                    std::snprintf(range, sizeof range, " from %g to %g", lo, hi);
                return station::safeQuote(text) + " is not " + what + range;
            }
            return {};
        },
        "");
}

// A whole number within [lo, hi]: digits alone, so that -1 does not wrap round to 2^64 - 1.
CLI::Validator wholeIn(uint64_t lo, uint64_t hi, const std::string& what)
{
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            uint64_t v = 0;
            if (!station::parseWhole(text, v) || v < lo || v > hi)
                return station::safeQuote(text) + " is not " + what + " from " + std::to_string(lo) + " to " +
                       std::to_string(hi);
            return {};
        },
        "");
}

// "1-100", "1,5,9", "1-10,20": the seeds in the order given, each once.
std::vector<uint64_t> parseSeeds(const std::string& text)
{
    std::vector<uint64_t> seeds;
    std::stringstream in(text);
    std::string item;
    auto refuse = [&](const std::string& why) {
        throw CLI::ValidationError("--seeds", station::safeQuote(text) + ": " + why +
                                                  " (give ranges and lists, as in 1-100 or 1,5,9-12)");
    };
    while (std::getline(in, item, ',')) {
        const size_t dash = item.find('-');
        uint64_t first = 0, last = 0;
        if (!station::parseWhole(item.substr(0, dash), first) ||
            (dash != std::string::npos && !station::parseWhole(item.substr(dash + 1), last)))
            refuse(station::safeQuote(item) + " is not a seed or a range of seeds");
        if (dash == std::string::npos) last = first;
        if (last < first) refuse("the range " + item + " runs backwards");
        if (last - first >= maxSeeds || seeds.size() + (last - first + 1) > maxSeeds)
            refuse("more than " + std::to_string(maxSeeds) + " seeds");
        for (uint64_t s = first;; ++s) {
            seeds.push_back(s);
            if (s == last) break;
        }
    }
    if (seeds.empty() || text.back() == ',') refuse("no seed");
    // A seed run twice would count twice in the mean and write its files twice.
    std::vector<uint64_t> sorted = seeds;
    std::sort(sorted.begin(), sorted.end());
    if (const auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end())
        refuse("seed " + std::to_string(*twice) + " is given twice");
    return seeds;
}

// Where the program would be started from (`found`), or why it cannot be.
void progressBar(double done, double total, const std::string& after = " s simulated")
{
    constexpr int width = 40;
    const int filled = std::clamp(static_cast<int>(width * done / total), 0, width);
    std::fprintf(stderr, "\r[%.*s%*s] %5.1f / %.0f%s", filled, "########################################",
                 width - filled, "", done, total, after.c_str());
    std::fflush(stderr);
}

// "run.png" for seed 7 becomes "run-seed7.png".
std::string perSeed(const std::string& path, uint64_t seed)
{
    const size_t slash = path.rfind('/'), dot = path.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string tag = "-seed" + std::to_string(seed);
    return hasExtension ? path.substr(0, dot) + tag + path.substr(dot) : path + tag;
}

std::string formatDouble(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::string shortNumber(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// The program as messages name it: quoted, escaped and cut.
std::string programName(const sim::SimulationOptions& options)
{
    return station::safeQuote(options.program[0], station::longQuoteLength);
}

// The arena's name for the summary's first line: escaped, whole (the parser keeps it short).
std::string arenaName(const sim::Arena& arena)
{
    return station::safeQuote(arena.name, sim::maxNameLength);
}

// --json - or --json /dev/stdout: the JSON goes to the standard output the command was given, and everything else
// it prints there (the summary, the table) to standard error, so that a pipe or a redirection gets the JSON alone.
bool jsonToStandardOutput(const std::string& path)
{
    return path == "-" || path == "/dev/stdout";
}
int jsonOut = -1; // the command's standard output, kept for the JSON; -1 when --json names a file or is off

// Keeps standard output for the JSON and points the descriptor 1 at standard error: 0, or -1 with a message. Called
// before anything is printed on stdout, which from then on is line-buffered, so that its lines and standard
// error's keep their order.
int takeStandardOutputForJson()
{
    jsonOut = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (jsonOut < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "proxsteer-sim: cannot write the JSON to standard output: %s\n", std::strerror(errno));
        return -1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return 0;
}

// Writes the JSON to the kept standard output, whole: an empty string, or what went wrong.
std::string writeStandardJson(const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(jsonOut, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::string("cannot write the JSON to standard output: ") + std::strerror(errno);
        done += static_cast<size_t>(n);
    }
    return "";
}

// Why a run had no first command packet, from how the program ended and the last line of its standard error.
std::string endedBeforeFirstPacket(const sim::SimulationOptions& options, const station::RunResult& run)
{
    std::string last = run.err;
    while (!last.empty() && last.back() == '\n') last.pop_back();
    last.erase(0, last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    last = station::escaped(last, station::longQuoteLength);
    // The station's own line: the program was never executed.
    if (run.exited && (run.status == station::childCannotExecute || run.status == station::childCannotRestrict) &&
        last.rfind("emulated base station: ", 0) == 0)
        return "the program did not start: " + last;
    std::string line = programName(options) + " ended before its first command packet (" + run.describeEnd() + ")";
    if (!last.empty())
        line += ": its standard error's last line: " + last;
    else if (options.passTerminal)
        line += "; its standard error went to the terminal";
    return line;
}

int finish(int status)
{
    if (std::fflush(stdout) != 0 && status == exitOk) {
        std::fprintf(stderr, "proxsteer-sim: cannot write the summary to standard output: %s\n", std::strerror(errno));
        return exitOutputFailed;
    }
    return status;
}

int runOne(Config& c)
{
    sim::SimulationOptions& options = c.sim;
    std::optional<sim::OutputFile> picture, json, traceFile;
    try {
        if (!c.picture.empty()) picture.emplace(c.picture, "the picture");
        if (!c.json.empty() && jsonOut < 0) json.emplace(c.json, "the JSON summary");
        if (!c.trace.empty()) traceFile.emplace(c.trace, "the trace");
    } catch (const sim::OutputError& e) {
        std::fprintf(stderr, "proxsteer-sim: %s\n", e.what());
        return exitRefused;
    }
    std::optional<sim::Trace> trace;
    if (traceFile) {
        trace.emplace(*traceFile);
        options.stepped = [&](const sim::World& w) { trace->step(w); };
    }
    // The bar would write over the program's view: none while the program has the terminal.
    const bool terminal = !c.batchChild && !options.passTerminal && isatty(2);
    if (terminal) options.progress = [&](double t) { progressBar(t, options.seconds); };
    if (c.batchChild)
        options.progress = [](double t) {
            std::printf("progress %.2f\n", t);
            std::fflush(stdout);
        };

    const sim::SimulationResult result = sim::simulate(options);
    if (terminal && result.started) {
        progressBar(result.world.time(), options.seconds);
        std::fputs("\n", stderr);
    }
    const double simulated = result.world.time();
    const bool ran = result.started && result.world.steps() > 0;
    int status = exitOk;
    std::vector<std::string> problems; // for standard error, in the order they happened
    if (!result.started) {
        status = exitNotStarted;
        if (result.interruptedBy)
            problems.push_back(std::string("interrupted (") + sim::signalName(result.interruptedBy) +
                               ") before the program sent its first command packet");
        else if (result.gaveUp)
            problems.push_back(programName(options) + " started but sent no command packet in " +
                               shortNumber(c.idleSeconds) + " s, and was stopped");
        else
            problems.push_back(endedBeforeFirstPacket(options, result.run));
    } else if (result.gaveUp) {
        status = exitRunFailed;
        char text[160];
        std::snprintf(text, sizeof text, "the program stopped talking after %g s simulated (nothing for %g s)",
                      simulated, c.idleSeconds);
        problems.push_back(text);
    } else if (!result.complete() && !result.interruptedBy && options.passTerminal) {
        // A Ctrl-C at the terminal reaches the program alone: it ends, often having stopped the robots.
        status = exitRunFailed;
        char text[160];
        std::snprintf(text, sizeof text, "the program ended after %g of %g s simulated (%s)", simulated,
                      options.seconds, result.run.describeEnd().c_str());
        problems.push_back(text);
    } else if (!result.complete() && !result.interruptedBy) {
        status = exitRunFailed;
        char text[96];
        std::snprintf(text, sizeof text, "the program stopped talking after %g s", simulated);
        problems.push_back(text);
    } else if (!(result.run.exited && result.run.status == 0)) {
        status = exitRunFailed;
    }

    if (!c.batchChild) {
        std::printf("arena %s, %d robot%s, seed %llu, radio loss %g\n", arenaName(options.arena).c_str(),
                    options.robots, options.robots == 1 ? "" : "s", static_cast<unsigned long long>(options.seed),
                    options.lossRate);
        if (options.stations > 1) std::printf("%s\n", sim::describeStations(result.world).c_str());
        if (ran) {
            std::printf("%.1f s simulated in %.1f s of wall-clock time: %.1f times real time\n", simulated,
                        result.wallSeconds, result.wallSeconds > 0 ? simulated / result.wallSeconds : 0.0);
            if (result.interruptedBy)
                std::printf("interrupted by %s after %.2f of %g s: the figures cover the time simulated so far\n",
                            sim::signalName(result.interruptedBy), simulated, options.seconds);
            std::printf("\nrobot  address  travelled  contacts (obstacles, robots)  least clearance  stalled  "
                        "not progressing (longest)  coverage\n");
            for (size_t k = 0; k < result.world.robots().size(); ++k) {
                const sim::Robot& r = result.world.robots()[k];
                std::printf("%5zu  0x%04X   %7.2f m  %12d, %d %16.1f mm  %6.1f s  %8.1f s (%6.1f s)  %6.1f %%\n", k,
                            unsigned(result.world.address(static_cast<int>(k))), r.distance, r.obstacleContacts,
                            r.robotContacts, r.leastClearance * 1000, r.stalledSeconds, r.notProgressingSeconds,
                            r.longestNotProgressing, 100 * result.world.coverage(static_cast<int>(k)));
            }
            // The arena's regions: when each robot first left the one it began in, or first reached another.
            for (size_t n = 0; n < result.world.arena().regions.size(); ++n) {
                const sim::Region& region = result.world.arena().regions[n];
                std::string line = "region '" + region.name + "':";
                for (size_t k = 0; k < result.world.robots().size(); ++k) {
                    const sim::Robot::RegionVisit& v = result.world.robots()[k].regions[n];
                    char part[80];
                    if (v.startedInside)
                        std::snprintf(part, sizeof part, " robot %zu began inside, %s", k,
                                      v.leftAt < 0 ? "never left"
                                                   : ("left at " + shortNumber(v.leftAt) + " s").c_str());
                    else
                        std::snprintf(part, sizeof part, " robot %zu %s", k,
                                      v.enteredAt < 0 ? "never entered"
                                                      : ("entered at " + shortNumber(v.enteredAt) + " s").c_str());
                    line += part + std::string(k + 1 < result.world.robots().size() ? ";" : "");
                }
                std::printf("%s\n", line.c_str());
            }
            // Read from the command packets, never from the program's options.
            if (options.robots > options.stations) std::printf("(%s)\n", result.world.steering().describe().c_str());
            std::printf("\n");
        } else {
            std::printf("no figures: %s\n", problems.empty() ? "no step was simulated" : problems.front().c_str());
        }
        if (result.started || result.run.exited || result.run.signal)
            std::printf("program: %s; stop packet (wheels at 0): %s\n", result.run.describeEnd().c_str(),
                        result.stopPacketSeen ? "received" : "NOT received");
        if (!result.run.err.empty()) std::printf("its standard error:\n%s", result.run.err.c_str());
    }

    // The outputs of a run that happened; a run that did not leaves the old files as they were.
    auto commit = [&](std::optional<sim::OutputFile>& file, const char* label) {
        if (!file) return;
        try {
            file->commit();
            if (!c.batchChild) std::printf("%s: %s\n", label, station::shownPath(file->path()).c_str());
        } catch (const sim::OutputError& e) {
            problems.push_back(e.what());
            if (status == exitOk) status = exitOutputFailed;
        }
    };
    if (picture && ran) {
        try {
            sim::writePicture(result, options, *picture);
            commit(picture, "picture");
        } catch (const sim::PictureError& e) {
            problems.push_back("cannot write the picture to '" + picture->path() + "': " + e.what());
            if (status == exitOk) status = exitOutputFailed;
            picture->abandon();
        }
    } else if (picture) {
        picture->abandon();
    }
    if (traceFile && ran)
        commit(traceFile, "trace");
    else if (traceFile)
        traceFile->abandon();
    if (result.interruptedBy) {
        problems.push_back(std::string("interrupted (") + sim::signalName(result.interruptedBy) + ")");
        status = exitSignalBase + result.interruptedBy;
    }
    const nlohmann::json summary = sim::runSummary(options, result, c.arena, status);
    if (json) {
        json->write(summary.dump() + "\n");
        commit(json, "json");
    } else if (jsonOut >= 0) {
        if (const std::string failed = writeStandardJson(summary.dump() + "\n"); !failed.empty()) {
            problems.push_back(failed);
            if (status == exitOk) status = exitOutputFailed;
        }
    }
    for (const std::string& p : problems) std::fprintf(stderr, "proxsteer-sim: %s\n", p.c_str());
    if (c.batchChild) std::printf("result %s\n", summary.dump().c_str());
    return finish(status);
}

// ---- Batch runs: one child proxsteer-sim per seed, --jobs of them at a time.

struct Run {
    uint64_t seed = 0;
    pid_t pid = 0;
    station::UniqueFd out, err; // the child's standard output and error, closed as each ends
    std::string outText, errText;
    double progress = 0;
    bool finished = false;
    int status = -1;       // the child's exit status, or 128 + N for a signal
    nlohmann::json result; // null when it reported none
};

std::vector<std::string> childArguments(const Config& c, uint64_t seed)
{
    // File names after '=', so that one starting with '-' is taken as the user gave it.
    std::vector<std::string> a = {station::programBeside("proxsteer-sim"),
                                  "--batch-child",
                                  "--arena=" + c.arena,
                                  "--robots",
                                  std::to_string(c.sim.robots / c.sim.stations),
                                  "--seconds",
                                  formatDouble(c.sim.seconds),
                                  "--seed",
                                  std::to_string(seed),
                                  "--loss",
                                  formatDouble(c.sim.lossRate),
                                  "--idle-limit",
                                  formatDouble(c.idleSeconds)};
    // CLI11 reads "--picture=" as --picture with its value still to come: none is the empty next argument.
    if (c.pictureGiven)
        a.push_back("--picture=" + perSeed(c.picture, seed));
    else
        a.insert(a.end(), {"--picture", ""});
    if (c.sim.realTime) a.push_back("--real-time");
    if (c.sim.stations > 1) a.insert(a.end(), {"--stations", std::to_string(c.sim.stations)});
    if (!c.addresses.empty()) a.insert(a.end(), {"--addresses", c.addresses});
    if (!c.trace.empty()) a.push_back("--trace=" + perSeed(c.trace, seed));
    a.push_back("--");
    a.insert(a.end(), c.sim.program.begin(), c.sim.program.end());
    return a;
}

bool spawn(Run& run, const Config& c)
{
    station::UniquePipe out, err;
    if (!station::openPipe(out, O_CLOEXEC) || !station::openPipe(err, O_CLOEXEC)) {
        run.errText =
            "proxsteer-sim: cannot start a run: cannot make a pipe: " + std::string(std::strerror(errno)) + "\n";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own: a Ctrl-C at the terminal reaches the batch, which passes it on once.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    const std::vector<std::string> args = childArguments(c, run.seed);
    std::vector<char*> argv;
    for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    // Each run pins itself, its station and its program to the CPU it starts on; the kernel starts a new program on
    // an idle CPU, so the runs spread over the machine with those of other batches running at the same time (a
    // turn-by-turn choice here would put every batch's first runs on the same CPUs).
    const int failed = posix_spawn(&run.pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    out.write.reset();
    err.write.reset();
    if (failed != 0) {
        run.errText = "proxsteer-sim: cannot start a run: " + std::string(std::strerror(failed)) + "\n";
        return false;
    }
    run.out = std::move(out.read);
    run.err = std::move(err.read);
    return true;
}

// Reads the child's "progress T" and "result {...}" lines.
void takeLines(Run& run)
{
    size_t end;
    while ((end = run.outText.find('\n')) != std::string::npos) {
        const std::string line = run.outText.substr(0, end);
        run.outText.erase(0, end + 1);
        if (line.rfind("progress ", 0) == 0) {
            run.progress = std::strtod(line.c_str() + 9, nullptr);
        } else if (line.rfind("result ", 0) == 0) {
            run.result = nlohmann::json::parse(line.substr(7), nullptr, false);
            if (run.result.is_discarded()) run.result = nullptr;
        }
    }
}

int runBatch(Config& c, const std::vector<uint64_t>& seeds)
{
    std::optional<sim::OutputFile> json;
    try {
        if (!c.json.empty() && jsonOut < 0) json.emplace(c.json, "the JSON lines");
        // Each run writes its own files; one that cannot be written is found here, before any run.
        if (c.pictureGiven) sim::OutputFile(perSeed(c.picture, seeds.front()), "the picture").abandon();
        if (!c.trace.empty()) sim::OutputFile(perSeed(c.trace, seeds.front()), "the trace").abandon();
    } catch (const sim::OutputError& e) {
        std::fprintf(stderr, "proxsteer-sim: %s\n", e.what());
        return exitRefused;
    }
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::vector<Run> runs(seeds.size());
    for (size_t k = 0; k < seeds.size(); ++k) runs[k].seed = seeds[k];
    size_t next = 0, running = 0, finished = 0;
    int forwarded = 0;
    const bool terminal = isatty(2);
    const double total = c.sim.seconds * static_cast<double>(seeds.size());
    auto lastBar = clock::now() - std::chrono::seconds(1);
    while (finished < runs.size()) {
        const int signal = sim::stopSignalReceived();
        if (signal && !forwarded) {
            forwarded = signal; // each run stops its program and reports the time simulated so far
            for (Run& r : runs)
                if (r.pid > 0 && !r.finished) kill(r.pid, signal);
        }
        while (!forwarded && running < c.jobs && next < runs.size()) {
            Run& r = runs[next++];
            if (spawn(r, c)) {
                ++running;
            } else {
                r.finished = true;
                r.status = exitInternal;
                ++finished;
            }
        }
        if (forwarded) {
            for (; next < runs.size(); ++next) runs[next].finished = true, runs[next].status = -1, ++finished;
        }
        std::vector<pollfd> fds;
        std::vector<std::pair<Run*, bool>> owners; // the run and whether it is its standard output
        for (Run& r : runs) {
            if (r.out) fds.push_back({r.out.get(), POLLIN, 0}), owners.push_back({&r, true});
            if (r.err) fds.push_back({r.err.get(), POLLIN, 0}), owners.push_back({&r, false});
        }
        if (fds.empty()) {
            if (finished < runs.size() && running == 0 && next >= runs.size()) break;
            continue;
        }
        poll(fds.data(), fds.size(), 200);
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Run& r = *owners[k].first;
            station::UniqueFd& fd = owners[k].second ? r.out : r.err;
            char chunk[8192];
            const ssize_t got = read(fd.get(), chunk, sizeof chunk);
            if (got > 0) {
                (owners[k].second ? r.outText : r.errText).append(chunk, static_cast<size_t>(got));
                if (owners[k].second) takeLines(r);
            } else if (got == 0 || errno != EINTR) {
                fd.reset();
            }
            if (!r.out && !r.err && !r.finished) {
                int waitStatus = 0;
                while (waitpid(r.pid, &waitStatus, 0) < 0 && errno == EINTR) {}
                r.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : exitSignalBase + WTERMSIG(waitStatus);
                r.finished = true;
                r.pid = 0;
                --running;
                ++finished;
            }
        }
        if (terminal && clock::now() - lastBar > std::chrono::milliseconds(200)) {
            double done = 0;
            for (const Run& r : runs)
                done += r.finished && !r.result.is_null() ? r.result.value("simulated_s", 0.0) : r.progress;
            progressBar(done, total,
                        " s simulated, " + std::to_string(finished) + "/" + std::to_string(runs.size()) + " runs");
            lastBar = clock::now();
        }
    }
    const double wall = std::chrono::duration<double>(clock::now() - start).count();
    if (terminal) {
        double done = 0;
        for (const Run& r : runs) done += r.result.is_null() ? 0 : r.result.value("simulated_s", 0.0);
        progressBar(done, total,
                    " s simulated, " + std::to_string(finished) + "/" + std::to_string(runs.size()) + " runs");
        std::fputs("\n", stderr);
    }

    // The table: one row per seed (and robot), then mean, standard deviation and worst case per figure.
    const sim::Arena& arena = c.sim.arena;
    std::printf("arena %s, %d robot%s, %zu seeds (%s), %u at a time, radio loss %g\n", arenaName(arena).c_str(),
                c.sim.robots, c.sim.robots == 1 ? "" : "s", seeds.size(),
                station::escaped(c.seeds, station::quoteLength).c_str(),
                static_cast<unsigned>(std::min<size_t>(c.jobs, seeds.size())), c.sim.lossRate);
    double simulated = 0;
    for (const Run& r : runs) simulated += r.result.is_null() ? 0 : r.result.value("simulated_s", 0.0);
    std::printf("%.1f s simulated in %.1f s of wall-clock time: %.1f simulated seconds per second\n\n", simulated, wall,
                wall > 0 ? simulated / wall : 0.0);
    std::vector<sim::TableRun> table;
    for (const Run& r : runs) table.push_back({r.seed, r.result, r.status});
    const int failures = sim::printRunTable(table);
    // Each failed run says why, in its own words.
    for (size_t k = 0; k < runs.size(); ++k) {
        const Run& r = runs[k];
        if (r.errText.empty() || sim::runOutcome(table[k]) == "ok") continue;
        std::istringstream lines(r.errText);
        std::string line;
        // A run that reported no summary (it crashed) shows all it wrote; the others their own messages.
        const bool crashed = r.result.is_null();
        while (std::getline(lines, line)) {
            const bool own = line.rfind("proxsteer-sim: ", 0) == 0;
            if (own || crashed)
                std::fprintf(stderr, "proxsteer-sim: seed %llu: %s\n", static_cast<unsigned long long>(r.seed),
                             line.c_str() + (own ? 15 : 0));
        }
    }
    int status = failures ? exitRunFailed : exitOk;
    std::string lines;
    for (const Run& r : runs) {
        if (!r.result.is_null()) {
            lines += r.result.dump() + "\n";
        } else if (r.status != -1) { // it ran but reported nothing: its exit and what it wrote
            const nlohmann::json line = {{"seed", r.seed}, {"exit", r.status}, {"stderr", r.errText}};
            lines += line.dump() + "\n";
        }
    }
    if (jsonOut >= 0) {
        if (const std::string failed = writeStandardJson(lines); !failed.empty()) {
            std::fprintf(stderr, "proxsteer-sim: %s\n", failed.c_str());
            if (status == exitOk) status = exitOutputFailed;
        }
    }
    if (json) {
        json->write(lines);
        try {
            json->commit();
            std::printf("json: %s\n", station::shownPath(json->path()).c_str());
        } catch (const sim::OutputError& e) {
            std::fprintf(stderr, "proxsteer-sim: %s\n", e.what());
            if (status == exitOk) status = exitOutputFailed;
        }
    }
    if (forwarded) {
        std::fprintf(stderr, "proxsteer-sim: interrupted (%s)\n", sim::signalName(forwarded));
        status = exitSignalBase + forwarded;
    }
    return finish(status);
}

// No output over an input (the arena, the program and the files its arguments name, this command) or over another
// output, compared before any output is opened. A batch's per-seed names are compared for its first seed (the others differ alike).
void refuseSharedFiles(const Config& c, const std::vector<uint64_t>& seeds, const std::string& programFile)
{
    const bool batch = !seeds.empty();
    auto output = [&](const std::string& path) { return batch ? perSeed(path, seeds.front()) : path; };
    std::vector<station::RunFile> files = {{"the program", programFile, false},
                                           {"proxsteer-sim itself", station::programBeside("proxsteer-sim"), false}};
    if (!sim::isBuiltinArena(c.arena)) files.push_back({"--arena", c.arena, false});
    station::addProgramArguments(files, c.program);
    if (!c.picture.empty() && (!batch || c.pictureGiven)) files.push_back({"--picture", output(c.picture), true});
    if (!c.json.empty() && !jsonToStandardOutput(c.json)) files.push_back({"--json", c.json, true});
    if (!c.trace.empty()) files.push_back({"--trace", output(c.trace), true});
    station::refuseSharedFiles(files);
}

// --summarize FILE...: the table of runs made elsewhere; nothing is run, so no other option has a meaning.
int summarizeRuns(const CLI::App& app, const std::vector<std::string>& files)
{
    for (const CLI::Option* option : app.get_options())
        if (option->count() > 0 && option->get_name() != "--summarize") {
            const std::string name = option->get_positional() ? "the program after --" : option->get_name();
            std::fprintf(stderr, "proxsteer-sim: --summarize runs nothing and takes only files: leave out %s\n",
                         name.c_str());
            return exitRefused;
        }
    try {
        return finish(sim::summarize(files) > 0 ? exitRunFailed : exitOk);
    } catch (const sim::SummarizeError& e) {
        std::fprintf(stderr, "proxsteer-sim: --summarize: %s\n", e.what());
        return exitRefused;
    }
}

void onStopSignal(int signal)
{
    sim::noteStopSignal(signal);
}

// Past a file-size limit a write then fails with EFBIG and is reported, instead of SIGXFSZ ending the run. A handler
// rather than SIG_IGN, which the program would inherit.
void onFileTooLarge(int) {}

int run(int argc, char** argv)
{
    CLI::App app {"Runs proxsteer (the one built beside this command, or the program given after --) with simulated "
                  "robots in a simulated arena, prints a summary per robot and draws the run as a PNG.",
                  "proxsteer-sim"};
    Config c;
    sim::SimulationOptions& options = c.sim;
    app.set_version_flag("--version", "proxsteer-sim " PROXSTEER_VERSION, "Print the version and exit");
    app.add_option("-a,--arena", c.arena, "A built-in arena (" + joinNames() + ") or an arena file (JSON)")
        ->capture_default_str();
    app.add_option("-r,--robots", options.robots, "Robots in the arena, at addresses 0x0C80 on")
        ->check(wholeIn(1, sim::maxRobots, "a number of robots"))
        ->capture_default_str();
    app.add_option("-t,--seconds", options.seconds, "Simulated time, rounded up to whole 10 ms steps")
        ->check(realIn(0.1, maxSeconds, "a number of seconds"))
        ->capture_default_str();
    auto* seed = app.add_option("-s,--seed", options.seed, "Seed of the sensor and motor noise")
                     ->check(wholeIn(0, UINT64_MAX, "a seed"))
                     ->capture_default_str();
    app.add_option("--loss", options.lossRate, "Share of reply groups lost on the radio")
        ->check(realIn(0.0, 1.0, "a share"))
        ->capture_default_str();
    auto* robots = app.get_option("--robots");
    app.add_option("--stations", options.stations,
                   "Emulated base stations, each with --robots robots and a program of its own: the program and its "
                   "arguments, then --serial EMU00001, EMU00002, ... (2 with 4 robots: a lab's eight robots)")
        ->check(wholeIn(1, sim::maxStations, "a number of base stations"))
        ->capture_default_str();
    app.add_option("--addresses", c.addresses,
                   "The robots' addresses, 1 to 4 hex numbers such as 0C80,0C81 (as proxsteer's --addresses); "
                   "robot k answers to the k-th and stands still when no block carries it; sets --robots when that "
                   "is not given");
    auto* picture = app.add_option("-o,--picture", c.picture,
                                   "Where the PNG goes (with --seeds: one per seed, "
                                   "NAME-seedN.png, only when given; \"\" for none)")
                        ->capture_default_str();
    app.add_option("--json", c.json, "Write the run's summary as JSON (with --seeds: one JSON line per run)");
    app.add_option("--trace", c.trace,
                   "Write every simulated step as CSV, one row per robot (with --seeds: one file "
                   "per seed, NAME-seedN.csv)");
    auto* seedsOption =
        app.add_option("--seeds", c.seeds,
                       "Run these seeds (ranges and lists: 1-100, 1,5,9; each seed once), each in its own process")
            ->excludes(seed);
    app.add_option("-j,--jobs", c.jobs, "Runs at a time with --seeds (default: the number of cores)")
        ->check(wholeIn(1, 1024, "a number of runs at a time"))
        ->needs(seedsOption);
    app.add_option("--idle-limit", c.idleSeconds,
                   "Give up when the program sends nothing for this many seconds of wall-clock time (0: never; "
                   "else at least 0.001)")
        ->check(realIn(0, 3600, "a number of seconds", minIdleSeconds))
        ->capture_default_str();
    app.add_flag("--real-time", options.realTime, "Pace simulated time to the wall clock");
    app.add_flag("--terminal", options.passTerminal,
                 "The program gets this command's terminal (standard input, output and error) and is its "
                 "foreground process group for the run, as for proxsteer --watch; no progress bar; Ctrl-C goes "
                 "to the program alone");
    app.add_flag("--batch-child", c.batchChild, "One run of a batch: progress and summary on stdout")
        ->group(""); // internal: how the batch talks to its runs
    std::vector<std::string> summarizeFiles;
    auto* summarizeOption =
        app.add_option("--summarize", summarizeFiles,
                       "Run nothing: merge JSON-lines files that --json wrote (batches run elsewhere) into a batch's "
                       "table; refuses runs of another arena, number of robots, seconds, radio loss or program")
            ->type_name("FILE");
    app.add_option("program", c.program, "The controller to run and its arguments, after --");
    app.footer("Time is lockstep: every command packet advances the arena by 10 ms, so a run is the same for the "
               "same seed on any machine. A Ctrl-C (or SIGTERM) stops the program, which halts the robots, and "
               "prints the summary of the time simulated so far.\n\n" +
               std::string(exitStatusHelp));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) { // --help, --version
            app.exit(e);
            return exitOk;
        }
        std::fprintf(stderr, "proxsteer-sim: %s\nRun 'proxsteer-sim --help' for the options.\n",
                     station::escaped(e.what(), station::longQuoteLength).c_str());
        return exitRefused;
    }
    // --json - is standard output.
    std::string refusal =
        station::optionLikeValue({argv + 1, argv + argc}, {"-a", "--arena", "-o", "--picture", "--trace"});
    if (refusal.empty()) refusal = station::optionLikeValue({argv + 1, argv + argc}, {"--json"}, true);
    if (!refusal.empty()) {
        std::fprintf(stderr, "proxsteer-sim: %s\nRun 'proxsteer-sim --help' for the options.\n", refusal.c_str());
        return exitRefused;
    }
    if (summarizeOption->count() > 0) return summarizeRuns(app, summarizeFiles);
    if (options.passTerminal && options.stations > 1) {
        std::fputs("proxsteer-sim: --terminal runs one program: it cannot go with --stations\n", stderr);
        return exitRefused;
    }
    if (options.passTerminal && !isatty(STDIN_FILENO)) {
        std::fputs("proxsteer-sim: --terminal: standard input is not a terminal, so there is none to hand to the "
                   "program (run it from a terminal, or leave --terminal out)\n",
                   stderr);
        return exitRefused;
    }
    if (options.passTerminal && app.count("--seeds") > 0) {
        std::fputs("proxsteer-sim: --terminal runs one program: it cannot go with --seeds\n", stderr);
        return exitRefused;
    }
    c.pictureGiven = picture->count() > 0 && !c.picture.empty(); // --picture "": none
    options.idleLimit = std::chrono::milliseconds(static_cast<long long>(c.idleSeconds * 1000));
    std::vector<uint64_t> seeds;
    try {
        if (!c.seeds.empty() || app.count("--seeds")) seeds = parseSeeds(c.seeds);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "proxsteer-sim: %s\nRun 'proxsteer-sim --help' for the options.\n",
                     station::escaped(e.what(), station::longQuoteLength).c_str());
        return exitRefused;
    }
    if (!c.addresses.empty()) {
        try {
            options.addresses = sim::parseRobotAddresses(c.addresses);
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "proxsteer-sim: --addresses: %s\nRun 'proxsteer-sim --help' for the options.\n",
                         e.what());
            return exitRefused;
        }
        if (robots->count() == 0) options.robots = static_cast<int>(options.addresses.size());
        if (options.addresses.size() != static_cast<size_t>(options.robots)) {
            std::fprintf(stderr, "proxsteer-sim: --addresses gives %zu addresses for %d robots: give one per robot\n",
                         options.addresses.size(), options.robots);
            return exitRefused;
        }
    }
    if (!c.program.empty() && c.program[0].empty()) {
        std::fputs("proxsteer-sim: the program name is empty (give the program after --)\n", stderr);
        return exitRefused;
    }
    try {
        options.robots *= options.stations; // from here on: in the arena
        options.arena = sim::loadArena(c.arena);
        sim::requireStarts(options.arena, options.robots);
    } catch (const sim::ArenaError& e) {
        std::fprintf(stderr, "proxsteer-sim: %s\n", e.what());
        return exitRefused;
    }
    options.program = c.program.empty() ? std::vector<std::string> {station::programBeside("proxsteer")} : c.program;
    const station::FoundProgram found = station::findProgram(options.program[0]);
    if (found.path.empty()) {
        std::fprintf(stderr, "proxsteer-sim: cannot start %s: %s\n", programName(options).c_str(), found.why.c_str());
        return exitNotStarted;
    }
    if (!c.batchChild) { // a batch checked its runs' files once
        try {
            refuseSharedFiles(c, seeds, found.path);
        } catch (const sim::OutputError& e) {
            std::fprintf(stderr, "proxsteer-sim: %s\n", e.what());
            return exitRefused;
        }
    }
    try {
        station::checkTemporaryFolder(); // before umockdev, which would end the run with SIGTRAP
    } catch (const station::Error& e) {
        std::fprintf(stderr, "proxsteer-sim: %s\n", e.what());
        return exitInternal;
    }
    if (!c.batchChild && jsonToStandardOutput(c.json) && takeStandardOutputForJson() != 0) return exitRefused;
    if (!seeds.empty()) return runBatch(c, seeds);
    return runOne(c);
}

} // namespace

int main(int argc, char** argv)
{
    // Until a run starts, a stop signal is only noted: no run starts after it, and no file is left half-written.
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
    action.sa_handler = onFileTooLarge;
    sigaction(SIGXFSZ, &action, nullptr);
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "proxsteer-sim: %s\n", e.what());
        return exitInternal;
    }
}
