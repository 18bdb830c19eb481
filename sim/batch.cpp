// SPDX-License-Identifier: MIT
#include "batch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "find_program.h"
#include "outputs.h"
#include "report.h"
#include "run_table.h"
#include "sim_signals.h"
#include "unique_fd.h"
#include "world.h"

extern char** environ;

namespace sim {
namespace {

using enum Exit;
using clock = std::chrono::steady_clock;

constexpr int pollMilliseconds = 200;                        // the longest wait for a run's output
constexpr auto barInterval = std::chrono::milliseconds(200); // between redraws of the progress bar
constexpr size_t keptErrorBytes = 64 * 1024;                 // of a run's standard error: the rest is counted, not kept

// Where a run's text waits in the spool.
struct Spooled {
    uint64_t offset = 0, length = 0;
};

// The runs' JSON lines and the failed runs' own lines, waiting for the end of the batch in an unnamed temporary file
// (in TMPDIR, else /tmp; it has no name, so it is gone when the batch ends, however it ends).
class Spool {
public:
    Spool()
    {
        const char* set = std::getenv("TMPDIR");
        const std::string folder = set && *set ? set : "/tmp";
        fd_.reset(open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!fd_) { // a file system without unnamed files: a named one, removed at once
            std::string name = folder + "/proxsteer-sim-batch.XXXXXX";
            fd_.reset(mkostemp(name.data(), O_CLOEXEC));
            if (fd_) unlink(name.c_str());
        }
        if (!fd_)
            throw OutputError(tool::Error::Kind::Output, "cannot make the batch's temporary file in " +
                                                             station::shownPath(folder) + ": " + std::strerror(errno));
    }

    // Appends the text; after a failed write (the first is kept) nothing more is kept.
    Spooled add(std::string_view text)
    {
        if (error_ != 0 || text.empty()) return {};
        const Spooled at {size_, text.size()};
        for (size_t done = 0; done < text.size();) {
            const ssize_t n =
                pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(size_ + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                return {};
            }
            done += static_cast<size_t>(n);
        }
        size_ += text.size();
        return at;
    }

    std::string read(const Spooled& at)
    {
        std::string text(at.length, '\0');
        for (size_t done = 0; done < text.size();) {
            const ssize_t n =
                pread(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(at.offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (error_ == 0) error_ = n < 0 ? errno : EIO;
                text.resize(done);
                break;
            }
            done += static_cast<size_t>(n);
        }
        return text;
    }

    int error() const { return error_; }

private:
    station::UniqueFd fd_;
    uint64_t size_ = 0;
    int error_ = 0;
};

// The CPUs the runs go on, from the batch's affinity mask: each run on one of its own while there are enough; once
// runs outnumber them, the one with the fewest runs, in turn. The turn starts at the CPU the batch runs on (the
// kernel started it on an idle one), so that two batches started together begin on different CPUs.
class CpuPlacement {
public:
    CpuPlacement()
    {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (sched_getaffinity(0, sizeof mask, &mask) != 0) return; // then every run goes where the kernel puts it
        mask_ = mask;
        const int here = sched_getcpu();
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &mask)) continue;
            if (cpu == here) next_ = cpus_.size();
            cpus_.push_back(cpu);
        }
        runs_.assign(cpus_.size(), 0);
    }

    size_t cpus() const { return cpus_.size(); }

    // A CPU for a new run (its place here), -1 when there is no mask to choose from.
    int take()
    {
        if (cpus_.empty()) return -1;
        size_t best = next_;
        for (size_t k = 1; k < cpus_.size(); ++k) {
            const size_t at = (next_ + k) % cpus_.size();
            if (runs_[at] < runs_[best]) best = at;
        }
        ++runs_[best];
        next_ = (best + 1) % cpus_.size();
        return static_cast<int>(best);
    }
    void give(int place)
    {
        if (place >= 0) --runs_[static_cast<size_t>(place)];
    }

