// SPDX-License-Identifier: MIT
#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <CLI/CLI.hpp>
#include <unistd.h>

#include "batch.h"
#include "command_line.h"
#include "error.h"
#include "input.h"
#include "replay.h"
#include "summarize.h"

namespace sim {
namespace {

// Turns the command line into a Config or a refusal. parseCommandLine sets the defaults, registers
// the options in four groups bound directly to Config fields, and parses; the checks after that
// judge combinations of options, and settle derives the values that depend on more than one of
// them. Given carries the CLI11 option handles from registering to those checks, because a field's
// value alone cannot tell a typed option from its default. Refusals made here are built by usage
// and thrown, so a Config that is returned has passed the checks of its mode.
constexpr char toolName[] = "proxsteer-sim";

// The help's last part: how time runs, and the exit statuses.
std::string helpFooter()
{
    return tool::paragraph("Time is lockstep: every command packet advances the arena by 10 ms, so a run is the same "
                           "for the same seed on any machine. A Ctrl-C (or SIGTERM) stops the program, which halts "
                           "the robots, and prints the summary of the time simulated so far.") +
           "\nExit status:\n" +
           tool::table({
               {"0", "the whole time was simulated and the program exited with 0 (with --seeds: every run did)"},
               {"1", "the program exited otherwise or stopped talking (with --seeds: a run failed)"},
               {"2", "a bad option or arena, or an output that cannot be written: nothing ran"},
               {"3", "the program could not be started or ended before its first command packet"},
               {"4", "an output could not be written after the run"},
               {"125", "the simulator itself failed"},
               {"128 + N", "interrupted by signal N (130 for SIGINT), after the summary of the time simulated so far"},
           });
}

constexpr double maxSeconds = 86400;     // simulated, one run
// The smallest wait that survives settle's cast to whole milliseconds: 0.001 s becomes 1 ms, while
// 0.0005 s would become 0, which means no limit at all.
constexpr double minIdleSeconds = 0.001; // --idle-limit: the wait is counted in whole milliseconds
// Inclusive and counted over the whole list: 1-100000 is taken, 0-100000 is refused.
constexpr size_t maxSeeds = 100'000;
constexpr unsigned maxJobs = 1024;

// A refusal of the command line: one line, ending with the way to the options.
tool::Error usage(const std::string& message)
{
    // Returned, not thrown: the caller writes the throw, so the end of its path shows at the call.
    return tool::usageError(toolName, message);
}

// The built-in arenas' names for --arena's help, with a comma before each name but the first.
std::string joinNames()
{
    std::string all;
    for (const std::string& n : builtinArenaNames()) all += (all.empty() ? "" : ", ") + n;
    return all;
}

// A decimal number within [lo, hi] (CLI11's Range lets NaN through, strtod takes hex); with `least`, 0 or a number
// from `least` up.
CLI::Validator realIn(double lo, double hi, const std::string& what, double least = 0)
{
    // The lambda copies its bounds and text because CLI11 runs it during parsing, long after this
    // call has returned. The empty description at the end adds nothing to the option's help.
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double v = 0;
            // Comparisons with NaN are false, so the range tests cannot refuse it; that rests on
            // parseDecimal. The last test makes the gap above 0: with lo 0 and least 0.001, 0
            // passes, 0.0005 is refused and 0.001 passes.
            if (!station::parseDecimal(text, v) || v < lo || v > hi || (v > 0 && v < least)) {
                char range[96];
                if (least > 0)
                    std::snprintf(range, sizeof range, " (0 or from %g to %g)", least, hi);
                else
                    std::snprintf(range, sizeof range, " from %g to %g", lo, hi);
                return station::safeQuote(text) + " is not " + what + range;
            }
            // To CLI11 an empty string means the value is accepted; other text is the error it
            // reports.
            return {};
        },
        "");
}

