// SPDX-License-Identifier: MIT
// proxsteer-station: runs a program against an emulated base station that answers from a script, and logs
// every command packet the program sends.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "output_file.h"
#include "script.h"
#include "station.h"
#include "wire.h"

namespace {

// Exit statuses of proxsteer-station itself; every other status is the program's own, passed on.
constexpr int exitRefused = 125;    // an option, the script or the packet log refused, or the emulator failed
constexpr int exitSignalBase = 128; // + N: signal N ended the program

constexpr double maxSeconds = 31'536'000;          // --seconds: a year
constexpr uint64_t maxPackets = 1'000'000'000'000; // --packets: 15 years at 2,000 packets a second

const char* const exitStatusText =
    "Exit status: the program's own; 128 + N when signal N ended the program; 127 when the program could not be "
    "started, 126 when --deny-access could not be put in place, 124 when the station ended before the program could "
    "start; 125 when proxsteer-station refused an option, the "
    "script or the packet log, a log line could not be written, or the emulated base station could not be set up.";

bool parseSeconds(const std::string& text, double& value)
{
    return station::parseDecimal(text, value) && value <= maxSeconds;
}

bool parsePackets(const std::string& text, uint64_t& value)
{
    return station::parseWhole(text, value) && value <= maxPackets;
}

using station::safeQuote;
using station::shownPath;

// The packet log cannot be opened, written, closed or put in place: its path and the reason, one line.
struct LogError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A no-op handler, so that a write past the file-size limit fails with EFBIG instead of ending us with SIGXFSZ
// (unlike SIG_IGN, a handler is reset on exec: the program keeps the default).
void ignoreFileSizeSignal(int) {}

// Writes all of `text` to `fd`, carrying on after partial writes and EINTR; errno on failure.
bool writeAll(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The packet log, one line per packet, each written whole as it comes. A regular file (or a new name) is written to
// a temporary file beside it (.LOG.XXXXXX) and renamed to LOG when the run ends; a character device or a FIFO that
// someone reads (/dev/null, a pipe) is written in place, since it cannot be replaced. Never through a symbolic link
// to a file, nor through a link another user owns in a shared folder (station::OutputFile).
struct PacketLog {
    std::string path;                        // as given
    std::vector<std::string> serials;        // several base stations: each line starts with its station's serial
    std::optional<station::OutputFile> file; // none for standard error
    std::atomic<int> writeError {0};         // errno of the first failed write; no line is written after it
    std::mutex lines;                        // packets come on the worker thread, a replug on the run's

    bool toStderr() const { return path == "-"; }

    // Opens the file the lines go to. Throws LogError.
    void open()
    {
        if (toStderr()) return;
        try {
            file.emplace(path, "the packet log " + shownPath(path), station::OutputFile::Special::WriteInPlace);
        } catch (const station::OutputError& e) {
            throw LogError(e.what());
        }
    }

    // Once per packet, on the emulator's worker thread.
    bool write(const station::Packet& p, const station::Answer& answer)
    {
        return line("%s#%llu +%.3fs %s -> %s\n", stationMark(p.station).c_str(),
                    static_cast<unsigned long long>(p.sequence), std::chrono::duration<double>(p.time).count(),
                    station::describeCommand(p.bytes.data(), p.length).c_str(),
                    station::describeAnswer(answer).c_str());
    }
    // What the device saw besides packets (a cleared halt, an unplug, a replug), in order with them; "--" tells
    // such a line from a packet's.
    bool write(const station::Event& e)
    {
        return line("%s-- +%.3fs %s\n", stationMark(e.station).c_str(), std::chrono::duration<double>(e.time).count(),
                    e.describe().c_str());
    }
    // "EMU00002 " when there are several base stations; nothing with one, whose lines stay as they always were.
    std::string stationMark(int station) const
    {
        return serials.size() > 1 ? serials[static_cast<size_t>(station)] + " " : std::string();
    }

    template <typename... Args>
    bool line(const char* format, Args... args)
    {
        std::lock_guard lock(lines);
        if (writeError) return false;
        std::string text(static_cast<size_t>(std::max(0, std::snprintf(nullptr, 0, format, args...))), '\0');
        std::snprintf(text.data(), text.size() + 1, format, args...);
        const bool written = file ? file->write(text) && file->flush() : writeAll(STDERR_FILENO, text);
        if (!written) writeError = file ? file->error() : (errno ? errno : EIO);
        return written;
    }

    // Closes the log and puts it in place. Throws LogError when any write, the close or the rename failed, after
    // removing the unfinished log.
    void finish()
    {
        if (!file) {
            if (writeError)
                throw LogError("cannot write the packet log to standard error: " +
                               std::string(std::strerror(writeError)));
            return;
        }
        try {
            file->commit();
        } catch (const station::OutputError& e) {
            throw LogError(e.what());
        }
    }

    // Removes the unfinished log: nothing half-written stays behind.
    void discard()
    {
        if (file) file->abandon();
    }
};

// The program's file as it will be started: a name without '/' is looked up in PATH.
std::string programFile(const std::string& name)
{
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t begin = 0; begin <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', begin), dirs.size());
        const std::string candidate = (end > begin ? dirs.substr(begin, end - begin) : ".") + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    return "";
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

} // namespace

int main(int argc, char** argv)
{
    CLI::App app {"Runs a program (by default the proxsteer beside this command) against an emulated radio base "
                  "station that answers each command packet from a script, and logs every packet.",
                  "proxsteer-station"};
    std::string scriptPath, stopSignal = "TERM", secondsText = "0", packetsText = "0";
    PacketLog log;
    log.path = "packets.log";
    bool absent = false, busy = false, denyAccess = false, terminal = false;
    std::vector<std::string> program;
    app.set_version_flag("--version", "proxsteer-station " PROXSTEER_VERSION, "Print the version and exit");
    CLI::Option* scriptOption =
        app.add_option("--script", scriptPath,
                       "Answers, one per command packet (see SCRIPT in man proxsteer-station; a regular file of at "
                       "most 1 MiB); without it every reply is a type 3 reply with nothing in sight");
    app.add_option("-l,--log", log.path,
                   "Where the packet log goes ('-' for standard error). It is written to a temporary file beside it, "
                   ".LOG.XXXXXX, as the run goes, one whole line per packet, and renamed to LOG when the run ends (a "
                   "device, or a pipe that is read, is written in place; a symbolic link to a file is refused)")
        ->capture_default_str();
    auto checked = [](std::function<bool(const std::string&)> good, std::string want) {
        return CLI::Validator(
            [good, want](std::string& text) { return good(text) ? std::string() : want + ", not " + safeQuote(text); },
            "");
    };
    app.add_option("-n,--packets", packetsText, "Stop the program after this many command packets (0: no limit)")
        ->check(checked(
            [](const std::string& t) {
                uint64_t v;
                return parsePackets(t, v);
            },
            "wants a whole number from 0 (no limit) to " + std::to_string(maxPackets)))
        ->capture_default_str();
    app.add_option("-t,--seconds", secondsText, "Stop the program after this many seconds (0: no limit)")
        ->check(checked(
            [](const std::string& t) {
                double v;
                return parseSeconds(t, v);
            },
            "wants a number of seconds from 0 (no limit) to 31536000 (a year)"))
        ->capture_default_str();
    app.add_option("--signal", stopSignal, "The stop signal: TERM or INT")
        ->check(checked([](const std::string& t) { return t == "TERM" || t == "INT"; }, "wants TERM or INT"))
        ->capture_default_str();
    app.add_flag("--absent", absent, "No base station on the bus");
    app.add_flag("--busy", busy, "Interface 0 is held by another program: the claim fails");
    bool noPin = false;
    app.add_flag(
        "--no-pin", noPin,
        "Let the station and the program run on any CPU (by default they share the one the station starts on)");
    std::string serial = station::defaultSerial;
    app.add_option("--serial", serial, "The base station's serial number (1 to 126 printable ASCII characters)")
        ->check([](const std::string& text) {
            const bool good = !text.empty() && text.size() <= station::maxSerialLength &&
                              std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
            return good ? std::string() : "the serial number is 1 to 126 printable ASCII characters, no spaces";
        });
    int stations = 1;
    app.add_option("--stations", stations,
                   "Emulate this many base stations (1 to 8) on the one bus, as device 2, 3 and so on, with serial "
                   "numbers EMU00001, EMU00002, ... (with --serial S: S-1, S-2, ...); each answers from the script "
                   "on its own, counting its own packets, and each log line starts with its station's serial")
        ->check(checked(
            [](const std::string& t) {
                uint64_t v;
                return station::parseWhole(t, v) && v >= 1 && v <= station::maxStations;
            },
            "wants a whole number of base stations from 1 to " + std::to_string(station::maxStations)))
        ->capture_default_str();
    app.add_flag("--deny-access", denyAccess,
                 "The program may not open the device (when this command runs as root the program stays root "
                 "without CAP_DAC_OVERRIDE)");
    app.add_flag("--terminal", terminal,
                 "The program gets this command's terminal (standard input, output and error) and is its "
                 "foreground process group for the run: Ctrl-C goes to the program alone");
    app.add_option("program", program, "The program and its arguments, after --");
    app.footer(exitStatusText);
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string refusal = station::optionLikeValue(args, {"--script"});
    if (refusal.empty()) refusal = station::optionLikeValue(args, {"-l", "--log"}, true);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e); // --help or --version, on standard output
    } catch (const CLI::ParseError& e) {
        if (refusal.empty())
            refusal = station::escaped(e.what(), station::longQuoteLength) + " (see proxsteer-station --help)";
    }
    // Checked before anything is read or written, and before the terminal is handed over.
    if (refusal.empty() && !program.empty() && program[0].empty())
        refusal = "the program name is empty (give the program after --)";
    if (refusal.empty() && terminal && !isatty(STDIN_FILENO))
        refusal = "--terminal: standard input is not a terminal, so there is none to hand to the program (run it "
                  "from a terminal, or leave --terminal out)";
    if (!refusal.empty()) {
        std::cerr << "proxsteer-station: " << refusal << "\n";
        return exitRefused;
    }
    std::vector<std::string> serials = {serial};
    if (stations > 1) {
        const bool given = app.count("--serial") > 0;
        serials.clear();
        for (int k = 1; k <= stations; ++k) {
            char number[16];
            std::snprintf(number, sizeof number, "EMU%05d", k);
            serials.push_back(given ? serial + "-" + std::to_string(k) : std::string(number));
        }
        if (given && serials.back().size() > station::maxSerialLength) {
            std::cerr << "proxsteer-station: --serial with --stations " << stations << ": the serial number is at most "
                      << station::maxSerialLength - 2 << " characters, so that its suffix fits\n";
            return exitRefused;
        }
        log.serials = serials;
    }
    double seconds = 0;
    uint64_t packets = 0;
    parseSeconds(secondsText, seconds); // both checked by their validators
    parsePackets(packetsText, packets);

