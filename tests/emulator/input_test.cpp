// SPDX-License-Identifier: MIT
// The tools' reading of numbers and quoting of input: one form for each, in the station and the simulator alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input.h"

namespace station {
namespace {

// Checks the parsers by what they accept and refuse, and the quoting functions by their exact
// output. The parsers return whether the whole text was a number and store it through their second
// argument. The quoting functions return text fit to print, and optionLikeValue returns a
// complaint, or an empty string when there is none.
TEST(Input, DecimalNumbersAreDigitsAPointAndAnExponentOnly)
{
    const std::pair<const char*, double> good[] = {
        {"0", 0}, {"20", 20}, {"0.25", 0.25}, {".5", 0.5}, {"5.", 5}, {"2e3", 2000}, {"1.5E-3", 0.0015}, {"007", 7},
    };
    for (const auto& [text, want] : good) {
        SCOPED_TRACE(text);
        // Starts at a value no good case expects, so a parser that returned true without storing
        // anything would fail.
        double v = -1;
        ASSERT_TRUE(parseDecimal(text, v));
        EXPECT_DOUBLE_EQ(v, want);
    }
    // strtod would take most of these: hex, infinity, NaN, signs, spaces.
    for (const char* bad : {"", ".", "e3", "1e", "1e+", "0x0.2", "0x10", "0X1p3", "inf", "nan", "-1", "+1", " 1", "1 ",
                            "1,5", "1e400", "1.2.3", "1e3.5", "\xef\xbc\x91"}) {
        // Besides strtod's extras, the list has numbers cut short ("1e+"), one too large for a
        // double ("1e400") and a digit that is not ASCII.
        SCOPED_TRACE(bad);
        double v = 0;
        EXPECT_FALSE(parseDecimal(bad, v));
    }
}

TEST(Input, WholeNumbersAreDigitsAlone)
{
    // The largest 64-bit value must pass, and the same number plus one, in the list below, must be
    // refused rather than wrap to 0.
    uint64_t v = 0;
    ASSERT_TRUE(parseWhole("18446744073709551615", v));
    EXPECT_EQ(v, UINT64_MAX);
    ASSERT_TRUE(parseWhole("0042", v));
    EXPECT_EQ(v, 42u);
    for (const char* bad : {"", "-1", "+1", "0x10", "1.0", "1e3", " 1", "18446744073709551616"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseWhole(bad, v));
    }
}

TEST(Input, QuotedInputShowsNoByteATerminalWouldActOn)
{
    // Direction controls are ordinary UTF-8 but can make a terminal show text in another order, so
    // each of their bytes is escaped.
    const std::string rightToLeft = "\xe2\x80\xae", isolate = "\xe2\x81\xa6"; // U+202E, U+2066
    const std::pair<std::string, std::string> quoted[] = {
        {"--\x1b]0;x\x07", "'--\\x1b]0;x\\x07'"},
        {"abc" + rightToLeft + "fed", "'abc\\xe2\\x80\\xaefed'"},
        {isolate, "'\\xe2\\x81\\xa6'"},
        {std::string(131072, 'a'), "'" + std::string(quoteLength, 'a') + "'..."},
    };
    for (const auto& [text, want] : quoted) {
        // Keeps the trace short for the case whose result is very long.
        SCOPED_TRACE(want.substr(0, 80));
        EXPECT_EQ(safeQuote(text), want);
    }
    // escaped adds no quotes; its second argument is the length at which text is cut and "..."
    // added.
    EXPECT_EQ(escaped("a\x1b[2J", 60), "a\\x1b[2J");
    EXPECT_EQ(escaped("abcdef", 3), "abc...");
    // A printable file name is shown as it is; any other quoted, escaped, and cut at longQuoteLength.
    EXPECT_EQ(shownPath("runs/it's.json"), "runs/it's.json");
    EXPECT_EQ(shownPath("out\x1b[2J.png"), "'out\\x1b[2J.png'");
    EXPECT_EQ(shownPath(""), "''");
    EXPECT_EQ(shownPath(std::string(300, 'p')), "'" + std::string(longQuoteLength, 'p') + "'...");
}

TEST(Input, AFileOptionsValueThatLooksLikeAnOptionIsTakenOnlyAfterAnEqualsSign)
{
    using Args = std::vector<std::string>;
    // The complaint is the option, the value in quotes, then this ending.
    const std::string hint = " looks like an option, not a file name (a file whose name starts with '-' is given as "
                             "./NAME, or as --json=NAME)";
    EXPECT_EQ(optionLikeValue(Args {"--json", "--trace", "x"}, {"--json"}), "--json: '--trace'" + hint);
    EXPECT_EQ(optionLikeValue(Args {"--json", "-"}, {"--json"}), "--json: '-'" + hint);
    EXPECT_EQ(optionLikeValue(Args {"--json=", "--trace"}, {"--json"}), "--json: '--trace'" + hint)
        << "CLI11 takes the next argument after a bare '='";
    // With the third argument true, a lone '-' is accepted as a value.
    EXPECT_EQ(optionLikeValue(Args {"--log", "-"}, {"--log"}, true), "") << "standard error";
    // These pass: a value joined by '=', a name not starting with '-', anything after "--", and an
    // option with no value following it.
    for (const Args& fine : {Args {"--json=--trace"}, Args {"--json", "./-x"}, Args {"--json", "run.json"},
                             Args {"--", "--json", "-x"}, Args {"--json"}}) {
        SCOPED_TRACE(fine.front());
        EXPECT_EQ(optionLikeValue(fine, {"--json"}), "");
    }
}

} // namespace
} // namespace station