// A whole number within [lo, hi]: decimal digits alone, so that -1 does not wrap round to 2^64 - 1 and 010 is ten.
CLI::Validator wholeIn(uint64_t lo, uint64_t hi, const std::string& what)
{
    // Used with transform below, not check: CLI11 then converts the text as the validator leaves
    // it, whereas check would drop a rewrite.
    return tool::wholeNumber(lo, hi, [=](const std::string& text) {
        return station::safeQuote(text) + " is not " + what + " from " + std::to_string(lo) + " to " +
               std::to_string(hi);
    });
}

// The options whose presence the checks after parsing read.
struct Given {
    // Null until the add functions below fill them, and owned by the CLI::App, so they must not be
    // used after it is gone. Without --robots, the number of addresses decides the number of
    // robots.
    CLI::Option* robots = nullptr;
    CLI::Option* picture = nullptr;
    // Also what --jobs needs, so it must be set before that option is registered.
    CLI::Option* seeds = nullptr;
    CLI::Option* summarize = nullptr;
    // Tracked by presence because 0 is a value the option accepts.
    CLI::Option* reachable = nullptr;
};

// The arena, its robots and the run's time and noise.
void addWorldOptions(CLI::App& app, Config& c, Given& given)
{
    // CLI11 keeps references to these fields and writes to them while parsing, so the Config must
    // stay where it is from here until the parse is done.
    SimulationOptions& options = c.sim;
    app.add_option("-a,--arena", c.arena, "A built-in arena (" + joinNames() + ") or an arena file (JSON)")
        ->type_name("NAME|FILE")
        ->capture_default_str();
    // Per base station while the options are read; settle turns it into the number in the arena.
    given.robots = app.add_option("-r,--robots", options.robots, "Robots in the arena, at addresses 0x0C80 on")
                       ->type_name("N")
                       ->transform(wholeIn(1, maxRobots, "a number of robots"))
                       ->capture_default_str();
    app.add_option("-t,--seconds", options.seconds, "Simulated time, rounded up to whole 10 ms steps")
        ->type_name("SECONDS")
        ->check(realIn(0.1, maxSeconds, "a number of seconds"))
        ->capture_default_str();
    app.add_option("-s,--seed", options.seed, "Seed of the sensor and motor noise")
        ->type_name("N")
        ->transform(wholeIn(0, UINT64_MAX, "a seed"))
        ->capture_default_str();
    app.add_option("--loss", options.lossRate, "Share of reply groups lost on the radio, from 0 to 1")
        ->type_name("SHARE")
        ->check(realIn(0.0, 1.0, "a share"))
        ->capture_default_str();
    app.add_option("--stations", options.stations,
                   "Emulated base stations, each with --robots robots and a program of its own: the program and its "
                   "arguments, then --serial EMU00001, EMU00002, ... (2 with 4 robots: a lab's eight robots)")
        ->type_name("N")
        ->transform(wholeIn(1, maxStations, "a number of base stations"))
        ->capture_default_str();
    // Kept as text here: the list can only be held against --robots once the whole line has been
    // read.
    app.add_option("--addresses", c.addresses,
                   "The robots' addresses, 1 to 4 hex numbers such as 0C80,0C81 (as proxsteer's --addresses); "
                   "robot k answers to the k-th and stands still when no block carries it; sets --robots when that "
                   "is not given")
        ->type_name("A,B,C,D");
}

// The files a run writes.
void addOutputOptions(CLI::App& app, Config& c, Given& given)
{
    given.picture = app.add_option("-o,--picture", c.picture,
                                   "Where the PNG goes (with --seeds: one per seed, NAME-seedN.png, only when given; "
                                   "\"\" for none)")
                        ->type_name("FILE")
                        ->capture_default_str();
    app.add_option("--json", c.json,
                   "Write the run's summary as JSON (with --seeds: one JSON line per run; - for "
                   "standard output)")
        ->type_name("FILE");
    app.add_option("--trace", c.trace,
                   "Write every simulated step as CSV, one row per robot (with --seeds: one file "
                   "per seed, NAME-seedN.csv)")
        ->type_name("FILE");
    app.add_option("--replay", c.replay,
                   "Write a page (HTML, self-contained) that plays the run in a browser (with --seeds: one per "
                   "seed, NAME-seedN.html)")
        ->type_name("FILE");
}

