// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <algorithm>

#include "input.h"

namespace tool {
namespace {

constexpr size_t keyIndent = 2;     // option rows start here
constexpr size_t widestKey = 22;    // a longer option's name has its text on the next line
constexpr size_t columnGap = 2;     // between an option's name and its text
constexpr size_t comparedName = 32; // a mistyped name longer than this is near no option (none is half as long)

// `text`'s words in lines of at most `width` characters (a longer word on a line of its own).
std::vector<std::string> lines(std::string_view text, size_t width)
{
    std::vector<std::string> out;
    std::string line;
    size_t at = 0;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        const std::string_view word = text.substr(at, space == std::string_view::npos ? space : space - at);
        at = space == std::string_view::npos ? text.size() : space + 1;
        if (word.empty()) continue;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + std::string(word);
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// "  KEY   text...", the text from `column` on, its further lines indented to `column`.
std::string row(const std::string& key, const std::string& text, size_t column)
{
    std::string out = std::string(keyIndent, ' ') + key;
    const std::vector<std::string> wrapped = lines(text, helpColumns - column);
    if (wrapped.empty()) return out + "\n";
    if (out.size() + columnGap > column)
        out += "\n" + std::string(column, ' ');
    else
        out += std::string(column - out.size(), ' ');
    for (size_t k = 0; k < wrapped.size(); ++k) out += (k ? std::string(column, ' ') : "") + wrapped[k] + "\n";
    return out;
}

bool isFlag(const CLI::Option& option)
{
    return !option.get_positional() && option.get_expected_max() == 0;
}

// Whether `option` is in the help (hidden ones, in the group "", are not).
bool shown(const CLI::Option& option)
{
    return !option.get_group().empty();
}

// "-a, --arena NAME|FILE": the option's names and what its value is.
std::string keyOf(const CLI::Option& option)
{
    if (option.get_positional()) return "-- " + option.get_type_name();
    std::string key;
    for (const std::string& name : option.get_snames()) key += "-" + name + ", ";
    for (const std::string& name : option.get_lnames()) key += "--" + name + ", ";
    key.resize(key.size() - 2);
    if (!isFlag(option)) {
        key += " " + option.get_type_name();
        if (option.get_expected_max() > 1) key += "...";
    }
    return key;
}

std::string textOf(const CLI::Option& option)
{
    const std::string& fallback = option.get_default_str();
    return option.get_description() + (fallback.empty() ? "" : " (default: " + fallback + ")");
}

// The option named `name` ("--seed", "-s"), not the program's positional; nullptr when there is none.
const CLI::Option* optionNamed(const CLI::App& app, const std::string& name)
{
    if (name.size() < 2 || name[0] != '-') return nullptr;
    const CLI::Option* option = app.get_option_no_throw(name);
    return option && !option->get_positional() ? option : nullptr;
}

// An argument's option name: "--seed" of "--seed=3"; the whole of anything else.
std::string nameOf(const std::string& argument)
{
    return argument.starts_with("--") ? argument.substr(0, argument.find('=')) : argument;
}

// The arguments before "--": those CLI11 reads as options.
std::vector<std::string> optionPart(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int n = 1; n < argc && std::string_view(argv[n]) != "--"; ++n) args.emplace_back(argv[n]);
    return args;
}

// "--real-time=1": CLI11 takes a flag's value as true or false; the tools, as proxsteer, take none.
std::string flagWithValue(const CLI::App& app, const std::vector<std::string>& args)
{
    for (const std::string& argument : args) {
        if (!argument.starts_with("--") || argument.find('=') == std::string::npos) continue;
        const std::string name = nameOf(argument);
        if (const CLI::Option* option = optionNamed(app, name); option && isFlag(*option))
            return "option " + station::safeQuote(name) + " takes no value";
    }
    return "";
}

// CLI11's refusal in the tools' words.
std::string refusalOf(const CLI::App& app, const CLI::ParseError& e, const std::vector<std::string>& args)
{
    if (dynamic_cast<const CLI::ExtrasError*>(&e) && !app.remaining().empty()) {
        const std::string first = app.remaining().front();
        if (first.empty() || first[0] != '-') return "unexpected argument " + station::safeQuote(first);
        const std::string nearest = nearestOption(app, nameOf(first));
        return "unknown option " + station::safeQuote(first) +
               (nearest.empty() ? "" : ": did you mean " + nearest + "?");
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
        // The option that ends the options without its value ("--script" last, or "--picture=" last).
        for (size_t n = 0; n < args.size(); ++n) {
            std::string name = args[n];
            if (name.ends_with('=')) name.pop_back();
            if (const CLI::Option* option = optionNamed(app, name); option && !isFlag(*option) && n + 1 == args.size())
                return "option " + station::safeQuote(name) + " needs a value";
        }
    }
    return station::escaped(e.what(), station::longQuoteLength);
}

} // namespace

Error usageError(std::string_view tool, const std::string& reason)
{
    return Error(Error::Kind::Usage, reason + " (see " + std::string(tool) + " --help)");
}

bool parse(CLI::App& app, int argc, char** argv)
{
    const std::vector<std::string> args = optionPart(argc, argv);
    if (const std::string refusal = flagWithValue(app, args); !refusal.empty())
        throw usageError(app.get_name(), refusal);
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) { // --help, --version
        app.exit(e);
        return false;
    } catch (const CLI::ParseError& e) {
        throw usageError(app.get_name(), refusalOf(app, e, args));
    }
    return true;
}

