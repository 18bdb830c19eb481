// SPDX-License-Identifier: MIT
#include "station_cli.h"

#include <algorithm>
#include <functional>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "command_line.h"
#include "input.h"

namespace station::cli {
namespace {

constexpr char toolName[] = "proxsteer-station";

std::string exitStatusText()
{
    return "Exit status:\n" +
           tool::table({
               {"N", "the program's own"},
               {"128 + N", "signal N ended the program"},
               {"127", "the program could not be started"},
               {"126", "--deny-access could not be put in place"},
               {"125", "proxsteer-station refused an option, the script or the packet log, a log line could not be "
                       "written, or the emulated base station could not be set up"},
               {"124", "the station ended before the program could start"},
           });
}

bool parseSeconds(const std::string& text, double& value)
{
    // The limit is compared only once parsing has succeeded, so a caller may pass a variable it
    // has not initialised.
    return parseDecimal(text, value) && value <= maxSeconds;
}

bool parsePackets(const std::string& text, uint64_t& value)
{
    return parseWhole(text, value) && value <= maxPackets;
}

bool goodSerial(const std::string& text)
{
    // Byte by byte: a space (0x20) and DEL (0x7f) both fail. Bytes from 0x80 up fail whether char
    // is signed (negative) or unsigned (too large).
    return !text.empty() && text.size() <= maxSerialLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// A check that refuses with "WANT, not 'VALUE'".
CLI::Validator checked(std::function<bool(const std::string&)> good, std::string want)
{
    // CLI11 takes an empty string as acceptance and any other text as the error. The lambda holds
    // copies because the validator outlives this call.
    return CLI::Validator(
        [good, want](std::string& text) { return good(text) ? std::string() : want + ", not " + safeQuote(text); }, "");
}

// The options as given, before they are read into Settings.
struct Given {
    Settings settings;
    // CLI11 writes through references to these fields, so the object must stay in place until
    // parsing is done. The initial values are also the defaults shown in the help.
    std::string script, stopSignal = "TERM", seconds = "0", packets = "0";
    int stations = 1;
    bool absent = false, busy = false, denyAccess = false, noPin = false;
    // Owned by the CLI::App and usable only while it lives. Their counts tell an option that was
    // given from one left at its default.
    CLI::Option *scriptOption = nullptr, *serialOption = nullptr;
};

void addFileOptions(CLI::App& app, Given& g)
{
    g.scriptOption =
        app.add_option("--script", g.script,
                       "Answers, one per command packet (see SCRIPT in man proxsteer-station; a regular file of at "
                       "most 1 MiB); without it every reply is a type 3 reply with nothing in sight")
            ->type_name("FILE");
    app.add_option("-l,--log", g.settings.log,
                   "Where the packet log goes ('-' for standard error). It is written to a temporary file beside it, "
                   ".LOG.XXXXXX, as the run goes, one whole line per packet, and renamed to LOG when the run ends (a "
                   "device, or a pipe that is read, is written in place; a symbolic link to a file is refused)")
        ->type_name("LOG")
        ->capture_default_str();
}

void addStopOptions(CLI::App& app, Given& g)
{
    app.add_option("-n,--packets", g.packets,
                   "Stop the program after this many command packets (0: no limit, the "
                   "default)")
        ->type_name("N")
        ->check(checked(
            [](const std::string& t) {
                uint64_t v;
                return parsePackets(t, v);
            },
            "wants a whole number from 0 (no limit) to " + std::to_string(maxPackets)));
    app.add_option("-t,--seconds", g.seconds, "Stop the program after this many seconds (0: no limit, the default)")
        ->type_name("SECONDS")
        ->check(checked(
            [](const std::string& t) {
                double v;
                return parseSeconds(t, v);
            },
            "wants a number of seconds from 0 (no limit) to 31536000 (a year)"));
    app.add_option("--signal", g.stopSignal, "The stop signal: TERM or INT")
        ->type_name("NAME")
        ->check(checked([](const std::string& t) { return t == "TERM" || t == "INT"; }, "wants TERM or INT"))
        ->capture_default_str();
}

void addDeviceOptions(CLI::App& app, Given& g)
{
    app.add_flag("--absent", g.absent, "No base station on the bus");
    app.add_flag("--busy", g.busy,
                 "Interface 0 is held by another program: the program's claim fails, and so does each of its "
                 "transfers");
    app.add_flag(
        "--no-pin", g.noPin,
        "Let the station and the program run on any CPU (by default they share the one the station starts on)");
    g.serialOption = app.add_option("--serial", g.settings.device.serial,
                                    "The base station's serial number (1 to 126 printable ASCII characters)")
                         ->type_name("TEXT")
                         ->check([](const std::string& text) {
                             return goodSerial(text)
                                        ? std::string()
                                        : "the serial number is 1 to 126 printable ASCII characters, no spaces";
                         });
    app.add_option("--stations", g.stations,
                   "Emulate this many base stations (1 to 8) on the one bus, as device 2, 3 and so on, with serial "
                   "numbers EMU00001, EMU00002, ... (with --serial S: S-1, S-2, ...); each answers from the script "
                   "on its own, counting its own packets, and each log line starts with its station's serial")
        ->type_name("N")
        ->transform(tool::wholeNumber(1, maxStations,
                                      [](const std::string& text) {
                                          return "wants a whole number of base stations from 1 to " +
                                                 std::to_string(maxStations) + ", not " + safeQuote(text);
                                      }))
        ->capture_default_str();
    app.add_flag("--deny-access", g.denyAccess,
                 "The program may not open the device (when this command runs as root the program stays root "
                 "without CAP_DAC_OVERRIDE)");
}

void addRunOptions(CLI::App& app, Given& g)
{
    app.add_flag("--terminal", g.settings.terminal,
                 "The program gets this command's terminal (standard input, output and error) and is its "
                 "foreground process group for the run: Ctrl-C goes to the program alone");
    app.add_option("program", g.settings.program,
                   "The program and its arguments (default: the proxsteer beside "
                   "this command)")
        ->type_name("PROGRAM [ARGUMENT]...");
}

// The refusal of a parsed command line that CLI11's own checks let through; "" when there is none.
std::string refusalAfterParse(const Given& g)
{
    const std::vector<std::string>& program = g.settings.program;
    // An empty list is fine, since settingsOf fills in the default program; only a first word that
    // is present but empty is refused.
    if (!program.empty() && program[0].empty()) return "the program name is empty (give the program after --)";
    if (g.settings.terminal && !isatty(STDIN_FILENO))
        return "--terminal: standard input is not a terminal, so there is none to hand to the program (run it "
               "from a terminal, or leave --terminal out)";
    return "";
}

// Serial numbers EMU00001, EMU00002, ... for several base stations, or S-1, S-2, ... with --serial S.
std::vector<std::string> stationSerials(const Given& g)
{
    const std::string& serial = g.settings.device.serial;
    if (g.stations <= 1) return {serial};
    const bool given = g.serialOption->count() > 0;
    std::vector<std::string> serials;
    for (int k = 1; k <= g.stations; ++k)
        serials.push_back(given ? serial + "-" + std::to_string(k) : station::numberedSerial(k - 1));
    if (given && serials.back().size() > maxSerialLength)
        throw tool::usageError(toolName, "--serial with --stations " + std::to_string(g.stations) +
                                             ": the serial number is at most " + std::to_string(maxSerialLength - 2) +
                                             " characters, so that its suffix fits");
    return serials;
}

// The settings from what was given, every value checked already.
Settings settingsOf(Given& g)
{
    // Empties g.settings, so whatever reads it, stationSerials included, has to run before this.
    Settings s = std::move(g.settings);
    if (g.scriptOption->count() > 0) s.script = g.script;
    parseSeconds(g.seconds, s.seconds); // both checked by their validators
    parsePackets(g.packets, s.packets);
    s.stopSignal = g.stopSignal == "INT" ? SIGINT : SIGTERM;
    s.device.present = !g.absent;
    s.device.claimBusy = g.busy;
    s.device.denyAccess = g.denyAccess;
    s.device.stations = g.stations;
    s.device.pinToOneCpu = !g.noPin;
    // Without a program on the command line, the default one runs with no arguments.
    if (s.program.empty()) s.program.push_back(programBeside("proxsteer"));
    return s;
}

} // namespace

std::optional<Settings> parse(int argc, char** argv)
{
    CLI::App app {"Runs a program (by default the proxsteer beside this command) against an emulated radio base "
                  "station that answers each command packet from a script, and logs every packet.",
                  toolName};
    app.formatter(std::make_shared<tool::Help>("[OPTION]... [-- PROGRAM [ARGUMENT]...]"));
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("--version", "proxsteer-station " PROXSTEER_VERSION, "Print the version and exit");
    Given given;
    addFileOptions(app, given);
    addStopOptions(app, given);
    addDeviceOptions(app, given);
    addRunOptions(app, given);
    app.footer(exitStatusText());
    // A file option's value that looks like an option is refused first, whatever else is wrong.
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string refusal = optionLikeValue(args, {"--script"});
    if (refusal.empty()) refusal = optionLikeValue(args, {"-l", "--log"}, true);
    if (!refusal.empty()) throw tool::usageError(toolName, refusal);
    if (!tool::parse(app, argc, argv)) return std::nullopt;
    refusal = refusalAfterParse(given);
    if (!refusal.empty()) throw tool::usageError(toolName, refusal);
    given.settings.device.serials = stationSerials(given);
    given.settings.device.serial = given.settings.device.serials.front();
    return settingsOf(given);
}

} // namespace station::cli
