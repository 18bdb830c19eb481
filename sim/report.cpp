// SPDX-License-Identifier: MIT
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "input.h"
#include "outputs.h"
#include "run_table.h"
#include "summarize.h"

namespace sim {
namespace {

using enum Exit;

// Turns a run's result into an exit status, messages and a printed summary. judgeRun() asks in
// turn whether the run started, whether it was cut short and how the program exited; its problems
// then supply printRunSummary() with the reason when there are no figures. endedByItself() is the
// shared test behind the wording of an early end and of the stop packet. Summaries go to standard
// output, progress and a batch's run errors to standard error, and finish() comes last because it
// flushes the summary and may change the exit status.
std::string shortNumber(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Looks at the last state of each robot's stop flag; one robot still under way makes it false.
bool allWheelsStopped(const World& world)
{
    return std::all_of(world.robots().begin(), world.robots().end(), [](const Robot& r) { return r.gotStopCommand; });
}

// Why a run had no first command packet, from how the program ended and the last line of its standard error.
std::string endedBeforeFirstPacket(const SimulationOptions& options, const station::RunResult& run)
{
    const std::string last = station::escaped(lastLine(run.err), station::longQuoteLength);
    // Tested first, because a program that could not be started has no end of its own to describe.
    if (stationRefusedToStart(run.exited, run.status, run.err)) return "the program did not start: " + last;
    std::string line = programName(options) + " ended before its first command packet (" + run.describeEnd() + ")";
    // The captured line is preferred. Without one, the message mentions the terminal if the
    // program wrote there, and otherwise stops at how the program ended.
    if (!last.empty())
        line += ": its standard error's last line: " + last;
    else if (options.passTerminal)
        line += "; its standard error went to the terminal";
    return line;
}

// A run without a first command packet.
std::string whyNotStarted(const SimulationOptions& options, const SimulationResult& result, double idleSeconds)
{
    // The simulator's own reasons come first: a program stopped by a signal or for its silence has
    // also ended, and would otherwise be reported as ending on its own account.
    if (result.interruptedBy)
        return std::string("interrupted (") + signalName(result.interruptedBy) +
               ") before the program sent its first command packet";
    if (result.gaveUp)
        return programName(options) + " started but sent no command packet in " + shortNumber(idleSeconds) +
               " s, and was stopped";
    return endedBeforeFirstPacket(options, result.run);
}

// A run that started but did not run its whole time, not by a stop signal; empty when it did.
std::string whyCutShort(const SimulationOptions& options, const SimulationResult& result, double idleSeconds)
{
    const double simulated = result.world.time();
    char text[160];
    // The order decides the wording. Silence is reported even if another condition holds too; a
    // complete or interrupted run gives the empty string, which judgeRun() takes as no problem. At
    // a terminal the message does not say "by itself", since a key press may have ended the
    // program. For a started run the last branch is left with the case where result.run.killed is
    // set.
    if (result.gaveUp)
        std::snprintf(text, sizeof text, "the program stopped talking after %g s simulated (nothing for %g s)",
                      simulated, idleSeconds);
    else if (result.complete() || result.interruptedBy)
        return "";
    else if (options.passTerminal) // a Ctrl-C at the terminal reaches the program alone, which ends
        std::snprintf(text, sizeof text, "the program ended after %g of %g s simulated (%s)", simulated,
                      options.seconds, result.run.describeEnd().c_str());
    else if (endedByItself(result))
        std::snprintf(text, sizeof text, "the program ended by itself after %g of %g s simulated (%s)", simulated,
                      options.seconds, result.run.describeEnd().c_str());
    else
        std::snprintf(text, sizeof text, "the program stopped talking after %g s", simulated);
    return text;
}

void printFigures(const World& world)
{
    std::printf("\n");
    FigureTable table("robot", "address");
    auto address = [&](size_t k) { return hexAddress(world.address(static_cast<int>(k))); };
    // A first pass over the same rows fits the column widths; they must be settled before the
    // heading is printed, or heading and rows would not line up.
    for (size_t k = 0; k < world.robots().size(); ++k)
        table.fit(std::to_string(k), address(k), figuresOf(world, k), true);
    table.printHeading();
    for (size_t k = 0; k < world.robots().size(); ++k)
        table.printRow(std::to_string(k), address(k), figuresOf(world, k), true);
}

// " robot 0 began inside, left at 3.2 s", " robot 1 entered at 12 s"
std::string regionVisit(size_t robot, const Robot::RegionVisit& v)
{
    char part[80];
    // A negative time means it did not happen. The temporary string behind c_str() lives until the
    // whole snprintf call is done, so the pointer stays valid.
    if (v.startedInside)
        std::snprintf(part, sizeof part, " robot %zu began inside, %s", robot,
                      v.leftAt < 0 ? "never left" : ("left at " + shortNumber(v.leftAt) + " s").c_str());
    else
        std::snprintf(part, sizeof part, " robot %zu %s", robot,
                      v.enteredAt < 0 ? "never entered" : ("entered at " + shortNumber(v.enteredAt) + " s").c_str());
    return part;
}

// The arena's regions: when each robot first left the one it began in, or first reached another.
void printRegions(const World& world)
{
    // A robot's visits are in the same order as the arena's regions, so one index serves both.
    for (size_t n = 0; n < world.arena().regions.size(); ++n) {
        std::string line = "region '" + world.arena().regions[n].name + "':";
        // regionVisit() brings its own leading space, so a semicolon is enough between robots and
        // the last gets none: "region 'A': robot 0 entered at 12 s; robot 1 never entered".
        for (size_t k = 0; k < world.robots().size(); ++k)
            line += regionVisit(k, world.robots()[k].regions[n]) + (k + 1 < world.robots().size() ? ";" : "");
        std::printf("%s\n", line.c_str());
    }
}

// The time, the figures, the regions and the steering of a run that simulated a step or more.
void printRanPart(const SimulationOptions& options, const SimulationResult& result)
{
    const double simulated = result.world.time();
    // 60 s simulated in 4 s gives 15.0 times real time. A run too short for the clock to measure
    // gives 0.0 instead of a division by zero.
    std::printf("%.1f s simulated in %.1f s of wall-clock time: %.1f times real time\n", simulated, result.wallSeconds,
                result.wallSeconds > 0 ? simulated / result.wallSeconds : 0.0);
    if (result.interruptedBy)
        std::printf("interrupted by %s after %.2f of %g s: the figures cover the time simulated so far\n",
                    signalName(result.interruptedBy), simulated, options.seconds);
    printFigures(result.world);
    printRegions(result.world);
    // Read from the command packets, never from the program's options.
    if (options.robots > options.stations) std::printf("(%s)\n", result.world.steering().describe().c_str());
    std::printf("\n");
}

// "exit status 0; stop packet (wheels at 0): received"; for a program that ended by itself (not at the terminal,
// where a Ctrl-C reached it alone) what it sent last, and when it ended.
std::string programEnd(const SimulationOptions& options, const SimulationResult& result)
{
    const std::string end = result.run.describeEnd();
    // "received" here speaks of the packet awaited after the simulator ended the run. A program
    // that ended by itself had no such wait, so below its last packet is judged instead.
    if (!endedByItself(result) || options.passTerminal)
        return end + "; stop packet (wheels at 0): " + (result.stopPacketSeen ? "received" : "NOT received");
    char text[160];
    std::snprintf(text, sizeof text, "ended by itself after %g s simulated (%s); stop packet (wheels at 0): %s",
                  result.world.time(), end.c_str(),
                  stopPacketSent(result) ? "received as its last packet"
                                         : "NOT sent (its last packet left wheels turning)");
    return text;
}

} // namespace

bool endedByItself(const SimulationResult& result)
{
    // The program's exit status plays no part: one that crashed early also counts as ended by
    // itself, as long as run.killed is not set.
    return result.started && !result.complete() && !result.interruptedBy && !result.gaveUp && !result.run.killed;
}

bool stopPacketSent(const SimulationResult& result)
{
    // Stopped wheels count as a stop packet only for a program that ended by itself; after any
    // other end the awaited packet must have been seen.
    return result.stopPacketSeen || (endedByItself(result) && allWheelsStopped(result.world));
}

void progressBar(double done, double total, const std::string& after)
{
    // Must equal the number of # characters in the string below, from which the filled part is
    // cut.
    constexpr int width = 40;
    // 12 of 60 s fills 8 places and leaves 32 blank. The clamp holds the bar at 40 when done
    // overshoots total; without it the padding width would turn negative.
    const int filled = std::clamp(static_cast<int>(width * done / total), 0, width);
    std::fprintf(stderr, "\r[%.*s%*s] %5.1f / %.0f%s", filled, "########################################",
                 width - filled, "", done, total, after.c_str());
    // The line ends without a newline so that the next call can overwrite it; the flush makes it
    // appear at once even if the stream is buffered.
    std::fflush(stderr);
}

std::string programName(const SimulationOptions& options)
{
    // The program list must hold at least the program itself.
    return station::safeQuote(options.program[0], station::longQuoteLength);
}

std::string arenaName(const Arena& arena)
{
    return station::safeQuote(arena.name, maxNameLength);
}

Verdict judgeRun(const SimulationOptions& options, const SimulationResult& result, double idleSeconds)
{
    // The order matters: the checks after this one word their messages for a program that did send
    // a command packet.
    if (!result.started) return {exitNotStarted, {whyNotStarted(options, result, idleSeconds)}};
    if (const std::string why = whyCutShort(options, result, idleSeconds); !why.empty()) return {exitRunFailed, {why}};
    // Reached by complete and by interrupted runs. The program's own exit decides: status 0 is a
    // success even after an interruption, while another status or a signal fails the run without
    // adding a problem.
    return {result.run.exited && result.run.status == 0 ? exitOk : exitRunFailed, {}};
}

void printRunSummary(const SimulationOptions& options, const SimulationResult& result,
                     const std::vector<std::string>& problems)
{
    std::printf("arena %s, %d robot%s, seed %llu, radio loss %g\n", arenaName(options.arena).c_str(), options.robots,
                options.robots == 1 ? "" : "s", static_cast<unsigned long long>(options.seed), options.lossRate);
    if (options.stations > 1) std::printf("%s\n", describeStations(result.world).c_str());
    // Figures need at least one step. Otherwise the first problem explains their absence, with a
    // general phrase for a run that started and was interrupted before any step.
    if (result.started && result.world.steps() > 0)
        printRanPart(options, result);
    else
        std::printf("no figures: %s\n", problems.empty() ? "no step was simulated" : problems.front().c_str());
    // Left out when nothing shows that the program ran: no command packet, no exit and no signal.
    if (result.started || result.run.exited || result.run.signal)
        std::printf("program: %s\n", programEnd(options, result).c_str());
    if (!result.run.out.empty()) std::printf("its standard output:\n%s", result.run.out.c_str());
    if (!result.run.err.empty()) std::printf("its standard error:\n%s", result.run.err.c_str());
}

void printBatchHeading(const SimulationOptions& options, const std::string& seedsText, const BatchFigures& figures)
{
    // The seeds' text is escaped and limited in length, since it is the user's own; the count
    // before it comes from the batch.
    std::printf("arena %s, %d robot%s, %zu seeds (%s), %u at a time, radio loss %g\n", arenaName(options.arena).c_str(),
                options.robots, options.robots == 1 ? "" : "s", figures.seeds,
                station::escaped(seedsText, station::quoteLength).c_str(), figures.atATime, options.lossRate);
    // Simulated time is the batch's sum, so runs side by side raise the rate: 600 s simulated in
    // 30 s gives 20.0.
    std::printf("%.1f s simulated in %.1f s of wall-clock time: %.1f simulated seconds per second\n\n",
                figures.simulated, figures.wall, figures.wall > 0 ? figures.simulated / figures.wall : 0.0);
}

void printRunErrors(uint64_t seed, const std::string& errText, bool crashed)
{
    constexpr std::string_view own = "proxsteer-sim: ";
    std::istringstream lines(errText);
    for (std::string line; std::getline(lines, line);) {
        // The run's own prefix is dropped and put back with the seed: for seed 7, "proxsteer-sim:
        // no arena" becomes "proxsteer-sim: seed 7: no arena". Other lines appear only after a
        // crash, where they may be the sole clue.
        const bool ours = line.starts_with(own);
        if (ours || crashed)
            std::fprintf(stderr, "proxsteer-sim: seed %llu: %s\n", static_cast<unsigned long long>(seed),
                         line.c_str() + (ours ? own.size() : 0));
    }
}

int finish(int status)
{
    // Standard output is buffered, so a full disk may show up only at this flush. The flush stands
    // first in the condition so that it happens whatever the status, and a run that had already
    // failed keeps its own status.
    if (std::fflush(stdout) != 0 && status == exitOk) {
        std::fprintf(stderr, "proxsteer-sim: cannot write the summary to standard output: %s\n", std::strerror(errno));
        return exitOutputFailed;
    }
    return status;
}

} // namespace sim
