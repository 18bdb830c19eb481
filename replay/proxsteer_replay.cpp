// SPDX-License-Identifier: MIT
// proxsteer-replay: turns a --record file of proxsteer into a page that plays the run in a browser (the same page as
// proxsteer-sim --replay, without positions: a recording has none).
#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "command_line.h"
#include "error.h"
#include "input.h"
#include "output_file.h"
#include "recording.h"

namespace {

using Kind = tool::Error::Kind;

// The exit statuses (man/proxsteer-replay.1, EXIT STATUS).
constexpr int exitOk = 0, exitRefused = 2, exitWriteFailed = 4, exitInternal = 125;
constexpr tool::StatusTable exitFor = {{{Kind::Usage, exitRefused},
                                        {Kind::Input, exitRefused},
                                        {Kind::Output, exitRefused},
                                        {Kind::Write, exitWriteFailed},
                                        {Kind::Setup, exitInternal},
                                        {Kind::Launch, exitInternal}}};
static_assert(tool::completeTable(exitFor));

constexpr char toolName[] = "proxsteer-replay";

std::string exitStatusText()
{
    return "Exit status:\n" + tool::table({
                                  {"0", "the page was written"},
                                  {"2", "a bad option, a recording that cannot be read (its file and line say what "
                                        "is wrong) or a page that cannot be made: nothing was written"},
                                  {"4", "the page could not be written"},
                                  {"125", "the tool itself failed"},
                              });
}

struct Config {
    std::string recording, page;
};

// "run.csv" gives "run.html", beside it; a name without ".csv" gets ".html" added.
std::string pageFor(const std::string& recording)
{
    const size_t slash = recording.rfind('/');
    const std::string name = slash == std::string::npos ? recording : recording.substr(slash + 1);
    const bool csv = name.size() > 4 && name.compare(name.size() - 4, 4, ".csv") == 0;
    return (csv ? recording.substr(0, recording.size() - 4) : recording) + ".html";
}

std::optional<Config> parseCommandLine(int argc, char** argv)
{
    CLI::App app {"Turns RECORDING, the CSV file that proxsteer --record wrote, into one self-contained HTML page that "
                  "plays the run in a browser: each robot's proximity readings as a ring of bars, its wheel speeds "
                  "over time.",
                  toolName};
    app.formatter(std::make_shared<tool::Help>("[OPTION]... RECORDING"));
    Config c;
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("--version", "proxsteer-replay " PROXSTEER_VERSION, "Print the version and exit");
    // On the usage line and in the description: the help's rows are the options.
    // Not required() for CLI11: its refusal of a missing one names no option (the row is hidden), so it is ours.
    const CLI::Option* recording =
        app.add_option("recording", c.recording, "The recording (CSV)")->type_name("RECORDING")->group("");
    app.add_option("-o,--output", c.page, "Where the page goes (default: the recording's name with .html)")
        ->type_name("FILE");
    app.footer(exitStatusText());
    // A file option's value that looks like an option is refused first, whatever else is wrong.
    const std::string refusal = station::optionLikeValue({argv + 1, argv + argc}, {"-o", "--output"});
    if (!refusal.empty()) throw tool::usageError(toolName, refusal);
    if (!tool::parse(app, argc, argv)) return std::nullopt;
    if (recording->count() == 0)
        throw tool::usageError(toolName, "no RECORDING given: name the file of proxsteer --record");
    if (c.recording.empty()) throw tool::usageError(toolName, "the recording's name is empty");
    if (c.page.empty()) c.page = pageFor(c.recording);
    return c;
}

int run(int argc, char** argv)
{
    const std::optional<Config> c = parseCommandLine(argc, argv);
    if (!c) return exitOk;
    station::refuseSharedFiles({{"the recording", c->recording, false}, {"--output", c->page, true}});
    station::OutputFile page(c->page, "the page to " + station::safeQuote(c->page, station::longQuoteLength));
    replay::Recording recording;
    try {
        recording = replay::readRecording(c->recording);
    } catch (const replay::RecordingError& e) {
        page.abandon();
        throw tool::Error(Kind::Input, e.what());
    }
    const size_t slash = c->recording.rfind('/');
    const std::string name = slash == std::string::npos ? c->recording : c->recording.substr(slash + 1);
    replay::render(replay::recordingPage(recording, name), [&](std::string_view text) { page.write(text); });
    page.commit();
    std::printf("page: %s (%zu frames of 10 ms, %d robot%s)\n", station::shownPath(page.path()).c_str(),
                recording.frames, recording.robots, recording.robots == 1 ? "" : "s");
    return exitOk;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const tool::Error& e) {
        std::fprintf(stderr, "proxsteer-replay: %s\n", e.what());
        return tool::statusFor(exitFor, e.kind());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "proxsteer-replay: %s\n", e.what());
        return exitInternal;
    }
}