std::string nearestOption(const CLI::App& app, std::string_view name)
{
    constexpr size_t mostEdits = 2, lettersPerEdit = 3;
    if (name.size() > comparedName) return "";
    std::string nearest;
    size_t best = mostEdits + 1;
    const auto consider = [&](const std::string& option, size_t letters) {
        const size_t edits = station::editDistance(name, option);
        if (edits < best && edits * lettersPerEdit <= letters) best = edits, nearest = option;
    };
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_positional() || !shown(*option)) continue;
        for (const std::string& n : option->get_lnames()) consider("--" + n, n.size());
        for (const std::string& n : option->get_snames()) consider("-" + n, n.size());
    }
    return nearest;
}

CLI::Validator wholeNumber(uint64_t lo, uint64_t hi, std::function<std::string(const std::string& text)> refusal)
{
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            uint64_t value = 0;
            if (!station::parseWhole(text, value) || value < lo || value > hi) return refusal(text);
            text = std::to_string(value);
            return {};
        },
        "");
}

std::string paragraph(std::string_view text, size_t indent)
{
    std::string out;
    for (const std::string& line : lines(text, helpColumns - indent)) out += std::string(indent, ' ') + line + "\n";
    return out;
}

std::string table(const std::vector<std::pair<std::string, std::string>>& rows)
{
    size_t widest = 0;
    for (const auto& [key, text] : rows) widest = std::max(widest, key.size());
    std::string out;
    for (const auto& [key, text] : rows) out += row(key, text, keyIndent + widest + columnGap);
    return out;
}

std::string Help::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const
{
    if (name.empty()) name = app->get_name();
    std::string out = "Usage: " + name + " " + arguments_ + "\n\n" + paragraph(app->get_description()) + "\nOptions:\n";
    std::string last; // --help and --version
    std::string program;
    for (const CLI::Option* option : app->get_options()) {
        if (!shown(*option)) continue;
        const std::string line = row(keyOf(*option), textOf(*option), keyIndent + widestKey + columnGap);
        if (option->get_positional())
            program += line;
        else if (option == app->get_help_ptr() || option->check_lname("version"))
            last += line;
        else
            out += line;
    }
    out += program + last;
    if (!app->get_footer().empty()) out += "\n" + app->get_footer();
    return out;
}

} // namespace tool