    station::Script script;
    if (program.empty()) program.push_back(station::programBeside("proxsteer"));
    try {
        if (scriptOption->count() > 0) { // --script "" too is a file that cannot be opened
            std::string text;
            station::readScriptFile(scriptPath, text);
            station::parseScript(text, script);
        }
        // The log never replaces what the run reads; checked, like TMPDIR, before the log is opened, so that a
        // refused run leaves every file as it was.
        std::vector<station::RunFile> files = {
            {"the program", programFile(program.front()), false},
            {"proxsteer-station itself", station::programBeside("proxsteer-station"), false}};
        if (scriptOption->count() > 0) files.push_back({"--script", scriptPath, false});
        station::addProgramArguments(files, program);
        if (!log.toStderr()) files.push_back({"--log", log.path, true});
        station::refuseSharedFiles(files);
        station::checkTemporaryFolder();
        log.open(); // after the script: a refused script makes no log file
    } catch (const station::ScriptError& e) {
        std::cerr << "proxsteer-station: " << shownPath(scriptPath) << ": " << e.what() << "\n";
        return exitRefused;
    } catch (const LogError& e) {
        std::cerr << "proxsteer-station: " << e.what() << "\n";
        return exitRefused;
    } catch (const station::OutputError& e) {
        std::cerr << "proxsteer-station: " << e.what() << "\n";
        return exitRefused;
    } catch (const station::Error& e) {
        std::cerr << "proxsteer-station: " << e.what() << "\n";
        return exitRefused;
    }
    std::signal(SIGXFSZ, ignoreFileSizeSignal);