    // Runs `spawn` with the calling thread on that CPU alone, so that the process it starts begins with that CPU
    // as its whole mask (a mask is inherited), then puts the thread's own mask back.
    template <class Spawn>
    int onCpu(int place, Spawn&& spawn) const
    {
        if (place < 0) return spawn();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus_[static_cast<size_t>(place)], &one);
        const bool moved = sched_setaffinity(0, sizeof one, &one) == 0; // if not, the run goes anywhere
        const int result = spawn();
        if (moved) sched_setaffinity(0, sizeof mask_, &mask_);
        return result;
    }

private:
    cpu_set_t mask_ {};
    std::vector<int> cpus_;
    std::vector<unsigned> runs_; // per CPU: the runs on it now
    size_t next_ = 0;
};

// A run while its child runs.
struct Child {
    size_t run = 0; // its place in the batch
    pid_t pid = 0;
    int place = -1;             // its CPU's place in the CpuPlacement
    station::UniqueFd out, err; // the child's standard output and error, closed as each ends
    std::string outText, errText;
    size_t errCut = 0; // bytes of its standard error past keptErrorBytes
    double progress = 0;
    nlohmann::json result; // its summary; null when it reported none
};

struct Batch {
    // Per seed, in the order given: the table's row ("not run" until it ran), and where its JSON line and its own
    // lines wait.
    std::vector<TableRun> rows;
    std::vector<Spooled> jsonAt, errorsAt;
    std::vector<Child> children; // those running now
    Spool spool;
    CpuPlacement cpus;
    bool keepJson = false; // --json was given
    size_t reachable = 0;  // the arena's reachable cells, for every run
    size_t next = 0, finished = 0;
    double simulated = 0; // s, by the runs finished
    int forwarded = 0;    // the stop signal passed on to the runs, 0 when none came
};