// Many seeds, each run in a process of its own.
void addBatchOptions(CLI::App& app, Config& c, Given& given)
{
    // get_option throws for a name that is not registered yet, so addWorldOptions, which adds
    // --seed, has to run first.
    given.seeds = app.add_option("--seeds", c.seeds,
                                 "Run these seeds (ranges and lists: 1-100, 1,5,9; each seed once), each in its own "
                                 "process; not with --seed")
                      ->type_name("SEEDS")
                      ->excludes(app.get_option("--seed"));
    app.add_option("-j,--jobs", c.jobs,
                   "Runs at a time with --seeds, each on a CPU of its own while there are enough (default: the CPUs "
                   "this command may use)")
        ->type_name("N")
        ->transform(wholeIn(1, maxJobs, "a number of runs at a time"))
        ->needs(given.seeds);
}

// How the program is run and watched.
void addProgramOptions(CLI::App& app, Config& c, Given& given)
{
    SimulationOptions& options = c.sim;
    app.add_option("--idle-limit", c.idleSeconds,
                   "Give up when the program sends nothing for this many seconds of wall-clock time (0: never; "
                   "else at least 0.001)")
        ->type_name("SECONDS")
        ->check(realIn(0, 3600, "a number of seconds", minIdleSeconds))
        ->capture_default_str();
    app.add_flag("--real-time", options.realTime, "Pace simulated time to the wall clock");
    app.add_flag("--terminal", options.passTerminal,
                 "The program gets this command's terminal (standard input, output and error) and is its "
                 "foreground process group for the run, as for proxsteer --watch; no progress bar; Ctrl-C goes "
                 "to the program alone");
    app.add_flag("--batch-child", c.batchChild, "One run of a batch: progress and summary on stdout")
        ->group(""); // internal: how the batch talks to its runs
    // --batch-child must be registered above this, since it is looked up by name here.
    given.reachable = app.add_option("--batch-reachable", c.reachableCells,
                                     "The arena's reachable cells, as the batch worked them out for its runs")
                          ->transform(wholeIn(0, SIZE_MAX, "a number of cells"))
                          ->needs(app.get_option("--batch-child"))
                          ->group(""); // internal, as --batch-child
    given.summarize =
        app.add_option("--summarize", c.summarize,
                       "Run nothing: merge JSON-lines files that --json wrote (batches run elsewhere) into a batch's "
                       "table; refuses runs of another arena, number of robots, seconds, radio loss or program")
            ->type_name("FILE");
    app.add_option("program", c.program,
                   "The controller to run and its arguments (default: the proxsteer beside this command)")
        ->type_name("PROGRAM [ARGUMENT]...");
}

// Parses; false after --help or --version, which were printed.
bool parse(CLI::App& app, int argc, char** argv)
{
    if (!tool::parse(app, argc, argv)) return false;
    // A file option's value that looks like an option is taken only after '='; --json - is standard output.
    std::string refusal =
        station::optionLikeValue({argv + 1, argv + argc}, {"-a", "--arena", "-o", "--picture", "--trace", "--replay"});
    // --json is looked at apart from the others because its value may be a lone dash. The first
    // refusal found is the one reported.
    if (refusal.empty()) refusal = station::optionLikeValue({argv + 1, argv + argc}, {"--json"}, true);
    if (!refusal.empty()) throw usage(refusal);
    return true;
}

// --summarize runs nothing, so no other option has a meaning.
void refuseOptionsBesideSummarize(const CLI::App& app)
{
    // count() covers only what was typed, so defaults do not trip this. The first offending option
    // in the order of registration is named, by its long name if it has one: -t 60 is reported as
    // --seconds.
    for (const CLI::Option* option : app.get_options())
        if (option->count() > 0 && option->get_name() != "--summarize") {
            const std::string name = option->get_positional() ? "the program after --" : option->get_name();
            throw usage("--summarize runs nothing and takes only files: leave out " + name);
        }
}

