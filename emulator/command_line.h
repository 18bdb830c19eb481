// SPDX-License-Identifier: MIT
// The command line's conventions of proxsteer-station and proxsteer-sim, on top of CLI11 (proxsteer keeps the same
// ones in its own words): a refusal is one line, what was wrong and a pointer to --help, with the nearest option
// for a mistyped name; flags take no value; whole numbers are decimal; the help fits 80 columns.
//
// A tool builds its CLI::App as usual, with a type name on every option that takes a value (FILE, N, SECONDS) and
// `app.formatter(std::make_shared<tool::Help>(...))`, parses with tool::parse, and throws usageError for its own
// refusals. A new option needs nothing more: its help line, its refusals and its completion follow.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "error.h"

namespace tool {

constexpr size_t helpColumns = 79; // every line of the help ends before the 80th column

// The refusal of a command line: "REASON (see TOOL --help)", the whole line after "TOOL: ".
Error usageError(std::string_view tool, const std::string& reason);

// Parses `argv` into `app`, refusing in the tools' words: a flag given a value ("option '--busy' takes no value"),
// an unknown option ("unknown option '--seeed': did you mean --seed?"), an option without its value ("option
// '--script' needs a value"); CLI11's own message, escaped, for the rest (a check's refusal, "--jobs requires
// --seeds"). False after --help or --version, which are printed. Throws usageError.
bool parse(CLI::App& app, int argc, char** argv);

// The option of `app` nearest to a mistyped `name` ("--seeed"), "" when none is close: at most two edits, and at
// most a third of the option's letters (so "-x" is near no option).
std::string nearestOption(const CLI::App& app, std::string_view name);

// A check of a whole number from `lo` to `hi`, given in decimal digits alone (leading zeros allowed: 010 is ten):
// the text is rewritten to its plain digits, so that CLI11, which reads 010 as octal, gets 10. `refusal` words the
// refusal of a text that is not such a number. Give it with Option::transform (check() would not pass on the
// rewritten text).
CLI::Validator wholeNumber(uint64_t lo, uint64_t hi, std::function<std::string(const std::string& text)> refusal);

// `text` wrapped to helpColumns, every line indented by `indent` spaces, ending in a newline.
std::string paragraph(std::string_view text, size_t indent = 0);
// Rows "  KEY  text", the texts in one column after the widest key, each wrapped to helpColumns.
std::string table(const std::vector<std::pair<std::string, std::string>>& rows);

// The help: "Usage: NAME ARGUMENTS", the description, one row per option ("  -a, --arena NAME|FILE  What it is
// (default: pillars)"; the program after -- as a row of its own; --help and --version last; hidden ones left out),
// then the footer as it is given (made with paragraph and table). Every line fits helpColumns.
class Help : public CLI::FormatterBase {
public:
    explicit Help(std::string arguments) : arguments_(std::move(arguments)) {}
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;

private:
    std::string arguments_; // after the name on the usage line: "[OPTION]... [-- PROGRAM [ARGUMENT]...]"
};

} // namespace tool
