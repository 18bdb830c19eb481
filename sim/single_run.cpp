// SPDX-License-Identifier: MIT
#include "single_run.h"

#include <cstdio>
#include <optional>

#include <unistd.h>

#include "outputs.h"
#include "picture.h"
#include "replay.h"
#include "report.h"
#include "summarize.h"

namespace sim {
namespace {

using enum Exit;

// The files of one run, made before it, so that one that cannot be written is found before the run.
struct RunOutputs {
    explicit RunOutputs(const Config& c)
    {
        if (!c.picture.empty()) picture.emplace(c.picture, "the picture");
        if (!c.json.empty() && !jsonOnStandardOutput()) json.emplace(c.json, "the JSON summary");
        if (!c.trace.empty()) trace.emplace(c.trace, "the trace");
        if (trace) traceRows.emplace(*trace);
        if (!c.replay.empty()) replay.emplace(c.replay, "the replay");
        if (replay) replaySteps.emplace(c.sim);
    }
    RunOutputs(const RunOutputs&) = delete;
    RunOutputs& operator=(const RunOutputs&) = delete;

    std::optional<OutputFile> picture, json, trace, replay;
    std::optional<Trace> traceRows;            // writes into trace
    std::optional<ReplayRecorder> replaySteps; // written into replay after the run
};

// The trace's rows, and the progress: a bar on a terminal, lines for the batch on standard output. Returns whether
// the bar is shown. The bar would write over the program's view: none while the program has the terminal.
bool watchRun(const Config& c, SimulationOptions& options, RunOutputs& outputs)
{
    Trace* trace = outputs.traceRows ? &*outputs.traceRows : nullptr;
    ReplayRecorder* replay = outputs.replaySteps ? &*outputs.replaySteps : nullptr;
    if (trace || replay)
        options.stepped = [trace, replay](const World& w) {
            if (trace) trace->step(w);
            if (replay) replay->step(w);
        };
    const bool terminal = !c.batchChild && !options.passTerminal && isatty(2);
    if (terminal) options.progress = [total = options.seconds](double t) { progressBar(t, total); };
    if (c.batchChild)
        options.progress = [](double t) {
            std::printf("progress %.2f\n", t);
            std::fflush(stdout);
        };
    return terminal;
}

// An output that failed after the run: said on standard error, status 4 unless the run had failed already.
void outputFailed(Verdict& verdict, const std::string& why)
{
    verdict.problems.push_back(why);
    if (verdict.status == exitOk) verdict.status = exitOutputFailed;
}

// Puts a file in place and names it on the summary (not in a batch's run, whose files the batch names).
void commit(std::optional<OutputFile>& file, const char* label, bool quiet, Verdict& verdict)
{
    if (!file) return;
    try {
        file->commit();
        if (!quiet) std::printf("%s: %s\n", label, station::shownPath(file->path()).c_str());
    } catch (const OutputError& e) {
        outputFailed(verdict, e.what());
    }
}

// The picture, the trace and the replay of a run that happened; a run that did not leaves the old files as they were.
void putInPlace(const Config& c, const SimulationResult& result, RunOutputs& outputs, Verdict& verdict)
{
    const bool ran = result.started && result.world.steps() > 0;
    if (outputs.picture && ran) {
        try {
            writePicture(result, c.sim, *outputs.picture);
            commit(outputs.picture, "picture", c.batchChild, verdict);
        } catch (const PictureError& e) {
            outputFailed(verdict, "cannot write the picture to '" + outputs.picture->path() + "': " + e.what());
            outputs.picture->abandon();
        }
    } else if (outputs.picture) {
        outputs.picture->abandon();
    }
    if (outputs.trace && ran)
        commit(outputs.trace, "trace", c.batchChild, verdict);
    else if (outputs.trace)
        outputs.trace->abandon();
    if (outputs.replay && ran) {
        outputs.replaySteps->finish(result.world);
        writeReplay(*outputs.replaySteps, result, c.sim, *outputs.replay);
        commit(outputs.replay, "replay", c.batchChild, verdict);
    } else if (outputs.replay) {
        outputs.replay->abandon();
    }
}

// The JSON summary to its file or to the kept standard output.
void writeSummary(const Config& c, const nlohmann::json& summary, RunOutputs& outputs, Verdict& verdict)
{
    if (outputs.json) {
        outputs.json->write(jsonLine(summary));
        commit(outputs.json, "json", c.batchChild, verdict);
    } else if (jsonOnStandardOutput()) {
        try {
            writeStandardJson(jsonLine(summary));
        } catch (const OutputError& e) {
            outputFailed(verdict, e.what());
        }
    }
}

} // namespace

int runOne(Config& c)
{
    SimulationOptions& options = c.sim;
    RunOutputs outputs(c);
    const bool terminal = watchRun(c, options, outputs);
    const SimulationResult result = simulate(options);
    if (terminal && result.started) {
        progressBar(result.world.time(), options.seconds);
        std::fputs("\n", stderr);
    }
    Verdict verdict = judgeRun(options, result, c.idleSeconds);
    if (!c.batchChild) printRunSummary(options, result, verdict.problems);
    putInPlace(c, result, outputs, verdict);
    if (result.interruptedBy) {
        verdict.problems.push_back(std::string("interrupted (") + signalName(result.interruptedBy) + ")");
        verdict.status = exitSignalBase + result.interruptedBy;
    }
    const nlohmann::json summary = runSummary(options, result, c.arena, verdict.status);
    writeSummary(c, summary, outputs, verdict);
    for (const std::string& p : verdict.problems) std::fprintf(stderr, "proxsteer-sim: %s\n", p.c_str());
    if (c.batchChild) std::printf("result %s", jsonLine(summary).c_str());
    return finish(verdict.status);
}

} // namespace sim