void checkTerminal(const Config& c, const Given& given)
{
    if (c.sim.passTerminal && c.sim.stations > 1)
        throw usage("--terminal runs one program: it cannot go with --stations");
    // Asked only with --terminal, so that other runs may have their input piped or closed.
    if (c.sim.passTerminal && !isatty(STDIN_FILENO))
        throw usage("--terminal: standard input is not a terminal, so there is none to hand to the program (run it "
                    "from a terminal, or leave --terminal out)");
    if (c.sim.passTerminal && given.seeds->count() > 0)
        throw usage("--terminal runs one program: it cannot go with --seeds");
}

// A replay page holds every step: a run longer than the page takes is refused before it starts.
void checkReplay(const Config& c)
{
    // The limit itself is allowed. With --seeds it applies to each run, as --seconds does, not to
    // their sum.
    if (!c.replay.empty() && c.sim.seconds > maxReplaySeconds)
        throw usage("--replay takes a run of at most " + std::to_string(static_cast<int>(maxReplaySeconds)) +
                    " s (a page holds every 10 ms step): give --seconds " +
                    std::to_string(static_cast<int>(maxReplaySeconds)) + " or less");
}

// --addresses, which sets --robots when that is not given.
void readAddresses(Config& c, const Given& given)
{
    SimulationOptions& options = c.sim;
    // A malformed list becomes a usage error that names the option; other exceptions pass through
    // unchanged.
    try {
        options.addresses = parseRobotAddresses(c.addresses);
    } catch (const std::invalid_argument& e) {
        throw usage(std::string("--addresses: ") + e.what());
    }
    // Must come before the comparison below: 0C80,0C81 alone gives 2 robots, while the same list
    // with --robots 4 is refused.
    if (given.robots->count() == 0) options.robots = static_cast<int>(options.addresses.size());
    if (options.addresses.size() != static_cast<size_t>(options.robots))
        throw usage("--addresses gives " + std::to_string(options.addresses.size()) + " addresses for " +
                    std::to_string(options.robots) + " robots: give one per robot");
}

// The settings that follow from the options read: the idle limit, the seeds, the addresses, the program.
void settle(Config& c, const Given& given)
{
    // The picture has a default name, so a non-empty string does not show that one was asked for;
    // a batch draws pictures only when it was.
    c.pictureGiven = given.picture->count() > 0 && !c.picture.empty(); // --picture "": none
    // The cast drops fractions of a millisecond: 0.0025 s becomes 2 ms.
    c.sim.idleLimit = std::chrono::milliseconds(static_cast<long long>(c.idleSeconds * 1000));
    // The count catches --seeds "", which parseSeeds then refuses, instead of quietly doing a
    // single run.
    if (!c.seeds.empty() || given.seeds->count() > 0) c.seedList = parseSeeds(c.seeds);
    // Must come before the multiplication at the end, as the addresses are counted against one
    // station's robots.
    if (!c.addresses.empty()) readAddresses(c, given);
    // An empty list is fine and means the default controller; testing that first also guards the
    // [0].
    if (!c.program.empty() && c.program[0].empty())
        throw usage("the program name is empty (give the program after --)");
    if (given.reachable->count() > 0) c.sim.reachableCells = c.reachableCells;
    // 4 robots with 2 stations become 8. A second call of settle on the same Config would multiply
    // again.
    c.sim.robots *= c.sim.stations; // from here on: in the arena
}

} // namespace

