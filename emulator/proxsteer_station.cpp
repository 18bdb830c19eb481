// SPDX-License-Identifier: MIT
// proxsteer-station: runs a program against an emulated base station that answers from a script, and logs
// every command packet the program sends.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "find_program.h"
#include "input.h"
#include "output_file.h"
#include "packet_log.h"
#include "script.h"
#include "signals.h"
#include "station.h"
#include "station_cli.h"
#include "stream_relay.h"

namespace {

using Kind = tool::Error::Kind;

// Exit statuses of proxsteer-station itself; every other status is the program's own, passed on.
constexpr int exitStation = 125;    // an option, the script or the packet log refused, or the station failed
constexpr int exitSignalBase = 128; // + N: signal N ended the program

constexpr tool::StatusTable statuses = {{
    {Kind::Usage, exitStation},
    {Kind::Input, exitStation},
    {Kind::Output, exitStation},
    {Kind::Write, exitStation},
    {Kind::Setup, exitStation},
    {Kind::Launch, exitStation},
}};
static_assert(tool::completeTable(statuses));

// The script's answers; the default answer alone without --script. Throws tool::Error (Input) naming the file.
station::Script loadScript(const station::cli::Settings& s)
{
    station::Script script;
    if (!s.script) return script;
    try {
        std::string text;
        station::readScriptFile(*s.script, text);
        station::parseScript(text, script);
    } catch (const station::ScriptError& e) {
        throw tool::Error(e.kind(), station::shownPath(*s.script) + ": " + e.what());
    }
    return script;
}

// The log never replaces what the run reads; checked, like TMPDIR, before the log is opened, so that a refused run
// leaves every file as it was. Throws tool::Error.
void checkFiles(const station::cli::Settings& s)
{
    std::vector<station::RunFile> files = {
        {"the program", station::findProgram(s.program.front()).path, false},
        {"proxsteer-station itself", station::programBeside("proxsteer-station"), false}};
    if (s.script) files.push_back({"--script", *s.script, false});
    station::addProgramArguments(files, s.program);
    if (s.log != "-") files.push_back({"--log", s.log, true});
    station::refuseSharedFiles(files);
    station::checkTemporaryFolder();
}

station::RunOptions runOptions(const station::cli::Settings& s)
{
    station::RunOptions options;
    options.argv = s.program;
    options.stopSignal = s.stopSignal;
    options.stopAfterPackets = s.packets;
    // No limit: far beyond any run, and far from overflowing the clock's nanoseconds.
    options.timeLimit = s.seconds > 0 ? std::chrono::milliseconds(std::max(1LL, std::llround(s.seconds * 1000)))
                                      : std::chrono::milliseconds(std::numeric_limits<int64_t>::max() / 2'000'000);
    options.recordPackets = false;
    options.echoOutput = true;
    options.keepOutput = 64 * 1024; // passed on whole; kept only for the child's line on why it could not start
    options.passTerminal = s.terminal;
    return options;
}

// The station's child says on its standard error why the program could not start, and ends with one of the
// child's own statuses before the program sent anything. Returns that line without its prefix, or "".
std::string startFailure(const station::RunResult& result)
{
    static const std::string prefix = "emulated base station: ";
    const bool childStatus = result.status == station::childCannotExecute ||
                             result.status == station::childCannotRestrict || result.status == station::childOrphaned;
    if (!result.exited || !childStatus || result.packetCount != 0 || result.err.rfind(prefix, 0) != 0) return "";
    return result.err.substr(prefix.size());
}

std::string describeEnd(const station::RunResult& result)
{
    if (!startFailure(result).empty()) return "the program could not be started";
    if (result.exited) return "the program ended with exit status " + std::to_string(result.status);
    std::string text = "the program was ended by signal " + std::to_string(result.signal);
    if (const char* name = strsignal(result.signal)) text += std::string(" (") + name + ")";
    // Not "ignored": a program may still be waiting on its stop packet's transfer when the grace runs out.
    if (result.killed)
        text +=
            " after it had not ended " + std::to_string(station::stopGrace.count() / 1000) + " s after the stop signal";
    return text;
}

// Puts the log in place (or removes it when the program never started), prints the summary line and returns the
// program's status. Throws tool::Error (Write), after the summary, when the log could not be written.
int report(const station::RunResult& result, station::PacketLog& log)
{
    std::string logFault;
    const std::string why = startFailure(result);
    if (!why.empty())
        log.discard(); // a run that never started leaves the log it would replace as it was
    else
        try {
            log.finish();
        } catch (const tool::Error& e) {
            logFault = e.what();
        }
    const bool logged = logFault.empty() && (why.empty() || log.toStderr());
    // The program's output was passed on as it came (the last of it may still wait for our streams); the child's
    // own line was not.
    station::drainRelays();
    if (!why.empty()) std::cerr << "proxsteer-station: " << why;
    std::fprintf(stderr, "proxsteer-station: %llu command packets (log: %s); %s\n",
                 static_cast<unsigned long long>(result.packetCount),
                 logged ? station::shownPath(log.path()).c_str() : "not written", describeEnd(result).c_str());
    if (!logFault.empty())
        throw tool::Error(Kind::Write, logFault + (log.writeError() ? "; the program was stopped" : ""));
    return result.exited ? result.status : exitSignalBase + result.signal;
}

// One run: the script read and the files checked before the log is made (a refused run makes no file), the program
// run against the emulated base station with every packet answered and logged, then the summary.
int run(const station::cli::Settings& s)
{
    const station::Script script = loadScript(s);
    checkFiles(s);
    station::PacketLog log(s.log, s.device.serials);
    log.open();
    station::signals::failWritesPastTheSizeLimit();
    station::RunResult result;
    {
        // Gone before the report, which may wait for a stream nobody reads: the testbed is removed by then.
        station::Station device(s.device);
        station::RunOptions options = runOptions(s);
        options.onEvent = [&](const station::Event& e) {
            if (!log.write(e)) device.requestStop();
        };
        result = device.run(options, [&](const station::Packet& p) {
            const station::Answer answer = script.at(p.sequence);
            if (!log.write(p, answer)) device.requestStop(); // a run without its log is of no use
            return answer;
        });
    }
    return report(result, log);
}

} // namespace

int main(int argc, char** argv)
{
    station::openMissingStandardStreams();
    // From the first instant to the end: a stop signal is never lost, and one that comes before the program runs
    // reaches it as it starts.
    const station::signals::Forwarding stopSignals;
    try {
        const std::optional<station::cli::Settings> settings = station::cli::parse(argc, argv);
        if (!settings) return 0; // --help or --version, answered
        return run(*settings);
    } catch (const tool::Error& e) {
        station::drainRelays(); // after whatever of the program's came before
        std::cerr << "proxsteer-station: " << e.what() << "\n";
        return tool::statusFor(statuses, e.kind());
    } catch (const std::exception& e) { // not the station's own (out of memory, a thread that cannot start)
        station::drainRelays();
        std::cerr << "proxsteer-station: " << e.what() << "\n";
        return exitStation;
    }
}