std::string formatDouble(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::vector<std::string> childArguments(const Config& c, uint64_t seed, size_t reachable)
{
    // File names after '=', so that one starting with '-' is taken as the user gave it.
    std::vector<std::string> a = {station::programBeside("proxsteer-sim"),
                                  "--batch-child",
                                  "--batch-reachable",
                                  std::to_string(reachable),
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

// Starts the run's child on its CPU; false when it cannot be started, and `why` then says so, as a run that failed
// would. Not an exception: a run that cannot start is one row of the batch, and the likeliest cause, no descriptor
// left, also keeps the undefined-behaviour sanitizer from checking a new exception's type (it probes memory through
// a pipe).
bool spawn(Child& child, const Config& c, const Batch& b, std::string& why)
{
    station::UniquePipe out, err;
    if (!station::openPipe(out, O_CLOEXEC) || !station::openPipe(err, O_CLOEXEC)) {
        why = "proxsteer-sim: cannot start a run: cannot make a pipe: " + std::string(std::strerror(errno)) + "\n";
        return false;
    }
    const std::vector<std::string> args = childArguments(c, b.rows[child.run].seed, b.reachable);
    std::vector<char*> argv;
    for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    int failed = 0;
    {
        const SpawnSetup setup(out.write.get(), err.write.get());
        failed = b.cpus.onCpu(child.place, [&] {
            return posix_spawn(&child.pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
        });
    }
    out.write.reset();
    err.write.reset();
    if (failed != 0) {
        why = "proxsteer-sim: cannot start a run: " + std::string(std::strerror(failed)) + "\n";
        return false;
    }
    child.out = std::move(out.read);
    child.err = std::move(err.read);
    return true;
}

// Reads the child's "progress T" and "result {...}" lines.
void takeLines(Child& child)
{
    for (size_t end; (end = child.outText.find('\n')) != std::string::npos;) {
        const std::string_view line(child.outText.data(), end);
        if (line.starts_with("progress ")) {
            child.progress = std::strtod(child.outText.c_str() + 9, nullptr);
        } else if (line.starts_with("result ")) {
            child.result = nlohmann::json::parse(line.substr(7), nullptr, false);
            if (child.result.is_discarded()) child.result = nullptr;
        }
        child.outText.erase(0, end + 1);
    }
}

// A stop signal reaches every run once: each stops its program and reports the time simulated so far.
void forwardStopSignal(Batch& b)
{
    const int signal = stopSignalReceived();
    if (!signal || b.forwarded) return;
    b.forwarded = signal;
    for (const Child& child : b.children) kill(child.pid, signal);
}

// A run's standard error as the batch keeps it: the first keptErrorBytes, and how much more there was.
std::string keptErrors(const Child& child)
{
    if (child.errCut == 0) return child.errText;
    return child.errText + "\n(" + std::to_string(child.errCut) + " more bytes of its standard error not kept)\n";
}

// A run that ended: its row, its JSON line and its own lines put away, its child forgotten.
void fold(Batch& b, Child& child, int status)
{
    const uint64_t seed = b.rows[child.run].seed;
    TableRun row;
    bool summarized = false;
    if (!child.result.is_null()) {
        try {
            row = tableRun(child.result, status);
            summarized = row.seed == seed;
        } catch (const FieldError& e) {
            child.errText += std::string("proxsteer-sim: the run's summary cannot be read: ") + e.what() + "\n";
        }
    }
    if (!summarized) row = unreportedRun(seed, status);
    if (b.keepJson) {
        const nlohmann::json line = summarized ? child.result
                                               : nlohmann::json {{"format_version", jsonFormatVersion},
                                                                 {"seed", seed},
                                                                 {"exit", status},
                                                                 {"stderr", keptErrors(child)}};
        b.jsonAt[child.run] = b.spool.add(jsonLine(line));
    }
    if (!row.ok() && !child.errText.empty()) b.errorsAt[child.run] = b.spool.add(keptErrors(child));
    b.simulated += row.simulated;
    b.rows[child.run] = std::move(row);
    ++b.finished;
}

// Up to --jobs runs at a time; after a stop signal none starts.
void startRuns(Batch& b, const Config& c)
{
    while (!b.forwarded && b.children.size() < c.jobs && b.next < b.rows.size()) {
        Child child;
        child.run = b.next++;
        child.place = b.cpus.take();
        std::string why;
        if (spawn(child, c, b, why)) {
            b.children.push_back(std::move(child));
        } else {
            b.cpus.give(child.place);
            child.errText = why;
            fold(b, child, exitInternal);
        }
    }
    for (; b.forwarded && b.next < b.rows.size(); ++b.next) ++b.finished; // "not run"
}

void readFrom(Child& child, bool standardOutput)
{
    station::UniqueFd& fd = standardOutput ? child.out : child.err;
    char chunk[8192];
    const ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got > 0) {
        const auto size = static_cast<size_t>(got);
        if (standardOutput) {
            child.outText.append(chunk, size);
            takeLines(child);
        } else {
            const size_t keep = std::min(size, keptErrorBytes - std::min(keptErrorBytes, child.errText.size()));
            child.errText.append(chunk, keep);
            child.errCut += size - keep;
        }
    } else if (got == 0 || errno != EINTR) {
        fd.reset();
    }
}

// A child whose standard output and error have both ended: its exit status, its run folded into the batch.
bool reapIfDone(Batch& b, Child& child)
{
    if (child.out || child.err) return false;
    int waitStatus = 0;
    while (waitpid(child.pid, &waitStatus, 0) < 0 && errno == EINTR) {}
    b.cpus.give(child.place);
    fold(b, child, WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : exitSignalBase + WTERMSIG(waitStatus));
    return true;
}

// Waits for the runs' output, reads it, and folds the runs that ended.
void pollRuns(Batch& b)
{
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, bool>> owners; // the child and whether it is its standard output
    for (size_t k = 0; k < b.children.size(); ++k) {
        const Child& child = b.children[k];
        if (child.out) fds.push_back({child.out.get(), POLLIN, 0}), owners.emplace_back(k, true);
        if (child.err) fds.push_back({child.err.get(), POLLIN, 0}), owners.emplace_back(k, false);
    }
    if (fds.empty()) return;
    poll(fds.data(), fds.size(), pollMilliseconds);
    for (size_t k = 0; k < fds.size(); ++k)
        if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) readFrom(b.children[owners[k].first], owners[k].second);
    std::erase_if(b.children, [&](Child& child) { return reapIfDone(b, child); });
}

// The bar: the time the runs simulated (so far, while they run), and the runs finished.
void showProgress(const Batch& b, double total)
{
    double done = b.simulated;
    for (const Child& child : b.children) done += child.progress;
    progressBar(done, total,
                " s simulated, " + std::to_string(b.finished) + "/" + std::to_string(b.rows.size()) + " runs");
}

void runAll(Batch& b, const Config& c)
{
    const bool terminal = isatty(STDERR_FILENO);
    const double total = c.sim.seconds * static_cast<double>(b.rows.size());
    auto lastBar = clock::now() - std::chrono::seconds(1);
    while (b.finished < b.rows.size()) {
        forwardStopSignal(b);
        startRuns(b, c);
        pollRuns(b);
        if (terminal && clock::now() - lastBar > barInterval) {
            showProgress(b, total);
            lastBar = clock::now();
        }
    }
    if (terminal) {
        showProgress(b, total);
        std::fputs("\n", stderr);
    }
}

// The JSON lines, in the order of the seeds, to the kept standard output or to their file; status 4 when they could
// not be written.
void writeLines(Batch& b, std::optional<OutputFile>& json, int& status)
{
    if (!b.keepJson) return;
    try {
        for (const Spooled& at : b.jsonAt) {
            if (at.length == 0) continue;
            const std::string line = b.spool.read(at);
            if (jsonOnStandardOutput()) writeStandardJson(line);
            if (json) json->write(line);
        }
        if (b.spool.error() != 0)
            throw OutputError(tool::Error::Kind::Write,
                              std::string("cannot keep the runs' JSON lines in the batch's temporary file: ") +
                                  std::strerror(b.spool.error()));
        if (json) {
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
int report(const Config& c, Batch& b, double wall, std::optional<OutputFile>& json)
{
    const BatchFigures figures {b.rows.size(), static_cast<unsigned>(std::min<size_t>(c.jobs, b.rows.size())),
                                b.simulated, wall};
    printBatchHeading(c.sim, c.seeds, figures);
    const int failures = printRunTable(b.rows);
    for (size_t k = 0; k < b.rows.size(); ++k)
        if (!b.rows[k].ok() && b.errorsAt[k].length > 0)
            printRunErrors(b.rows[k].seed, b.spool.read(b.errorsAt[k]), !b.rows[k].summarized);
    int status = failures ? exitRunFailed : exitOk;
    writeLines(b, json, status);
    if (b.forwarded) {
        std::fprintf(stderr, "proxsteer-sim: interrupted (%s)\n", signalName(b.forwarded));
        status = exitSignalBase + b.forwarded;
    }
    return finish(status);
}

// When runs at a time outnumber the CPUs, the batch says so once, before the runs.
void noteSharedCpus(const Config& c, const Batch& b)
{
    const size_t atATime = std::min<size_t>(c.jobs, b.rows.size()), cpus = b.cpus.cpus();
    if (cpus == 0 || atATime <= cpus) return;
    std::fprintf(stderr,
                 "proxsteer-sim: %zu runs at a time on %zu CPUs: up to %zu share a CPU (--jobs %zu gives each run a "
                 "CPU of its own)\n",
                 atATime, cpus, (atATime + cpus - 1) / cpus, cpus);
}

} // namespace

unsigned allowedCpus()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // A machine of more CPUs than a cpu_set_t holds: every CPU it has.
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&mask)));
}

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
    b.keepJson = !c.json.empty();
    b.rows.reserve(seeds.size());
    for (uint64_t seed : seeds) b.rows.push_back(unreportedRun(seed, -1));
    b.jsonAt.resize(seeds.size());
    b.errorsAt.resize(seeds.size());
    // The same for every seed: worked out here once, not in every run (a large arena's take a second).
    b.reachable = World(c.sim.arena, c.sim.robots, 0, 0, c.sim.addresses, c.sim.stations).reachableCells();
    noteSharedCpus(c, b);
    runAll(b, c);
    return report(c, b, std::chrono::duration<double>(clock::now() - start).count(), json);
}

} // namespace sim
