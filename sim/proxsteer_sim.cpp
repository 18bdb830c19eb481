// SPDX-License-Identifier: MIT
// proxsteer-sim: runs proxsteer (or another program) with simulated robots in a simulated arena behind the
// emulated base station, then prints a summary per robot and draws the run. With --seeds it runs many seeds, each
// in a process of its own (one emulated station per process), and sums them up.
//
// The command line (cli), one run (single_run), a batch (batch) and what they print (report, summarize, outputs)
// are units of their own; this file puts them in order and gives every error its exit status.
#include <cstdio>
#include <optional>

#include "batch.h"
#include "cli.h"
#include "error.h"
#include "find_program.h"
#include "outputs.h"
#include "report.h"
#include "sim_signals.h"
#include "single_run.h"
#include "stream_relay.h"
#include "summarize.h"

namespace {

using enum sim::Exit;
using Kind = tool::Error::Kind;

// The exit status of each kind of error (man/proxsteer-sim.1, EXIT STATUS).
constexpr tool::StatusTable exitFor = {{{Kind::Usage, exitRefused},
                                        {Kind::Input, exitRefused},
                                        {Kind::Output, exitRefused},
                                        {Kind::Write, exitOutputFailed},
                                        {Kind::Setup, exitInternal},
                                        {Kind::Launch, exitNotStarted}}};
static_assert(tool::completeTable(exitFor));

// --summarize FILE...: the table of runs made elsewhere. Its refusals name the option; a stop signal while it reads
// ends it with 128 + N, as it ends a run.
int summarizeRuns(const std::vector<std::string>& files)
{
    try {
        return sim::finish(sim::summarize(files) > 0 ? exitRunFailed : exitOk);
    } catch (const sim::SummarizeError& e) {
        throw tool::Error(e.kind(), std::string("--summarize: ") + e.what());
    } catch (const sim::SummarizeInterrupted& e) {
        std::fprintf(stderr, "proxsteer-sim: --summarize: interrupted (%s)\n", sim::signalName(e.signal));
        return exitSignalBase + e.signal;
    }
}

// The arena, with a start for every robot. Throws ArenaError.
void loadArena(sim::Config& c)
{
    c.sim.arena = sim::loadArena(c.arena);
    sim::requireStarts(c.sim.arena, c.sim.robots);
}

// The program (proxsteer beside this command when none is given); returns where it is started from.
std::string findProgram(sim::Config& c)
{
    c.sim.program = c.program.empty() ? std::vector<std::string> {station::programBeside("proxsteer")} : c.program;
    const station::FoundProgram found = station::findProgram(c.sim.program[0]);
    if (found.path.empty())
        throw tool::Error(Kind::Launch, "cannot start " + sim::programName(c.sim) + ": " + found.why);
    return found.path;
}

// No output over an input (the arena, the program and the files its arguments name, this command) or over another
// output, compared before any output is opened. A batch's per-seed names are compared for its first seed (the others
// differ alike). Throws OutputError of kind Output.
void refuseSharedFiles(const sim::Config& c, const std::string& programFile)
{
    const bool batch = !c.seedList.empty();
    auto output = [&](const std::string& path) { return batch ? sim::perSeed(path, c.seedList.front()) : path; };
    std::vector<station::RunFile> files = {{"the program", programFile, false},
                                           {"proxsteer-sim itself", station::programBeside("proxsteer-sim"), false}};
    if (!sim::isBuiltinArena(c.arena)) files.push_back({"--arena", c.arena, false});
    station::addProgramArguments(files, c.program);
    if (!c.picture.empty() && (!batch || c.pictureGiven)) files.push_back({"--picture", output(c.picture), true});
    if (!c.json.empty() && !sim::jsonToStandardOutput(c.json)) files.push_back({"--json", c.json, true});
    if (!c.trace.empty()) files.push_back({"--trace", output(c.trace), true});
    if (!c.replay.empty()) files.push_back({"--replay", output(c.replay), true});
    station::refuseSharedFiles(files);
}

int run(int argc, char** argv)
{
    std::optional<sim::Config> parsed = sim::parseCommandLine(argc, argv);
    if (!parsed) return exitOk; // --help, --version
    sim::Config& c = *parsed;
    if (c.summarizing) return summarizeRuns(c.summarize);
    loadArena(c);
    const std::string programFile = findProgram(c);
    if (!c.batchChild) refuseSharedFiles(c, programFile); // a batch checked its runs' files once
    station::checkTemporaryFolder();                      // before umockdev, which would end the run with SIGTRAP
    if (!c.batchChild && sim::jsonToStandardOutput(c.json)) sim::takeStandardOutputForJson();
    return c.seedList.empty() ? sim::runOne(c) : sim::runBatch(c);
}

} // namespace

int main(int argc, char** argv)
{
    station::openMissingStandardStreams(); // closed ones on /dev/null: no output file takes their place
    sim::handleSignals();
    try {
        return run(argc, argv);
    } catch (const tool::Error& e) {
        std::fprintf(stderr, "proxsteer-sim: %s\n", e.what());
        return tool::statusFor(exitFor, e.kind());
    } catch (const sim::ArenaError& e) { // an arena file, or a built-in arena, that cannot be used
        std::fprintf(stderr, "proxsteer-sim: %s\n", e.what());
        return tool::statusFor(exitFor, Kind::Input);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "proxsteer-sim: %s\n", e.what());
        return exitInternal;
    }
}
