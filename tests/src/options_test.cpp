// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace {

// What one run of the parser gives back directly. The settings are not in here: parseOptions
// leaves them in the shared `settings`, so a test must read them before the next parse.
struct Parsed {
    int32_t result;
    std::string out, err;
};

// Runs parseOptions as main would and returns its result with what it printed. The list is taken
// by value because the program's name is put in front of it.
Parsed parse(std::vector<const char*> args)
{
    // The options start at argv[1], so even an empty list gives an argc of 1.
    args.insert(args.begin(), "proxsteer");
    std::vector<char*> argv;
    // The cast only fits the type of argv. Many of these pointers lead to string literals, so the
    // parser must not write to the characters.
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    // argv ends with a null pointer that argc does not count: for {"--each"}, args holds 2 entries
    // and argv 3. That is why the count passed below is args.size().
    argv.push_back(nullptr);
    // googletest allows one capture per stream at a time, so both are ended before the return;
    // otherwise the next parse could not start its own.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Parsed p;
    // argv dies with this function, but the characters it points to belong to the caller, so a
    // setting that points at them can still be compared after the return.
    p.result = parseOptions(static_cast<int>(args.size()), argv.data());
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// The brackets keep an empty argument visible in a failure: {""} gives " []", while an empty list
// gives nothing.
std::string argsOf(const std::vector<const char*>& args)
{
    std::string text;
    for (const char* a : args) text += std::string(" [") + a + "]";
    return text;
}

// Each row states all the settings compared below, not just those its arguments touch. A flag left
// on by the row before therefore fails too: the row with four flags is followed by one that
// expects all four off.
TEST(Options, GoodArgumentListsSetTheSettings)
{
    struct Case {
        std::vector<const char*> args;
        bool reconnect, each, unstick, watch;
        std::vector<uint16_t> addresses; // the first addressCount entries
        const char* record;              // nullptr: off
    };
    // An address may have 0x or 0X in front or neither, and digits of either case:
    // "0x0c90,1,ffff,0X0002" gives 0x0C90, 0x0001, 0xFFFF and 0x0002. A flag given twice is
    // accepted, as the last row shows, unlike an option with a value.
    const Case cases[] = {
        {{}, false, false, false, false, {0x0C80, 0x0C81, 0x0C82, 0x0C83}, nullptr},
        {{"--reconnect", "--each", "--unstick", "--watch"},
         true,
         true,
         true,
         true,
         {0x0C80, 0x0C81, 0x0C82, 0x0C83},
         nullptr},
        {{"--addresses", "0C80"}, false, false, false, false, {0x0C80}, nullptr},
        {{"--addresses=0x0c90,1,ffff,0X0002"}, false, false, false, false, {0x0C90, 0x0001, 0xFFFF, 0x0002}, nullptr},
        // Numbers are read alike everywhere: leading zeros are allowed, and the value decides.
        {{"--addresses=00000C80,0x00001"}, false, false, false, false, {0x0C80, 0x0001}, nullptr},
        // "--" ends the options; nothing comes after it.
        {{"--each", "--"}, false, true, false, false, {0x0C80, 0x0C81, 0x0C82, 0x0C83}, nullptr},
        {{"--record", "run.csv", "--each"}, false, true, false, false, {0x0C80, 0x0C81, 0x0C82, 0x0C83}, "run.csv"},
        {{"--record=-"}, false, false, false, false, {0x0C80, 0x0C81, 0x0C82, 0x0C83}, "-"},
        // A file whose name starts with '-': after '=', or as ./NAME.
        {{"--record=--each"}, false, false, false, false, {0x0C80, 0x0C81, 0x0C82, 0x0C83}, "--each"},
        {{"--record", "./-x", "--each"}, false, true, false, false, {0x0C80, 0x0C81, 0x0C82, 0x0C83}, "./-x"},
        {{"--each", "--each"}, false, true, false, false, {0x0C80, 0x0C81, 0x0C82, 0x0C83}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(argsOf(c.args));
        const Parsed p = parse(c.args);
        // After a refusal the settings would say nothing about this row, so the test stops here
        // and shows the parser's own message.
        ASSERT_EQ(p.result, optionsRun) << p.err;
        // A good list is accepted silently, on both streams.
        EXPECT_EQ(p.out + p.err, "");
        EXPECT_EQ(settings.reconnect, c.reconnect);
        EXPECT_EQ(settings.steerEach, c.each);
        EXPECT_EQ(settings.unstick, c.unstick);
        EXPECT_EQ(settings.watch, c.watch);
        // The loop below indexes the expected addresses by the parsed count, so a wrong count must
        // end the test before it reads past their end.
        ASSERT_EQ(settings.addressCount, static_cast<int32_t>(c.addresses.size()));
        for (int32_t n = 0; n < settings.addressCount; ++n)
            EXPECT_EQ(settings.robotAddress[n], c.addresses[n]) << "block " << n;
        if (c.record)
            EXPECT_STREQ(settings.recordPath, c.record);
        else
            EXPECT_EQ(settings.recordPath, nullptr);
    }
}

// The settings outlive a parse, so the first one moves three of them off their defaults and the
// second, with no arguments, has to bring them back. Without the first, the values could simply be
// those the program began with.
TEST(Options, EachParseStartsFromTheDefaults)
{
    ASSERT_EQ(parse({"--each", "--addresses", "1,2", "--record", "x.csv"}).result, optionsRun);
    ASSERT_EQ(parse({}).result, optionsRun);
    EXPECT_FALSE(settings.steerEach);
    EXPECT_EQ(settings.addressCount, robotCount);
    // The first parse put 2 in this entry. Finding 0x0C81 shows that the addresses themselves were
    // restored, not just their count.
    EXPECT_EQ(settings.robotAddress[1], 0x0C81);
    EXPECT_EQ(settings.recordPath, nullptr);
}

// A way of choosing that was not used leaves its settings at 0, 0 or null. A bus or address of 0
// is refused, so 0 cannot be mistaken for a choice.
TEST(Options, TheBaseStationIsChosenByBusAndAddressOrBySerialNumber)
{
    // The table keeps a c_str() pointer into this string, so it needs a name and a life as long as
    // the table's.
    const std::string serial126(126, 's'); // the longest a string descriptor holds
    struct Case {
        std::vector<const char*> args;
        int bus, address;
        const char* serial;
        bool list;
    };
    const Case cases[] = {
        {{}, 0, 0, nullptr, false},
        {{"--device", "001:002"}, 1, 2, nullptr, false},
        {{"--device=255:17"}, 255, 17, nullptr, false},
        {{"--device=0001:0000002"}, 1, 2, nullptr, false},
        {{"--serial", "EMU00002"}, 0, 0, "EMU00002", false},
        {{"--serial", serial126.c_str()}, 0, 0, serial126.c_str(), false},
        {{"--list"}, 0, 0, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(argsOf(c.args));
        ASSERT_EQ(parse(c.args).result, optionsRun);
        EXPECT_EQ(settings.chosenBus, c.bus);
        EXPECT_EQ(settings.chosenAddress, c.address);
        // EXPECT_STREQ accepts null pointers: two nulls are equal and a null differs from any
        // text, so the rows without a serial number need no branch.
        EXPECT_STREQ(settings.chosenSerial, c.serial);
        EXPECT_EQ(settings.listDevices, c.list);
    }
}

// Every refusal is one line: what was wrong, then where the options are told (at 80x24 it stays on the screen).
TEST(Options, BadArgumentListsAreRefusedWithOneLinePointingToTheHelp)
{
    // One character more than the longest serial number accepted.
    const std::string serial127(127, 's');
    struct Case {
        std::vector<const char*> args;
        const char* line; // all of standard error, less the pointer to --help
    };
    // Numbers are judged by value, without wrapping: 10000 hex is one above FFFF and would be 0 if
    // cut to 16 bits, and the long device address does not fit 64 bits either. Duplicates go by
    // value too, so 0C80 and 00C80 clash. The quoted text is the argument as typed, and for a list
    // it is the entry at fault, except when there are too many.
    const Case cases[] = {
        {{"--speed=99"}, "proxsteer: unknown option '--speed=99'"},
        {{"-x"}, "proxsteer: unknown option '-x'"},
        {{"run"}, "proxsteer: unexpected argument 'run'"},
        {{""}, "proxsteer: unexpected argument ''"},
        {{"--each=yes"}, "proxsteer: option '--each' takes no value"},
        {{"--help=1"}, "proxsteer: option '--help' takes no value"},
        // A name near an option's: the option, whatever the mistake (a letter left out, one too many, two swapped).
        {{"--eac"}, "proxsteer: unknown option '--eac': did you mean --each?"},
        {{"--eahc"}, "proxsteer: unknown option '--eahc': did you mean --each?"},
        {{"-each"}, "proxsteer: unknown option '-each': did you mean --each?"},
        {{"--adresses=0C80"}, "proxsteer: unknown option '--adresses=0C80': did you mean --addresses?"},
        {{"--lsit"}, "proxsteer: unknown option '--lsit': did you mean --list?"},
        {{"--recrd", "x.csv"}, "proxsteer: unknown option '--recrd': did you mean --record?"},
        {{"--versoin"}, "proxsteer: unknown option '--versoin': did you mean --version?"},
        // ... and none when no option is close.
        {{"--rulez-all"}, "proxsteer: unknown option '--rulez-all'"},
        {{"--watchers"}, "proxsteer: unknown option '--watchers'"},
        // "--" ends the options: what follows is an argument, and the program takes none.
        {{"--", "--each"}, "proxsteer: unexpected argument '--each'"},
        {{"--each", "--", "x"}, "proxsteer: unexpected argument 'x'"},
        {{"--addresses", "0C8G"}, "proxsteer: --addresses: '0C8G' is not a hex address"},
        {{"--addresses=0C80,,0C82"}, "proxsteer: --addresses: '' is not a hex address"},
        {{"--addresses=0C80,"}, "proxsteer: --addresses: '' is not a hex address"},
        {{"--addresses="}, "proxsteer: --addresses: '' is not a hex address"},
        {{"--addresses=10000"}, "proxsteer: --addresses: '10000' is not a hex address"},
        {{"--addresses=0x"}, "proxsteer: --addresses: '0x' is not a hex address"},
        {{"--addresses=-1"}, "proxsteer: --addresses: '-1' is not a hex address"},
        {{"--addresses=+C80"}, "proxsteer: --addresses: '+C80' is not a hex address"},
        {{"--addresses=0C80,0c80"}, "proxsteer: --addresses: '0c80' is given twice"},
        {{"--addresses=0C80,00C80"}, "proxsteer: --addresses: '00C80' is given twice"},
        {{"--addresses=1,2,3,4,5"}, "proxsteer: --addresses: more than 4 addresses in '1,2,3,4,5'"},
        {{"--addresses=1", "--addresses=2"}, "proxsteer: --addresses is given twice"},
        // The address of the blocks without a robot, in each of its forms.
        {{"--addresses=0000"},
         "proxsteer: --addresses: '0000' is the address of a block without a robot: a robot there would never move "
         "(give 0001 to FFFF)"},
        {{"--addresses=0C80,0x0"},
         "proxsteer: --addresses: '0x0' is the address of a block without a robot: a robot there would never move "
         "(give 0001 to FFFF)"},
        {{"--addresses=0"},
         "proxsteer: --addresses: '0' is the address of a block without a robot: a robot there would never move "
         "(give 0001 to FFFF)"},
        {{"--addresses"}, "proxsteer: option '--addresses' needs a value"},
        {{"--record"}, "proxsteer: option '--record' needs a value"},
        {{"--record="}, "proxsteer: --record: the file name is empty"},
        {{"--record=a", "--record=b"}, "proxsteer: --record is given twice"},
        {{"--rule=crossed", "--rule=eight"}, "proxsteer: --rule is given twice"},
        {{"--rule="}, "proxsteer: --rule: the rule's name is empty"},
        {{"--device", "1"}, "proxsteer: --device: '1' is not BUS:ADDR (each 1 to 255, such as 001:002)"},
        {{"--device=0:2"}, "proxsteer: --device: '0:2' is not BUS:ADDR (each 1 to 255, such as 001:002)"},
        {{"--device=000:2"}, "proxsteer: --device: '000:2' is not BUS:ADDR (each 1 to 255, such as 001:002)"},
        {{"--device=1:256"}, "proxsteer: --device: '1:256' is not BUS:ADDR (each 1 to 255, such as 001:002)"},
        {{"--device=1:00256"}, "proxsteer: --device: '1:00256' is not BUS:ADDR (each 1 to 255, such as 001:002)"},
        {{"--device=1:99999999999999999999"},
         "proxsteer: --device: '1:99999999999999999999' is not BUS:ADDR (each 1 to 255, such as 001:002)"},
        {{"--device=1:2:3"}, "proxsteer: --device: '1:2:3' is not BUS:ADDR (each 1 to 255, such as 001:002)"},
        {{"--device=:2"}, "proxsteer: --device: ':2' is not BUS:ADDR (each 1 to 255, such as 001:002)"},
        {{"--device=0x1:2"}, "proxsteer: --device: '0x1:2' is not BUS:ADDR (each 1 to 255, such as 001:002)"},
        {{"--serial="}, "proxsteer: --serial: the serial number is 1 to 126 characters"},
        {{"--serial", serial127.c_str()}, "proxsteer: --serial: the serial number is 1 to 126 characters"},
        {{"--list=1"}, "proxsteer: option '--list' takes no value"},
        // Refused however late the bad argument comes: nothing runs on a typo.
        {{"--each", "--unstick", "--reconect"}, "proxsteer: unknown option '--reconect': did you mean --reconnect?"},
        // A forgotten file name: the next option is not taken as the file.
        {{"--record", "--each"},
         "proxsteer: --record: '--each' looks like an option, not a file name (a file whose name starts with '-' is "
         "given as ./NAME, or as --record=NAME)"},
        {{"--record", "-"},
         "proxsteer: --record: '-' looks like an option, not a file name (a file whose name "
         "starts with '-' is given as ./NAME, or as --record=NAME)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(argsOf(c.args));
        const Parsed p = parse(c.args);
        // These checks do not stop the test, so one wrong message does not hide those of the rows
        // after it.
        EXPECT_EQ(p.result, optionsRefused);
        EXPECT_EQ(p.out, "");
        // The whole of standard error is compared, so a second line or a missing pointer to the
        // help fails.
        EXPECT_EQ(p.err, std::string(c.line) + " (see proxsteer --help)\n");
    }
}

// What a refusal quotes reaches a terminal: no escape sequence (a title, a cleared screen), no control byte, no
// bidirectional control, and no argument of a hundred kilobytes echoed whole.
TEST(Options, RefusalsQuoteTheArgumentEscapedAndCut)
{
    // Both strings are named because the rows hold pointers into them; huge comes first, as
    // hugeOption is built from it.
    const std::string huge(131071, 'a'), hugeOption = "--" + huge;
    const std::string hint = " looks like an option, not a file name (a file whose name starts with '-' is given as "
                             "./NAME, or as --record=NAME)";
    struct Case {
        std::vector<const char*> args;
        // A std::string, unlike in the table above, because some of the expected lines are put
        // together at run time.
        std::string line;
    };
    // Control bytes and bytes beyond ASCII appear as \xNN, and a quote or backslash gets a
    // backslash in front. The cut comes after 60 characters, dashes included: "--" and 58 letters,
    // or 60 letters. The dots stand outside the quotes, so they cannot pass for part of the
    // argument. The literal "abc..." is split before "fed" because f, e and d are hex digits and
    // would be read into the \xae escape.
    const Case cases[] = {
        {{"--\x1b]0;x\x07"}, "proxsteer: unknown option '--\\x1b]0;x\\x07'"},
        {{"\x1b[2J"}, "proxsteer: unexpected argument '\\x1b[2J'"},
        {{"abc\xe2\x80\xae"
          "fed"},
         "proxsteer: unexpected argument 'abc\\xe2\\x80\\xaefed'"},
        {{"it's\\"}, "proxsteer: unexpected argument 'it\\'s\\\\'"},
        {{hugeOption.c_str()}, "proxsteer: unknown option '--" + std::string(58, 'a') + "'..."},
        {{huge.c_str()}, "proxsteer: unexpected argument '" + std::string(60, 'a') + "'..."},
        {{"--watch\r=1"}, "proxsteer: unknown option '--watch\\x0d=1': did you mean --watch?"},
        {{"--addresses", "0C80,\x1b[31m"}, "proxsteer: --addresses: '\\x1b[31m' is not a hex address"},
        {{"--addresses", huge.c_str()},
         "proxsteer: --addresses: '" + std::string(60, 'a') + "'... is not a hex address"},
        {{"--record", "-\x1b[2J"}, "proxsteer: --record: '-\\x1b[2J'" + hint},
        {{"--rule", "./\x1b]0;x.so", "--unstick"},
         "proxsteer: --unstick applies to the rule crossed only, not to './\\x1b]0;x.so'"},
    };
    for (const Case& c : cases) {
        // The trace shows the expected line, cut, instead of the arguments: those hold raw escape
        // sequences and more than a hundred thousand letters, which a failure would print.
        SCOPED_TRACE(c.line.substr(0, 100));
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.result, optionsRefused);
        EXPECT_EQ(p.err, c.line + " (see proxsteer --help)\n");
        // This holds whether char is signed or not: a byte from 0x80 up is either negative and
        // below 0x20, or above 0x7f. The int conversion prints the byte as a number, not raw.
        for (char b : p.err) EXPECT_TRUE((b >= 0x20 && b < 0x7f) || b == '\n') << "raw byte " << int(b);
    }
    // Kept out of the table because only the start of this message is compared; the list of
    // built-in rules follows it.
    const Parsed p = parse({"--rule", "\x1b[2J"});
    EXPECT_EQ(p.result, optionsRefused);
    // rfind with position 0 can match at the start only, so a result of 0 means "begins with".
    EXPECT_EQ(p.err.rfind("proxsteer: --rule: '\\x1b[2J' is not a built-in rule (those are: ", 0), 0u) << p.err;
}

TEST(Options, HelpListsEveryOptionAndVersionPrintsTheVersion)
{
    for (const char* arg : {"--help", "-h"}) {
        SCOPED_TRACE(arg);
        const Parsed p = parse({arg});
        EXPECT_EQ(p.result, optionsDone);
        EXPECT_EQ(p.err, "");
        // One line per option, and no line that is none.
        std::vector<std::string> optionLines;
        // `at` is the newline before the line, so at + 3 skips it and the two spaces. In "\n
        // --each x\n" the next newline is at 11, and 11 - 0 - 3 = 8 characters remain: "--each x".
        // A line indented by more than two spaces is found as well and makes the count below
        // wrong.
        for (size_t at = p.out.find("\n  "); at != std::string::npos; at = p.out.find("\n  ", at + 1))
            optionLines.push_back(p.out.substr(at + 3, p.out.find('\n', at + 1) - at - 3));
        // In the order the help prints them: a new option needs its entry here at the same place.
        const std::vector<std::string> options = {
            "--each",        "--unstick", "--rule NAME|FILE.so", "--addresses A,B,C,D",
            "--record FILE", "--watch",   "--reconnect",         "--device BUS:ADDR",
            "--serial TEXT", "--list",    "-h, --help",          "--version"};
        // The last loop indexes optionLines by the position in options, so the sizes must agree
        // before it runs.
        ASSERT_EQ(optionLines.size(), options.size()) << p.out;
        // The condition sets `end` before the body uses it. The length leaves out the newline, so
        // 79 keeps the last of the 80 columns free.
        for (size_t at = 0, end; (end = p.out.find('\n', at)) != std::string::npos; at = end + 1)
            EXPECT_LE(end - at, 79u) << "fits 80 columns: " << p.out.substr(at, end - at);
        // The space added to each entry makes the match end where the option does: "--list" would
        // not pass for a longer name that begins the same way.
        for (size_t n = 0; n < options.size(); ++n)
            EXPECT_EQ(optionLines[n].rfind(options[n] + " ", 0), 0u) << optionLines[n];
    }
    const Parsed p = parse({"--version"});
    EXPECT_EQ(p.result, optionsDone);
    // The version is joined to the text at compile time, so PROXSTEER_VERSION has to be a string
    // literal.
    EXPECT_EQ(p.out, "proxsteer " PROXSTEER_VERSION "\n");
}

} // namespace
