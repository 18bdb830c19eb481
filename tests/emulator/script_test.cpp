// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "script.h"
#include "test_support.h"

namespace station {
namespace {

// The message of the ScriptError that `read` throws, after checking its kind; "" and a failure when it throws none.
std::string refusal(const std::function<void()>& read, ScriptError::Kind kind)
{
    // Only a ScriptError is caught here; another exception type leaves the function and fails the
    // test by itself. The kind is checked with EXPECT rather than ASSERT, so a wrong kind is
    // recorded and the message still goes back to the caller for comparison. It is copied into a
    // std::string on return, before the exception object is gone.
    try {
        read();
    } catch (const ScriptError& e) {
        EXPECT_TRUE(e.kind() == kind) << "a fault of the other kind: " << e.what();
        return e.what();
    }
    // ADD_FAILURE records the failure and goes on, which a function that returns a value needs:
    // FAIL and the ASSERT macros return void and would not compile here.
    ADD_FAILURE() << "accepted";
    return "";
}

// Reads one script with every line form in it, then checks the answers by index. An index counts
// answers, not lines: the comment line, the blank line and the default line take none.
TEST(Script, EachLineIsOneAnswer)
{
    Script script;
    ASSERT_NO_THROW(parseScript("# a comment\n"
                                "reply 03 2c01   # 300 straight ahead\n"
                                "\n"
                                "short 03 ff\n"
                                "timeout\n"
                                "stall\n"
                                "stall-out reply 00\n"
                                "repeat 2 unplug\n"
                                "default short 05\n",
                                script));
    // Five single answers and the two from "repeat 2 unplug" make 7, at indexes 0 to 6. Index 7
    // below is therefore the first one past the end.
    ASSERT_EQ(script.size(), 7u);
    EXPECT_EQ(describeAnswer(script.at(0)), "reply 03 2c 01");
    // The description of this reply names only the three bytes written, while 64 are stored, so
    // the padding has to be checked on the bytes themselves. A short answer keeps its written
    // length, two bytes for "03 ff".
    EXPECT_EQ(script.at(0).reply.size(), 64u) << "a reply is padded with zeros to a full packet";
    EXPECT_EQ(describeAnswer(script.at(1)), "short 03 ff");
    EXPECT_EQ(script.at(1).reply.size(), 2u);
    EXPECT_EQ(describeAnswer(script.at(2)), "timeout");
    EXPECT_EQ(describeAnswer(script.at(3)), "stall");
    EXPECT_EQ(script.at(4).command, Answer::Command::Stalled);
    EXPECT_EQ(describeAnswer(script.at(4)), "stall-out reply 00");
    EXPECT_EQ(describeAnswer(script.at(5)), "unplug");
    EXPECT_EQ(describeAnswer(script.at(6)), "unplug");
    EXPECT_EQ(describeAnswer(script.at(7)), "short 05") << "the default once the script has run out";
    // at() needs no entries: a Script that was never parsed into answers every index with its
    // built-in default.
    EXPECT_EQ(describeAnswer(Script().at(0)), "reply 03") << "the default of an empty script";
}

TEST(Script, FaultsNameTheirLine)
{
    // Each pair is a script and the start of the message it must give; several expectations stop
    // early and leave the rest of the message open. Limits are tried one step outside: 130 hex
    // digits are 65 bytes against 64, and 1000000000001 is one over the largest count. The
    // 23-digit count does not fit in 64 bits, so it must be refused rather than wrap round to a
    // small number. The text with a NUL is built with an explicit length, because a plain literal
    // would end at that byte.
    const std::pair<std::string, std::string> cases[] = {
        {"reply\n", "line 1: 'reply' wants bytes in hex"},
        {"\nreply 0g\n", "line 2: 'reply' wants bytes in hex, for instance: reply 03 2c 01 (not '0g')"},
        {"reply 123\n", "line 1: 'reply' wants bytes in hex"},
        {"timeout now\n", "line 1: 'timeout' takes nothing after it, not 'now'"},
        {"repeat 0 stall\n", "line 1: 'repeat' wants a count"},
        {"repeat 2\n", "line 1: an answer is missing"},
        {"wait 5\n", "line 1: unknown answer 'wait'"},
        {"short " + std::string(130, 'a') + "\n", "line 1: a reply holds at most 64 bytes, not 65"},
        // Counts: digits only, from 1 to a trillion.
        {"repeat -1 stall\n", "line 1: 'repeat' wants a count from 1 to 1000000000000, not '-1'"},
        {"repeat 1e3 stall\n", "line 1: 'repeat' wants a count from 1 to 1000000000000, not '1e3'"},
        {"repeat 1000000000001 stall\n", "line 1: 'repeat' wants a count from 1 to 1000000000000, not"},
        {"repeat 99999999999999999999999 stall\n", "line 1: 'repeat' wants a count from 1 to"},
        {"repeat\n", "line 1: 'repeat' wants a count from 1 to 1000000000000"},
        // stall-out takes one plain answer; repeat and default only start a line.
        {"stall-out stall-out reply 00\n", "line 1: 'stall-out' takes a plain answer"},
        {"repeat 3 stall-out stall-out stall\n", "line 1: 'stall-out' takes a plain answer"},
        {"stall-out\n", "line 1: 'stall-out' wants the answer of the reply transfer after it"},
        {"repeat 2 repeat 3 stall\n", "line 1: 'repeat' starts a line; it is not an answer"},
        {"default default stall\n", "line 1: 'default' starts a line; it is not an answer"},
        {"stall-out repeat 2 stall\n", "line 1: 'repeat' starts a line; it is not an answer"},
        {"default\n", "line 1: an answer is missing"},
        // replug takes its delay in milliseconds, up to an hour.
        {"replug\n", "line 1: 'replug' wants the milliseconds until the base station comes back, from 0 to 3600000"},
        {"replug -5\n", "line 1: 'replug' wants the milliseconds until the base station comes back, from 0 to "
                        "3600000, not '-5'"},
        {"replug 3600001\n", "line 1: 'replug' wants the milliseconds"},
        {"replug 0.5\n", "line 1: 'replug' wants the milliseconds"},
        {"replug 5 6\n", "line 1: 'replug' takes one number, not '6' after it"},
        // Offending text is escaped and cut: the message stays one printable line.
        {"stall\nre\x01ply\x1b[2J 03\n", "line 2: unknown answer 're\\x01ply\\x1b[2J'"},
        {std::string("wa\0it\n", 6), "line 1: unknown answer 'wa\\x00it'"},
        {"stall \r \n", "line 1: 'stall' takes nothing after it, not '\\x0d'"},
        {"reply 03\n\xEF\xBB\xBFstall\n", "line 2: unknown answer '\\xef\\xbb\\xbfstall'"}, // a mark only opens a file
        {"don't\n", "line 1: unknown answer 'don\\'t'"},
        {"delay reply 03\n",
         "line 1: 'delay' wants the milliseconds the reply is late, from 1 to 3600000, not 'reply'"},
        {"delay 0 reply 03\n", "line 1: 'delay' wants the milliseconds the reply is late, from 1 to 3600000, not '0'"},
        {"delay 3600001 stall\n", "line 1: 'delay' wants the milliseconds"},
        {"delay 20\n", "line 1: 'delay' wants the answer that comes late, for instance: delay 20 reply 03"},
        {"delay 20 unplug\n", "line 1: 'delay' takes reply, short or stall, not 'unplug'"},
        {"late timeout\n", "line 1: 'late' takes reply, short or stall, not 'timeout'"},
        {"late\n", "line 1: 'late' wants the answer that comes late, for instance: late reply 03"},
        {"timeout-out reply 03\n", "line 1: 'timeout-out' takes nothing after it, not 'reply'"},
        {"stall-out timeout-out\n", "line 1: 'timeout-out' is an answer of its own"},
        {std::string(100, 'x') + "\n", "line 1: unknown answer '" + std::string(60, 'x') + "'... (reply,"},
    };
    for (const auto& [text, want] : cases) {
        // The script is quoted for the trace because some cases hold escape codes and NUL bytes,
        // which would otherwise go raw into the test's output.
        SCOPED_TRACE(safeQuote(text, 200));
        Script script;
        const std::string error = refusal([&] { parseScript(text, script); }, ScriptError::Kind::Input);
        // rfind with position 0 can match only at the very start, so this asks whether the message
        // begins with the expected text. An empty message, as when nothing was thrown, fails here
        // too.
        EXPECT_EQ(error.rfind(want, 0), 0u) << "gave: " << error;
        // Line breaks lie below 0x20, so this also proves that the message is a single line. Bytes
        // from 0x80 up fail whether char is signed or not: they are negative in one case and above
        // 0x7f in the other.
        for (char c : error) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "a raw byte in: " << safeQuote(error, 500);
    }
}

// What the answer is, when it comes and what becomes of the command are separate fields, so
// "stall-out delay 7 stall" must set all three without one displacing another.
TEST(Script, LateAnswersKeepWhatComesLate)
{
    Script script;
    ASSERT_NO_THROW(parseScript("delay 20 reply 05\ndelay 3600000 short 04 01\nrepeat 2 late stall\n"
                                "stall-out delay 7 stall\ntimeout-out\n",
                                script));
    using Kind = Answer::Kind;
    using Timing = Answer::Timing;
    using Command = Answer::Command;
    struct Want {
        std::string text;
        Kind kind;
        Timing timing;
        int64_t delay;
        Command command;
    };
    // Five script lines give six answers, since "repeat 2 late stall" fills indexes 2 and 3. The
    // delay stays 0 unless the timing is Delayed; "late" carries no number of its own.
    const Want want[] = {{"delay 20 reply 05", Kind::Reply, Timing::Delayed, 20, Command::Taken},
                         {"delay 3600000 short 04 01", Kind::Reply, Timing::Delayed, 3'600'000, Command::Taken},
                         {"late stall", Kind::Stall, Timing::Late, 0, Command::Taken},
                         {"late stall", Kind::Stall, Timing::Late, 0, Command::Taken},
                         {"stall-out delay 7 stall", Kind::Stall, Timing::Delayed, 7, Command::Stalled},
                         {"timeout-out", Kind::Timeout, Timing::AtOnce, 0, Command::NeverTaken}};
    for (uint64_t n = 0; n < std::size(want); ++n) {
        SCOPED_TRACE(n);
        const Answer answer = script.at(n);
        EXPECT_EQ(describeAnswer(answer), want[n].text);
        EXPECT_EQ(answer.kind, want[n].kind);
        EXPECT_EQ(answer.timing, want[n].timing);
        EXPECT_EQ(answer.delay.count(), want[n].delay);
        EXPECT_EQ(answer.command, want[n].command);
    }
}

TEST(Script, ReplugComesBackAfterItsDelay)
{
    Script script;
    // Both ends of the range are accepted: 0, which "delay" refuses, and 3600000, a full hour. The
    // script has three answers, so index 3 in the loop below reaches the default and shows that a
    // default can carry a delay as well.
    ASSERT_NO_THROW(parseScript("replug 0\nreplug 3600000\nstall-out replug 250\ndefault replug 7\n", script));
    const std::pair<std::string, int64_t> want[] = {
        {"replug 0", 0}, {"replug 3600000", 3'600'000}, {"stall-out replug 250", 250}, {"replug 7", 7}};
    for (uint64_t n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const Answer answer = script.at(n);
        EXPECT_EQ(answer.kind, Answer::Kind::Replug);
        EXPECT_EQ(answer.replugAfter.count(), want[n].second);
        EXPECT_EQ(describeAnswer(answer), want[n].first);
    }
}

TEST(Script, CrlfAndAByteOrderMarkReadAsPlainLines)
{
    // The lines are chosen for where a carriage return could do harm: after a comment, after a
    // count's answer, and on an empty line, which becomes a lone "\r" with CRLF endings.
    const std::string lines[] = {"reply 03 2c 01 # ahead", "stall-out timeout", "repeat 3 short 04", "", "unplug",
                                 "default stall"};
    auto join = [&](const std::string& start, const std::string& end) {
        std::string text = start;
        for (const std::string& line : lines) text += line + end;
        return text;
    };
    auto describe = [](const Script& script) {
        std::string all;
        // The loop runs to size() inclusive, one index past the last answer, so the default is
        // part of the comparison. Without that step a variant that lost its last line, "default
        // stall", would still look equal.
        for (uint64_t n = 0; n <= script.size(); ++n) all += describeAnswer(script.at(n)) + "; ";
        return all;
    };
    Script plain;
    ASSERT_NO_THROW(parseScript(join("", "\n"), plain));
    // The variants are only compared with this reading, so it is checked on its own first: one
    // reply, one stall-out, three shorts and one unplug make 6.
    ASSERT_EQ(plain.size(), 6u);
    const std::pair<std::string, std::string> variants[] = {
        {"CRLF", join("", "\r\n")},
        {"byte-order mark", join("\xEF\xBB\xBF", "\n")},
        {"both", join("\xEF\xBB\xBF", "\r\n")},
        {"no newline at the end", join("", "\n").substr(0, join("", "\n").size() - 1)},
    };
    for (const auto& [name, text] : variants) {
        SCOPED_TRACE(name);
        Script script;
        ASSERT_NO_THROW(parseScript(text, script));
        EXPECT_EQ(describe(script), describe(plain));
    }
}

// Checks that a repeat is stored as a count and found by range. Storing a trillion answers one by
// one would exhaust memory long before the lookups.
TEST(Script, RepeatsCostOneEntryWhateverTheCount)
{
    Script script;
    ASSERT_NO_THROW(parseScript("reply 03 01\n"
                                "repeat 1000000000000 stall\n"
                                "timeout\n"
                                "repeat 2 short 05\n",
                                script));
    EXPECT_EQ(script.entries(), 4u) << "one entry per line, not per answer";
    EXPECT_EQ(script.size(), 1'000'000'000'004u);
    // The repeat starts at index 1, after the single reply, so its last answer is at 1000000000000
    // and the timeout follows at 1000000000001. Both sides of each border are looked up, where an
    // error of one would show. UINT64_MAX checks that the search does not overflow at the largest
    // index.
    const std::pair<uint64_t, std::string> lookups[] = {
        {0, "reply 03 01"},
        {1, "stall"},
        {500'000'000'000, "stall"},
        {1'000'000'000'000, "stall"},
        {1'000'000'000'001, "timeout"},
        {1'000'000'000'002, "short 05"},
        {1'000'000'000'003, "short 05"},
        {1'000'000'000'004, "reply 03"}, // the default from here on
        {UINT64_MAX, "reply 03"},
    };
    for (const auto& [index, want] : lookups) {
        SCOPED_TRACE(index);
        EXPECT_EQ(describeAnswer(script.at(index)), want);
    }
}

TEST(Script, ALargerTextIsRefused)
{
    // Newlines alone are a valid script with no answers, so the length is the only thing that can
    // decide between acceptance and refusal.
    std::string text(maxScriptBytes, '\n');
    Script script;
    EXPECT_NO_THROW(parseScript(text, script)) << "exactly the bound";
    text += '\n';
    EXPECT_TRUE(testsupport::throwsError<ScriptError>([&] { parseScript(text, script); }, ScriptError::Kind::Input,
                                                      "the script is larger than 1048576 bytes (1 MiB)"));
}

TEST(SafeQuote, EscapesWhatATerminalWouldActOnAndCutsLongText)
{
    // Quotes and backslashes are escaped too, so quoted text cannot be mistaken for the closing
    // quote or for an escape. Bytes above 0x7f are escaped one by one, even in valid UTF-8: the
    // two bytes of an accented letter give two escapes. Sixty characters stay whole and the
    // sixty-first is cut, with the dots outside the closing quote to show that they are not part
    // of the text.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "'plain text'"},
        {"", "''"},
        {"it's a \\", "'it\\'s a \\\\'"},
        {std::string("\0\t\r\n\x1b\x7f\x80\xff", 8), "'\\x00\\x09\\x0d\\x0a\\x1b\\x7f\\x80\\xff'"},
        {"caf\xc3\xa9", "'caf\\xc3\\xa9'"},
        {std::string(61, 'y'), "'" + std::string(60, 'y') + "'..."},
        {std::string(60, 'y'), "'" + std::string(60, 'y') + "'"},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(safeQuote(text), want);
    }
}

// A folder of scratch files, removed at the end.
class ScriptFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Stops the test if no folder could be made; with an empty name, the paths built below
        // would start at the root folder.
        ASSERT_FALSE(dir_.empty());
        chmod(dir_.c_str(), 0755); // another user must reach the files in it
    }
    // Writes a file and returns its path, also when a step failed: the failure is recorded by
    // EXPECT and the caller's own checks go on. The mode is set by chmod after the text is
    // written, so the umask cannot narrow it and a mode of 0000 does not get in the way of the
    // writing.
    std::string write(const std::string& name, const std::string& text, mode_t mode = 0644)
    {
        const std::string path = dir_ + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (!f) return path;
        EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
        EXPECT_EQ(std::fclose(f), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    // Must stay declared before dir_, which is initialised from it; members are initialised in the
    // order of their declaration.
    const testsupport::TemporaryFolder folder_ {"script_test"};
    const std::string dir_ = folder_.str();
};

TEST_F(ScriptFile, OnlyARegularFileOfBoundedSizeIsRead)
{
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::pair<std::string, std::string> refused[] = {
        {dir_ + "/none", "cannot open the script: No such file or directory"},
        {dir_, "the script is a directory"},
        {"/dev/zero", "the script is not a regular file"},
        {fifo, "the script is not a regular file"}, // and opening it does not wait for a writer
        {write("big", std::string(maxScriptBytes + 1, '#')), "the script is larger than 1048576 bytes (1 MiB)"},
    };
    for (const auto& [path, want] : refused) {
        SCOPED_TRACE(path);
        // Starts with text in it, so that the check for an empty string below proves that a
        // refused read clears its output instead of leaving it alone.
        std::string text = "left over";
        EXPECT_TRUE(
            testsupport::throwsError<ScriptError>([&] { readScriptFile(path, text); }, ScriptError::Kind::Input, want));
        EXPECT_EQ(text, "");
    }
    // The mark is 3 bytes, "reply 03" is 8 and the line ending 2, 13 together, so the filler
    // brings the file to exactly maxScriptBytes. The mark and the carriage return must come back
    // unchanged: reading a file does not interpret it, parseScript does.
    const std::string bytes = "\xEF\xBB\xBFreply 03\r\n" + std::string(maxScriptBytes - 13, '#');
    std::string text;
    EXPECT_NO_THROW(readScriptFile(write("full", bytes), text));
    EXPECT_EQ(text, bytes) << "a file of exactly 1 MiB is read whole";
}

TEST_F(ScriptFile, AnUnreadableFileIsRefusedWithTheReason)
{
    const std::string path = write("locked", "stall\n", 0000);
    // Root reads any file: the check runs as 'nobody' then, in a child.
    auto readAsNobody = [&] {
        if (geteuid() == 0 && setuid(65534) != 0) std::_Exit(3);
        std::string text;
        try {
            readScriptFile(path, text);
        } catch (const ScriptError& e) {
            // The message goes to stderr, where EXPECT_EXIT looks for it. stderr is unbuffered, so
            // the text is out before _Exit, which need not flush streams.
            std::fputs(e.what(), stderr);
            std::_Exit(0);
        }
        std::_Exit(1);
    };
    EXPECT_EXIT(readAsNobody(), ::testing::ExitedWithCode(0), "cannot open the script: Permission denied");
}

} // namespace
} // namespace station
