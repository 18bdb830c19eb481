// SPDX-License-Identifier: MIT
#include "batch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "find_program.h"
#include "outputs.h"
#include "report.h"
#include "sim_signals.h"
#include "summarize.h"
#include "unique_fd.h"

extern char** environ;

namespace sim {
namespace {

using enum Exit;
using clock = std::chrono::steady_clock;

constexpr int pollMilliseconds = 200;                        // the longest wait for a run's output
constexpr auto barInterval = std::chrono::milliseconds(200); // between redraws of the progress bar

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

struct Batch {
    std::vector<Run> runs;
    size_t next = 0, running = 0, finished = 0;
    int forwarded = 0; // the stop signal passed on to the runs, 0 when none came
};

std::string formatDouble(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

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
    if (!c.replay.empty()) a.push_back("--replay=" + perSeed(c.replay, seed));
    a.push_back("--");
    a.insert(a.end(), c.sim.program.begin(), c.sim.program.end());
    return a;
}

// A run's standard output and error on the given descriptors, in a process group of its own (a Ctrl-C at the
// terminal reaches the batch, which passes it on once), with the stop signals' default actions.
class SpawnSetup {
public:
    SpawnSetup(int out, int err)
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setpgroup(&attributes, 0);
        const sigset_t defaults = stopSignalSet();
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions {};
    posix_spawnattr_t attributes {};
};

// Starts the run's child; false when it cannot be started, and the run's standard error then says why, as a run
// that failed would. Not an exception: a run that cannot start is one row of the batch, and the likeliest cause,
// no descriptor left, also keeps the undefined-behaviour sanitizer from checking a new exception's type (it probes
// memory through a pipe).
bool spawn(Run& run, const Config& c)
{
    auto cannotStart = [&](const std::string& why) {
        run.errText = "proxsteer-sim: cannot start a run: " + why + "\n";
        return false;
    };
    station::UniquePipe out, err;
    if (!station::openPipe(out, O_CLOEXEC) || !station::openPipe(err, O_CLOEXEC))
        return cannotStart("cannot make a pipe: " + std::string(std::strerror(errno)));
    const std::vector<std::string> args = childArguments(c, run.seed);
    std::vector<char*> argv;
    for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    // Each run pins itself, its station and its program to the CPU it starts on; the kernel starts a new program on
    // an idle CPU, so the runs spread over the machine with those of other batches running at the same time (a
    // turn-by-turn choice here would put every batch's first runs on the same CPUs).
    int failed = 0;
    {
        const SpawnSetup setup(out.write.get(), err.write.get());
        failed = posix_spawn(&run.pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    }
    out.write.reset();
    err.write.reset();
    if (failed != 0) return cannotStart(std::strerror(failed));
    run.out = std::move(out.read);
    run.err = std::move(err.read);
    return true;
}

// Reads the child's "progress T" and "result {...}" lines.
void takeLines(Run& run)
{
    for (size_t end; (end = run.outText.find('\n')) != std::string::npos;) {
        const std::string line = run.outText.substr(0, end);
        run.outText.erase(0, end + 1);
        if (line.starts_with("progress ")) {
            run.progress = std::strtod(line.c_str() + 9, nullptr);
        } else if (line.starts_with("result ")) {
            run.result = nlohmann::json::parse(line.substr(7), nullptr, false);
            if (run.result.is_discarded()) run.result = nullptr;
        }
    }
}

// A stop signal reaches every run once: each stops its program and reports the time simulated so far.
void forwardStopSignal(Batch& b)
{
    const int signal = stopSignalReceived();
    if (!signal || b.forwarded) return;
    b.forwarded = signal;
    for (Run& r : b.runs)
        if (r.pid > 0 && !r.finished) kill(r.pid, signal);
}

// Up to --jobs runs at a time; after a stop signal none starts.
void startRuns(Batch& b, const Config& c)
{
    while (!b.forwarded && b.running < c.jobs && b.next < b.runs.size()) {
        Run& r = b.runs[b.next++];
        if (spawn(r, c)) {
            ++b.running;
        } else {
            r.finished = true;
            r.status = exitInternal;
            ++b.finished;
        }
    }
    for (; b.forwarded && b.next < b.runs.size(); ++b.next) {
        b.runs[b.next].finished = true;
        b.runs[b.next].status = -1;
        ++b.finished;
    }
}

void readFrom(Run& r, bool standardOutput)
{
    station::UniqueFd& fd = standardOutput ? r.out : r.err;
    char chunk[8192];
    const ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got > 0) {
        (standardOutput ? r.outText : r.errText).append(chunk, static_cast<size_t>(got));
        if (standardOutput) takeLines(r);
    } else if (got == 0 || errno != EINTR) {
        fd.reset();
    }
}

// A run whose standard output and error have both ended: its exit status.
void reapIfDone(Batch& b, Run& r)
{
    if (r.out || r.err || r.finished) return;
    int waitStatus = 0;
    while (waitpid(r.pid, &waitStatus, 0) < 0 && errno == EINTR) {}
    r.status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : exitSignalBase + WTERMSIG(waitStatus);
    r.finished = true;
    r.pid = 0;
    --b.running;
    ++b.finished;
}

enum class Polled { some, nothingOpen, stuck };

// Waits for the runs' output, reads it, and reaps the runs that ended.
Polled pollRuns(Batch& b)
{
    std::vector<pollfd> fds;
    std::vector<std::pair<Run*, bool>> owners; // the run and whether it is its standard output
    for (Run& r : b.runs) {
        if (r.out) fds.push_back({r.out.get(), POLLIN, 0}), owners.emplace_back(&r, true);
        if (r.err) fds.push_back({r.err.get(), POLLIN, 0}), owners.emplace_back(&r, false);
    }
    if (fds.empty())
        return b.finished < b.runs.size() && b.running == 0 && b.next >= b.runs.size() ? Polled::stuck
                                                                                       : Polled::nothingOpen;
    poll(fds.data(), fds.size(), pollMilliseconds);
    for (size_t k = 0; k < fds.size(); ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        readFrom(*owners[k].first, owners[k].second);
        reapIfDone(b, *owners[k].first);
    }
    return Polled::some;
}

double simulatedBy(const Run& r)
{
    return r.result.is_null() ? 0 : r.result.value("simulated_s", 0.0);
}

// The bar: the time the runs simulated (so far, while they run), and the runs finished.
void showProgress(const Batch& b, double total, bool soFar)
{
    double done = 0;
    for (const Run& r : b.runs) done += soFar && !(r.finished && !r.result.is_null()) ? r.progress : simulatedBy(r);
    progressBar(done, total,
                " s simulated, " + std::to_string(b.finished) + "/" + std::to_string(b.runs.size()) + " runs");
}

void runAll(Batch& b, const Config& c)
{
    const bool terminal = isatty(STDERR_FILENO);
    const double total = c.sim.seconds * static_cast<double>(b.runs.size());
    auto lastBar = clock::now() - std::chrono::seconds(1);
    while (b.finished < b.runs.size()) {
        forwardStopSignal(b);
        startRuns(b, c);
        const Polled polled = pollRuns(b);
        if (polled == Polled::stuck) break;
        if (polled == Polled::nothingOpen) continue;
        if (terminal && clock::now() - lastBar > barInterval) {
            showProgress(b, total, true);
            lastBar = clock::now();
        }
    }
    if (terminal) {
        showProgress(b, total, false);
        std::fputs("\n", stderr);
    }
}

// The runs' summaries as JSON lines; a run that ran but reported nothing as its exit and what it wrote.
std::string jsonLines(const Batch& b)
{
    std::string lines;
    for (const Run& r : b.runs) {
        if (!r.result.is_null()) {
            lines += r.result.dump() + "\n";
        } else if (r.status != -1) {
            const nlohmann::json line = {{"seed", r.seed}, {"exit", r.status}, {"stderr", r.errText}};
            lines += line.dump() + "\n";
        }
    }
    return lines;
}

// The JSON lines to the kept standard output or to their file; status 4 when they could not be written.
void writeLines(const std::string& lines, std::optional<OutputFile>& json, int& status)
{
    try {
        if (jsonOnStandardOutput()) writeStandardJson(lines);
        if (json) {
            json->write(lines);
            json->commit();
            std::printf("json: %s\n", station::shownPath(json->path()).c_str());
        }
    } catch (const OutputError& e) {
        std::fprintf(stderr, "proxsteer-sim: %s\n", e.what());
        if (status == exitOk) status = exitOutputFailed;
    }
}

// The table: one row per seed (and robot), then mean, standard deviation and worst case per figure; each failed run
// says why, in its own words.
int report(const Config& c, const Batch& b, double wall, std::optional<OutputFile>& json)
{
    BatchFigures figures {b.runs.size(), static_cast<unsigned>(std::min<size_t>(c.jobs, b.runs.size())), 0, wall};
    for (const Run& r : b.runs) figures.simulated += simulatedBy(r);
    printBatchHeading(c.sim, c.seeds, figures);
    std::vector<TableRun> table;
    for (const Run& r : b.runs) table.push_back({r.seed, r.result, r.status});
    const int failures = printRunTable(table);
    for (size_t k = 0; k < b.runs.size(); ++k)
        if (!b.runs[k].errText.empty() && runOutcome(table[k]) != "ok")
            printRunErrors(b.runs[k].seed, b.runs[k].errText, b.runs[k].result.is_null());
    int status = failures ? exitRunFailed : exitOk;
    writeLines(jsonLines(b), json, status);
    if (b.forwarded) {
        std::fprintf(stderr, "proxsteer-sim: interrupted (%s)\n", signalName(b.forwarded));
        status = exitSignalBase + b.forwarded;
    }
    return finish(status);
}

} // namespace

int runBatch(const Config& c)
{
    const std::vector<uint64_t>& seeds = c.seedList;
    std::optional<OutputFile> json;
    if (!c.json.empty() && !jsonOnStandardOutput()) json.emplace(c.json, "the JSON lines");
    // Each run writes its own files; one that cannot be written is found here, before any run.
    if (c.pictureGiven) OutputFile(perSeed(c.picture, seeds.front()), "the picture").abandon();
    if (!c.trace.empty()) OutputFile(perSeed(c.trace, seeds.front()), "the trace").abandon();
    if (!c.replay.empty()) OutputFile(perSeed(c.replay, seeds.front()), "the replay").abandon();
    const auto start = clock::now();
    Batch b;
    b.runs.resize(seeds.size());
    for (size_t k = 0; k < seeds.size(); ++k) b.runs[k].seed = seeds[k];
    runAll(b, c);
    return report(c, b, std::chrono::duration<double>(clock::now() - start).count(), json);
}

} // namespace sim