// Expands the list in the order typed and throws a usage error at the first thing wrong with it,
// so a list that is returned holds 1 to maxSeeds different seeds.
std::vector<uint64_t> parseSeeds(const std::string& text)
{
    std::vector<uint64_t> seeds;
    std::stringstream in(text);
    std::string item;
    // Does not return: the code after each call relies on the check having passed.
    auto refuse = [&](const std::string& why) {
        throw usage(station::escaped("--seeds: " + station::safeQuote(text) + ": " + why +
                                         " (give ranges and lists, as in 1-100 or 1,5,9-12)",
                                     station::longQuoteLength));
    };
    while (std::getline(in, item, ',')) {
        // Without a dash this is npos, and substr(0, npos) is the whole item; 9-12 splits into 9
        // and 12.
        const size_t dash = item.find('-');
        uint64_t first = 0, last = 0;
        if (!station::parseWhole(item.substr(0, dash), first) ||
            (dash != std::string::npos && !station::parseWhole(item.substr(dash + 1), last)))
            refuse(station::safeQuote(item) + " is not a seed or a range of seeds");
        if (dash == std::string::npos) last = first;
        // Has to precede the subtraction below, which would wrap round for a backward range.
        if (last < first) refuse("the range " + item + " runs backwards");
        // The first test keeps the + 1 of the second from overflowing: 0-18446744073709551615 has
        // a difference of 2^64 - 1, and one more wraps to 0 and would pass. The second counts
        // earlier items too: 1-60000,70000-120000 makes 110001 seeds and is refused.
        if (last - first >= maxSeeds || seeds.size() + (last - first + 1) > maxSeeds)
            refuse("more than " + std::to_string(maxSeeds) + " seeds");
        // Stops short of last, which is added after the loop: with s <= last, a range ending at
        // 2^64 - 1 would loop for ever.
        for (uint64_t s = first; s != last; ++s) seeds.push_back(s);
        seeds.push_back(last);
    }
    // getline yields no item after a final comma, so 1,2, would otherwise pass as 1,2. Empty text
    // gives no seeds, and testing that first keeps back() off an empty string.
    if (seeds.empty() || text.back() == ',') refuse("no seed");
    // A seed run twice would count twice in the mean and write its files twice.
    std::vector<uint64_t> sorted = seeds;
    // A copy is sorted, so the caller keeps the typed order. Equal seeds end up side by side:
    // 1-5,3 sorts to 1 2 3 3 4 5 and seed 3 is reported.
    std::sort(sorted.begin(), sorted.end());
    if (const auto twice = std::adjacent_find(sorted.begin(), sorted.end()); twice != sorted.end())
        refuse("seed " + std::to_string(*twice) + " is given twice");
    return seeds;
}

// Returns nullopt when --help or --version has been answered and there is nothing to run; a
// refused command line leaves by exception.
std::optional<Config> parseCommandLine(int argc, char** argv)
{
    CLI::App app {"Runs proxsteer (the one built beside this command, or the program given after --) with simulated "
                  "robots in a simulated arena, prints a summary per robot and draws the run as a PNG.",
                  toolName};
    app.formatter(std::make_shared<tool::Help>("[OPTION]... [-- PROGRAM [ARGUMENT]...]"));
    Config c;
    // The defaults must be in place before the options are added, since capture_default_str copies
    // the field's value into the help at that moment.
    c.arena = builtinArenaNames().front();
    c.picture = "proxsteer-sim.png";
    c.jobs = allowedCpus();
    Given given;
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("--version", "proxsteer-sim " PROXSTEER_VERSION, "Print the version and exit");
    addWorldOptions(app, c, given);
    addOutputOptions(app, c, given);
    addBatchOptions(app, c, given);
    addProgramOptions(app, c, given);
    app.footer(helpFooter());
    if (!parse(app, argc, argv)) return std::nullopt;
    c.summarizing = given.summarize->count() > 0;
    // Returns before settle, so with --summarize the derived fields, such as seedList and
    // pictureGiven, are not worked out.
    if (c.summarizing) {
        refuseOptionsBesideSummarize(app);
        return c;
    }
    checkTerminal(c, given);
    checkReplay(c);
    settle(c, given);
    return c;
}

} // namespace sim
