// SPDX-License-Identifier: MIT
// Text from outside in the program's messages: escaped, quoted and cut.
#include <gtest/gtest.h>

#include <string>

#include "quoted.h"

namespace {

// Checks how text and paths are made fit for messages, each case comparing one input with the
// exact characters expected. The two helpers give quoteText and showPath a stack buffer of
// shownPathSize and return the result as a string, so the result must end in a null byte.
std::string quoted(const std::string& text, size_t limit)
{
    char out[shownPathSize];
    quoteText(out, sizeof out, text.data(), text.size(), limit);
    return out;
}

std::string shown(const std::string& path)
{
    char out[shownPathSize];
    showPath(out, sizeof out, path.c_str());
    return out;
}

TEST(Quoted, EveryByteOutsidePrintableAsciiIsEscapedAndALongTextCut)
{
    struct Case {
        std::string text;
        size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"plain.so", 60, "'plain.so'"},
        {"it's\\here", 60, "'it\\'s\\\\here'"},
        {"\x1b]0;title\x07\n", 60, "'\\x1b]0;title\\x07\\x0a'"},
        {"\xe2\x80\xae"
         "evil",
         60, "'\\xe2\\x80\\xaeevil'"}, // a right-to-left override
        {"abcdef", 3, "'abc'..."},
        {"abc", 3, "'abc'"},
        {"", 60, "''"},
    };
    for (const Case& c : cases) EXPECT_EQ(quoted(c.text, c.limit), c.expected) << c.text;
    const std::string longest(quotedPathLength, '\x01');
    // One byte past the limit, to reach the longest form: each \x01 kept grows to four characters,
    // and the two quotes and the three dots of the cut add 5.
    EXPECT_EQ(quoted(longest + "x", quotedPathLength).size(), 4 * quotedPathLength + 5) << "the buffer holds it whole";
}

TEST(Quoted, APathIsShownAsItIsWhenPrintableAndShortElseQuoted)
{
    EXPECT_EQ(shown("/tmp/run.csv"), "/tmp/run.csv");
    EXPECT_EQ(shown("/tmp/a b's"), "/tmp/a b's");
    EXPECT_EQ(shown("/tmp/\nrun.csv"), "'/tmp/\\x0arun.csv'");
    // One character longer than the limit, so although printable it is quoted and loses its last
    // 'a'.
    const std::string longPath = "/" + std::string(quotedPathLength, 'a');
    EXPECT_EQ(shown(longPath), "'" + longPath.substr(0, quotedPathLength) + "'...");
    EXPECT_EQ(shown(""), "''");
}

} // namespace