    try {
        station::Station device({.present = !absent,
                                 .claimBusy = busy,
                                 .denyAccess = denyAccess,
                                 .serial = serials.front(),
                                 .stations = stations,
                                 .serials = serials,
                                 .pinToOneCpu = !noPin});
        station::RunOptions options;
        options.argv = program;
        options.stopSignal = stopSignal == "INT" ? SIGINT : SIGTERM;
        options.stopAfterPackets = packets;
        // No limit: far beyond any run, and far from overflowing the clock's nanoseconds.
        options.timeLimit = seconds > 0 ? std::chrono::milliseconds(std::max(1LL, std::llround(seconds * 1000)))
                                        : std::chrono::milliseconds(std::numeric_limits<int64_t>::max() / 2'000'000);
        options.recordPackets = false;
        options.echoOutput = true;
        options.onEvent = [&](const station::Event& e) {
            if (!log.write(e)) device.requestStop();
        };
        options.passTerminal = terminal;
        station::RunResult result = device.run(options, [&](const station::Packet& p) {
            const station::Answer answer = script.at(p.sequence);
            if (!log.write(p, answer)) device.requestStop(); // a run without its log is of no use
            return answer;
        });
        std::string logFault; // reported after the summary line
        const std::string why = startFailure(result);
        if (!why.empty())
            log.discard(); // a run that never started leaves the log it would replace as it was
        else
            try {
                log.finish();
            } catch (const LogError& e) {
                logFault = e.what();
            }
        const bool logged = logFault.empty() && (why.empty() || log.toStderr());
        // The program's output was passed on as it came; the child's own line was not.
        if (!why.empty()) std::cerr << "proxsteer-station: " << why;
        std::fprintf(stderr, "proxsteer-station: %llu command packets (log: %s); %s\n",
                     static_cast<unsigned long long>(result.packetCount),
                     logged ? shownPath(log.path).c_str() : "not written", describeEnd(result).c_str());
        if (!logFault.empty()) {
            std::cerr << "proxsteer-station: " << logFault << (log.writeError ? "; the program was stopped" : "")
                      << "\n";
            return exitRefused;
        }
        return result.exited ? result.status : exitSignalBase + result.signal;
    } catch (const std::exception& e) {
        log.discard();
        std::cerr << "proxsteer-station: " << e.what() << "\n";
        return exitRefused;
    }
}
