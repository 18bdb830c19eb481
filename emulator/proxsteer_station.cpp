// proxsteer-station: runs a program against an emulated base station that answers from a script, and logs
// every command packet the program sends.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include <CLI/CLI.hpp>

#include "script.h"
#include "station.h"
#include "wire.h"

namespace {

constexpr int ownFailure = 125; // the station itself could not run; other statuses are the program's

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Runs a program (by default the proxsteer beside this command) against an emulated radio base "
                 "station that answers each command packet from a script, and logs every packet.",
                 "proxsteer-station"};
    std::string scriptPath, logPath = "packets.log", stopSignal = "TERM";
    double seconds = 0;
    uint64_t packets = 0;
    bool absent = false, busy = false, denyAccess = false;
    std::vector<std::string> program;
    app.add_option("-s,--script", scriptPath, "Answers, one per command packet (see README); without it every "
                                              "reply is a type 3 reply with nothing in sight")
        ->check(CLI::ExistingFile);
    app.add_option("-l,--log", logPath, "Where the packet log goes ('-' for standard error)")
        ->capture_default_str();
    app.add_option("-n,--packets", packets, "Stop the program after this many command packets");
    app.add_option("-t,--seconds", seconds, "Stop the program after this many seconds")->check(CLI::PositiveNumber);
    app.add_option("--signal", stopSignal, "The stop signal")->check(CLI::IsMember({"TERM", "INT"}))
        ->capture_default_str();
    app.add_flag("--absent", absent, "No base station on the bus");
    app.add_flag("--busy", busy, "Interface 0 is held by another program: the claim fails");
    app.add_flag("--deny-access", denyAccess, "The program may not open the device (it runs as 'nobody' when "
                                              "this command runs as root)");
    app.add_option("program", program, "The program and its arguments, after --");
    app.footer("Exit status: the program's own, 128 + N when signal N ended it, 125 when the station failed.");
    CLI11_PARSE(app, argc, argv);

    station::Script script;
    if (!scriptPath.empty()) {
        std::ifstream in(scriptPath);
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        if (!station::parseScript(text.str(), script, error)) {
            std::cerr << "proxsteer-station: " << scriptPath << ": " << error << "\n";
            return ownFailure;
        }
    }
    std::FILE* log = logPath == "-" ? stderr : std::fopen(logPath.c_str(), "w");
    if (!log) {
        std::cerr << "proxsteer-station: cannot write the packet log " << logPath << ": " << std::strerror(errno) << "\n";
        return ownFailure;
    }
    if (program.empty()) program.push_back(station::programBeside("proxsteer"));

    try {
        station::Station device({.present = !absent, .claimBusy = busy, .denyAccess = denyAccess});
        station::RunOptions options;
        options.argv = program;
        options.stopSignal = stopSignal == "INT" ? SIGINT : SIGTERM;
        options.stopAfterPackets = packets;
        options.timeLimit = seconds > 0 ? std::chrono::milliseconds(static_cast<long long>(seconds * 1000))
                                        : std::chrono::milliseconds(std::numeric_limits<int64_t>::max() / 2'000'000);
        options.recordPackets = false;
        options.echoOutput = true;
        station::RunResult result = device.run(options, [&](const station::Packet& p) {
            const station::Answer answer = script.at(p.sequence);
            std::fprintf(log, "#%llu +%.3fs %s -> %s\n", static_cast<unsigned long long>(p.sequence),
                         std::chrono::duration<double>(p.time).count(),
                         station::describeCommand(p.bytes.data(), p.length).c_str(),
                         station::describeAnswer(answer).c_str());
            return answer;
        });
        if (log != stderr) std::fclose(log);
        std::fprintf(stderr, "proxsteer-station: %llu command packets (log: %s); the program ended with %s%s\n",
                     static_cast<unsigned long long>(result.packetCount), logPath.c_str(), result.describeEnd().c_str(),
                     result.killed ? ", killed after it ignored the stop signal" : "");
        return result.exited ? result.status : 128 + result.signal;
    } catch (const std::exception& e) {
        std::cerr << "proxsteer-station: " << e.what() << "\n";
        return ownFailure;
    }
}
