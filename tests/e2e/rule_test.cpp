// SPDX-License-Identifier: MIT
// --rule FILE.so through the real proxsteer: the loader's refusals before any device is touched, a rule's speeds
// on the wire (clamped when out of range), its hooks, and a rule that crashes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"
#include "test_support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using station::RunResult;

// The folder of the built test libraries, without a trailing slash: paths are made as fixtures +
// "/" + name. The folder itself also serves as a --rule argument that is not a regular file.
const std::string fixtures = RULE_FIXTURES;

// The arguments go after whatever argv a fresh Launch already holds, its first element being the
// program's name, which inFolder relies on. The environment replaces the one in the options
// instead of adding to it, so pass all variables of a run together.
Launch withRule(std::vector<std::string> arguments, std::vector<std::string> environment = {})
{
    Launch how;
    how.options.argv.insert(how.options.argv.end(), arguments.begin(), arguments.end());
    how.options.environment = std::move(environment);
    return how;
}

// How many times `part` occurs in `text`.
size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" occurs twice in "aaa". The tests mostly compare with 1, which checks in one go that a
    // message is there and is not repeated.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A speed byte carries the direction in its top bit and the size in the low seven, so 0x80 is
// forward at zero. All eight bytes of the four blocks must be 0x80; one wheel still turning makes
// it an ordinary speed packet.
bool isStopPacket(const Packet& p)
{
    for (int block = 0; block < 4; ++block)
        if (rightSpeedByte(p, block) != 0x80 || leftSpeedByte(p, block) != 0x80) return false;
    return true;
}

// A scratch folder (mode 0700, the user's own) and the file the fixture's constructor makes when its code runs.
struct Scratch : testsupport::TemporaryFolder {
    Scratch() : TemporaryFolder("proxsteer-rule") {}
    // The base is built before this member, so str() already names the folder. Nothing here
    // creates the file: its path goes to the library in FIXTURE_MARK, and its existence afterwards
    // is the proof that the constructor ran.
    const std::string mark = str() + "/library-code-ran";
    bool ran() const { return fs::exists(mark); }
};

// A copy of fixture `name` at `path`, with `mode`.
void copyFixture(const std::string& name, const fs::path& path, fs::perms mode = fs::perms(0644))
{
    fs::copy_file(fixtures + "/" + name, path, fs::copy_options::overwrite_existing);
    // The mode is set on the finished copy because a chmod is not cut down by the umask: 0666 and
    // 0664 really leave the file writable by others or by the group, which the ownership test
    // needs.
    fs::permissions(path, mode);
}

// The cases fall in two groups. Those refused on the file's own bytes or type must never reach the
// dynamic loader, so the mark stays absent; those refused for their entry point, their rule or
// their start hook can be judged only after loading, so the mark is there. Both end with status 2,
// no claimed interface and no packet.
TEST(RuleFile, EachRefusalNamesTheFileAndTheReasonBeforeAnyDeviceIsTouched)
{
    const Scratch dir;
    const std::string text = dir.str() + "/text.so", arm = dir.str() + "/arm.so", cut = dir.str() + "/cut.so",
                      fifo = dir.str() + "/fifo.so", object = dir.str() + "/empty.so";
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the program runs. The next line works the same way and leaves a file of zero bytes, which
    // gets a message of its own.
    std::ofstream(text) << "not a rule\n";
    std::ofstream(object).flush();
    copyFixture("rule_fixture.so", arm);
    {
        // Opening for both reading and writing keeps the rest of the library. The file still has a
        // valid ELF header, so the refusal comes from the machine check and not from the header
        // check. The inner scope closes the file before it is used.
        std::fstream machine(arm, std::ios::in | std::ios::out | std::ios::binary);
        // The field is two bytes, low byte first, so 183 is written as B7 followed by 00.
        machine.seekp(18); // e_machine: EM_AARCH64 (183)
        machine.put(static_cast<char>(183)).put(0);
    }
    copyFixture("rule_fixture.so", cut);
    // The headers survive the cut, so the file still looks like a library and fails only when its
    // segments are compared with its length. The message counts segments from 0, hence "segment 1"
    // for the second.
    fs::resize_file(cut, 3000); // within its second loadable segment
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // loader that opened the file before looking at its type would hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string file, line; // line: the start of the line on the program's output
        bool loads;             // the library's code runs (its start hook refuses)
    };
    const auto said = [](const std::string& file) { return "proxsteer: rule file '" + file + "': "; };
    // Each text is the beginning of a message and stops before parts that vary, such as the byte
    // counts of the cut file. The aarch64 case names x86_64 as the running machine, so it fits a
    // run on that architecture. The names of 32 and 33 characters lie on either side of the limit:
    // 33 is refused here, 32 is taken in a later test.
    const Case cases[] = {
        {fixtures + "/missing.so", said(fixtures + "/missing.so") + "cannot be read (No such file or directory)",
         false},
        {text, said(text) + "not a shared object: it has no ELF header", false},
        {object, said(object) + "empty: not a shared object", false},
        {arm, said(arm) + "built for aarch64, this machine is x86_64: build the rule on this machine", false},
        {cut, said(cut) + "cut short: its loadable segment 1 needs bytes ", false},
        {fifo, said(fifo) + "not a regular file (a folder, a FIFO, a device or a socket)", false},
        {fixtures, said(fixtures) + "not a regular file", false},
        {fixtures + "/rule_no_entry.so", said(fixtures + "/rule_no_entry.so") + "no entry point proxsteer_rule_entry",
         true},
        {fixtures + "/rule_entry_data.so",
         said(fixtures + "/rule_entry_data.so") + "proxsteer_rule_entry is not a function but data", true},
        {fixtures + "/rule_null.so", said(fixtures + "/rule_null.so") + "proxsteer_rule_entry returned NULL, no rule",
         true},
        {fixtures + "/rule_version_2.so",
         said(fixtures + "/rule_version_2.so") +
             "built for rule interface version 2 (this program takes 1): rebuild it",
         true},
        {fixtures + "/rule_no_step.so", said(fixtures + "/rule_no_step.so") + "the rule has no step function", true},
        {fixtures + "/rule_bad_name.so",
         said(fixtures + "/rule_bad_name.so") + "the rule's name is missing or not 1 to 32", true},
        {fixtures + "/rule_name_33.so",
         said(fixtures + "/rule_name_33.so") + "the rule's name is missing or not 1 to 32", true},
        {fixtures + "/rule_start_refuses.so",
         "proxsteer: rule 'fixture' (" + fixtures +
             "/rule_start_refuses.so): its start hook refused to start "
             "(returned 3)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A case that loads the library leaves the mark behind. Without this the next case would
        // seem to have run code as well.
        fs::remove(dir.mark);
        const RunResult result = run(withRule({"--rule", c.file}, {"FIXTURE_MARK=" + dir.mark}), scripted({}));
        EXPECT_PRED_FORMAT2(ExitedWith, result, 2);
        EXPECT_EQ(result.claims, 0) << "no interface may be claimed";
        EXPECT_EQ(result.packetCount, 0u) << "no packet may go out";
        EXPECT_EQ(count(result.out, c.line), 1u) << result.out;
        // The comparison adds 0 or 1 to the expected count: one line for a refusal, two for
        // rule_start_refuses.so, whose hook prints a line before it returns 3.
        EXPECT_EQ(count(result.out, "\n"), 1u + (c.file.find("start_refuses") != std::string::npos))
            << "one line (and the start hook's own)\n"
            << result.out;
        EXPECT_EQ(dir.ran(), c.loads) << "the library's code ran";
    }
}

// A rule named on the command line must not be loaded while the program may still end without
// steering. Listing, help and version succeed with status 0 and the bad command lines give 2, and
// in neither group may the constructor or the start hook leave a trace.
TEST(RuleFile, ListHelpVersionAndEveryRefusalOfTheCommandLineRunNoCodeOfTheLibrary)
{
    const Scratch dir;
    const std::string fifo = dir.str() + "/fifo.so", rule = fixtures + "/rule_fixture.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    // In the --speed case the option stands last and so has no value. The last argument of each
    // case also labels it in a failure message, which for --record is the folder's path.
    const Case cases[] = {
        {{"--rule", fifo, "--list"}, 0}, // a FIFO nobody writes: never opened
        {{"--rule", rule, "--list"}, 0},
        {{"--rule", rule, "--help"}, 0},
        {{"--rule", rule, "--version"}, 0},
        {{"--rule", rule, "--speed"}, 2},
        {{"--rule", rule, "--record", dir.str()}, 2}, // a folder, not a file
        {{"--rule", rule, "--watch"}, 2},             // standard output is no terminal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        Launch how = withRule(c.arguments, {"FIXTURE_MARK=" + dir.mark});
        // If the FIFO were opened after all, the program would wait for ever; the limit turns that
        // into a failed case.
        how.options.timeLimit = std::chrono::seconds(5);
        const RunResult result = run(how, scripted({}));
        EXPECT_PRED_FORMAT2(ExitedWith, result, c.status);
        EXPECT_EQ(result.claims, 0);
        EXPECT_FALSE(dir.ran()) << "the library's code ran";
        // The mark shows whether the constructor ran, this line whether the start hook did.
        EXPECT_EQ(count(result.out, "fixture: start"), 0u) << result.out;
    }
}

// `arguments` run in folder `folder` (a relative --rule is taken there) as the user running the test.
Launch inFolder(const std::string& folder, std::vector<std::string> arguments, const std::string& mark)
{
    Launch how = withRule(std::move(arguments), {"FIXTURE_MARK=" + mark});
    // With bash -c the first word after the script becomes $0 and the next $1. So $0 is the
    // proxsteer binary and $1 the folder; shift drops the folder and "$@" is left with the
    // program's arguments. The exec puts the program in the shell's own process, so the status and
    // signals the test sees are the program's. If cd fails, the program is not started.
    how.options.argv.insert(how.options.argv.begin(),
                            {"/bin/bash", "-c", "cd \"$1\" && shift && exec \"$0\" \"$@\"", PROXSTEER_BINARY, folder});
    // Five words were put in front, at 0 to 4, so the old argv[0] is now at 5. Left in place it
    // would reach the program as its first argument.
    how.options.argv.erase(how.options.argv.begin() + 5); // the program's own name, now $0
    return how;
}

// Whoever can write the file, or replace it through a folder or link on its path, decides which
// code runs in the program. Each refused case has one such flaw and is otherwise acceptable, so
// the message shows which check found it. The mark tells whether the refusal came before the
// constructor could run.
TEST(RuleFile, OneThatAnotherUserOwnsOrMayWriteIsRefusedBeforeTheLoaderOpensIt)
{
    const Scratch dir;
    const bool root = geteuid() == 0;
    // Null when the system has no such user; the cases that need a second owner are then left out.
    const passwd* nobody = getpwnam("nobody");
    const fs::path open = dir.path() / "open", sticky = dir.path() / "sticky", own = dir.path() / "own";
    fs::create_directory(open);
    // Set after the folder is made, since the umask would take bits away from the mode at
    // creation. The same holds for the sticky folder.
    fs::permissions(open, fs::perms(0777));
    fs::create_directory(sticky);
    // With the sticky bit others may add files but not rename or remove those they do not own, so
    // a rule of the user's own in such a folder cannot be swapped. That is why this folder is
    // accepted and the plain 0777 one is not.
    fs::permissions(sticky, fs::perms(01777));
    fs::create_directory(own);
    copyFixture("rule_fixture.so", own / "rule.so");
    copyFixture("rule_fixture.so", own / "anyone.so", fs::perms(0666));
    copyFixture("rule_fixture.so", own / "group.so", fs::perms(0664));
    copyFixture("rule_fixture.so", open / "rule.so");
    copyFixture("rule_fixture.so", sticky / "rule.so");
    struct Case {
        std::string folder, rule, reason; // reason: empty when the rule is taken
    };
    // The rules are given relative to the folder the program starts in, so the checks must cover
    // that folder too. The last case starts in a good folder and leaves it through "..", where the
    // folder actually reached is the one that counts.
    std::vector<Case> cases = {
        {own.string(), "./rule.so", ""},
        {sticky.string(), "rule.so", ""}, // a sticky folder's own mode aside
        {own.string(), "anyone.so", "group or others may write it, and so put their code into the program"},
        {own.string(), "group.so", "group or others may write it"},
        {open.string(), "rule.so", "the folder '" + open.string() + "' on its path may be written by group or others"},
        {own.string(), "../open/rule.so", "the folder '" + open.string() + "' on its path may be written"},
    };
    // Giving files away takes root. These cases are added to the same list so that they go through
    // the same loop.
    if (root && nobody) {
        copyFixture("rule_fixture.so", own / "theirs.so");
        ASSERT_EQ(chown((own / "theirs.so").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        const fs::path theirFolder = dir.path() / "theirs";
        fs::create_directory(theirFolder);
        copyFixture("rule_fixture.so", theirFolder / "rule.so");
        // Only the folder changes hands; the rule in it still belongs to the user running the
        // test, so the refusal must come from the folder's owner.
        ASSERT_EQ(chown(theirFolder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        fs::create_symlink(own / "rule.so", sticky / "planted.so");
        // lchown changes the link itself. A plain chown would follow it and give away own/rule.so,
        // which the accepted case needs to belong to the user. Here the link's target is
        // acceptable and only the link is not.
        ASSERT_EQ(lchown((sticky / "planted.so").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        cases.push_back(
            {own.string(), "theirs.so", "it belongs to another user (uid " + std::to_string(nobody->pw_uid) + ")"});
        cases.push_back({theirFolder.string(), "rule.so",
                         "the folder '" + theirFolder.string() + "' on its path belongs to another user"});
        cases.push_back(
            {sticky.string(), "planted.so", "the symbolic link 'planted.so' on its path belongs to another user"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.rule);
        fs::remove(dir.mark);
        Launch how = inFolder(c.folder, {"--rule", c.rule}, dir.mark);
        // This ends the runs in which the rule is accepted, which would otherwise go on steering.
        // Refused runs never get that far.
        how.options.stopAfterPackets = 4;
        const RunResult result = run(how, scripted({}));
        if (c.reason.empty()) {
            EXPECT_PRED_FORMAT2(ExitedWith, result, 0);
            EXPECT_TRUE(dir.ran());
            continue;
        }
        EXPECT_PRED_FORMAT2(ExitedWith, result, 2);
        EXPECT_EQ(result.packetCount, 0u);
        // The message repeats the path as it was typed, not a resolved one.
        EXPECT_EQ(count(result.out, "proxsteer: rule file '" + c.rule + "': " + c.reason), 1u) << result.out;
        EXPECT_FALSE(dir.ran()) << "the library's code ran";
    }
    // This comes after the loop so that the cases which need no second user have already been
    // checked when the test is marked as skipped.
    if (!root || !nobody) GTEST_SKIP() << "files of another user need root (to give them to nobody); the rest ran";
}

TEST(RuleFile, WhatComesFromOutsideIsShownEscapedAndCut)
{
    const Scratch dir;
    // A name with a terminal's title sequence and a newline, then long enough to be cut.
    const std::string name = "\x1b]0;owned\x07\nx" + std::string(300, 'a') + ".so";
    // A file name may be at most 255 bytes on common Linux file systems, and this one has 315.
    // Split into 200 and 115 it gives "No such file or directory" instead of an error about the
    // name's length.
    const std::string path = dir.str() + "/" + name.substr(0, 200) + "/" + name.substr(200);
    const RunResult result = run(withRule({"--rule", path}), scripted({}));
    EXPECT_PRED_FORMAT2(ExitedWith, result, 2);
    ASSERT_EQ(count(result.out, "\n"), 1u) << "one line: " << result.out;
    // The escape, bell and newline bytes appear as four visible characters each. The x at the end
    // is the letter that follows the newline in the name.
    EXPECT_EQ(count(result.out, "\\x1b]0;owned\\x07\\x0ax"), 1u) << result.out;
    // The dots stand after the closing quote, so a cut path cannot be mistaken for one that really
    // ends in dots.
    EXPECT_EQ(count(result.out, "'...: cannot be read (No such file or directory)\n"), 1u) << result.out;
    // The final newline is left out, being the one control character allowed. Bytes from 0x80 up
    // fail too: where char is signed they are negative and miss the lower bound, otherwise they
    // miss the upper one.
    for (char c : result.out.substr(0, result.out.size() - 1))
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "a raw byte " << static_cast<int>(static_cast<unsigned char>(c));
    // Escaping turns the 315 characters of the name into 324. With the folder and the message
    // around it, an uncut line would be longer than 400.
    EXPECT_LT(result.out.size(), 400u);
}

// The cases follow the order of loading: constructor, entry point, reading the returned rule,
// start hook. The program must outlive a fault in each long enough to say which stage it was in,
// and the status is 2, as for any refusal, because no robot has been driven yet.
TEST(RuleFile, ItsCodeCrashingOrExitingBeforeAnyDeviceIsOneLineAndStatus2)
{
    struct Case {
        std::string file, environment, line; // line: what follows "proxsteer: rule ..."
    };
    const std::string rule = fixtures + "/rule_fixture.so";
    // Until the rule has been read its name is unknown, so the early stages are reported by file.
    // From the start hook on, the message uses the form in `named`, with the rule's name and the
    // file in brackets.
    const auto file = [](const std::string& name) { return "proxsteer: rule file '" + fixtures + "/" + name + "' "; };
    const std::string named = "proxsteer: rule 'fixture' (" + rule + ") ";
    const Case cases[] = {
        {rule, "FIXTURE_LOAD=segv",
         file("rule_fixture.so") + "crashed while it was being loaded (in a constructor of it or of a library it "
                                   "needs) with SIGSEGV"},
        {rule, "FIXTURE_LOAD=exit", file("rule_fixture.so") + "called exit(0) while it was being loaded"},
        {fixtures + "/rule_entry_crash.so", "",
         file("rule_entry_crash.so") + "crashed in its entry point proxsteer_rule_entry with SIGSEGV"},
        {fixtures + "/rule_bad_pointer.so", "",
         file("rule_bad_pointer.so") + "crashed reading the rule its entry point returned with SIGSEGV"},
        {fixtures + "/rule_name_pointer.so", "",
         file("rule_name_pointer.so") + "crashed reading the rule its entry point returned with SIGSEGV"},
        {rule, "FIXTURE_START=segv", named + "crashed in its start hook with SIGSEGV"},
        {rule, "FIXTURE_START=abort", named + "crashed in its start hook with SIGABRT"},
        {rule, "FIXTURE_START=exit", named + "called exit(0) in its start hook"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + c.environment);
        std::vector<std::string> environment;
        if (!c.environment.empty()) environment.push_back(c.environment);
        const RunResult result = run(withRule({"--rule", c.file}, environment), scripted({}));
        EXPECT_PRED_FORMAT2(ExitedWith, result, 2);
        EXPECT_EQ(result.claims, 0);
        EXPECT_EQ(result.packetCount, 0u);
        EXPECT_EQ(count(result.out, c.line), 1u) << result.out;
        EXPECT_EQ(count(result.out, "; no device was touched\n"), 1u) << result.out;
        // Counting the prefix rather than newlines leaves room for lines the fixture prints
        // itself.
        EXPECT_EQ(count(result.out, "proxsteer:"), 1u) << "one line\n" << result.out;
    }
}

// Cycles whose first reply brings robot 0's proximity group; the second none.
station::Behaviour sensing()
{
    // A cycle is two packets, so an even sequence number marks the first. The group that arrives
    // with its reply is what sets off the rule's step, and the second packet then carries the
    // result.
    return [](const Packet& p) { return Answer::withReply(p.sequence % 2 == 0 ? proximity(100, 0, 0) : reply(0)); };
}

TEST(RuleFile, ItsSpeedsGoOutAndThoseOutOfRangeGoOutClampedAndAreCounted)
{
    struct Case {
        std::string speeds;
        uint8_t rightByte, leftByte;
        std::string clampedLine; // empty: none
    };
    // The first speed is the right wheel's. Forward speeds have the top bit set: 10 is 0x80 + 10 =
    // 0x8A, 20 is 0x94 and 127 is 0xFF. Backward ones are the bare size, so -63 is 0x3F. The last
    // case is clamped to 127 and -63 and therefore has the same bytes as the one before it, but it
    // must also be reported.
    const Case cases[] = {
        {"10,20", 0x8A, 0x94, ""},
        {"127,-63", 0xFF, 0x3F, ""},
        {"500,-500", 0xFF, 0x3F, "speeds outside -63 to 127; each went out clamped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speeds);
        Launch how = withRule({"--rule", fixtures + "/rule_fixture.so"}, {"FIXTURE_SPEEDS=" + c.speeds});
        how.options.stopAfterPackets = 10;
        const RunResult result = run(how, sensing());
        ASSERT_PRED_FORMAT2(ExitedWith, result, 0);
        ASSERT_GE(result.packets.size(), 4u);
        // Packet 0 carries cruise; its reply brings the group, and packet 1 (same cycle) the rule's speeds.
        EXPECT_EQ(rightSpeedByte(result.packets[0]), 0x9E);
        // Without --each one rule steers all four blocks alike, though only robot 0 sent a group.
        for (int block = 0; block < 4; ++block) {
            EXPECT_EQ(rightSpeedByte(result.packets[1], block), c.rightByte) << "block " << block;
            EXPECT_EQ(leftSpeedByte(result.packets[1], block), c.leftByte) << "block " << block;
        }
        EXPECT_TRUE(isStopPacket(result.packets.back()));
        // The number is how many robots the start hook was told of: 1 here, 2 in the test with
        // --each.
        EXPECT_EQ(count(result.out, "fixture: start 1\n"), 1u) << result.out;
        EXPECT_EQ(count(result.out, "fixture: stop after "), 1u) << result.out;
        if (c.clampedLine.empty()) {
            EXPECT_EQ(count(result.out, "clamped"), 0u) << result.out;
        } else {
            // Five cycles give several clamped steps, yet there is one line with a count, not a
            // line for each.
            EXPECT_EQ(count(result.out, "proxsteer: rule 'fixture' gave "), 1u) << result.out;
            EXPECT_EQ(count(result.out, c.clampedLine), 1u) << result.out;
        }
    }
}

TEST(RuleFile, ANameOfThirtyTwoCharactersIsTakenWhole)
{
    // One character more is refused (the refusals above); the name its line shows is the rule's whole.
    Launch how = withRule({"--rule", fixtures + "/rule_name_32.so"}, {"FIXTURE_SPEEDS=500,-500"});
    how.options.stopAfterPackets = 6;
    const RunResult result = run(how, sensing());
    ASSERT_PRED_FORMAT2(ExitedWith, result, 0);
    // The speeds out of range are there to bring up this line, which prints the name. The quote
    // right after the 32nd character shows that nothing was cut off.
    EXPECT_EQ(count(result.out, "proxsteer: rule 'abcdefghijklmnopqrstuvwxyz-32chr' gave "), 1u) << result.out;
}

TEST(RuleFile, WithEachItRunsPerRobotAndStartIsToldHowMany)
{
    // No FIXTURE_SPEEDS is given, so the bytes expected below, 0x8A and 0x94, come from the
    // fixture's default speeds of 10 and 20.
    Launch how = withRule({"--each", "--addresses", "0C80,0C81", "--rule", fixtures + "/rule_fixture.so"});
    how.options.stopAfterPackets = 6;
    const RunResult result = run(how, [](const Packet& p) {
        // Both robots' groups in every first reply.
        Bytes bytes(station::packetSize, 0);
        // The blocks lie 16 bytes apart, so these are the first bytes of robot 0's and robot 1's.
        // The other bytes stay zero.
        if (p.sequence % 2 == 0) bytes[0] = bytes[16] = 3;
        return Answer::withReply(bytes);
    });
    ASSERT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_EQ(count(result.out, "fixture: start 2\n"), 1u) << result.out;
    ASSERT_GE(result.packets.size(), 2u);
    for (int block = 0; block < 2; ++block) {
        EXPECT_EQ(rightSpeedByte(result.packets[1], block), 0x8A) << "block " << block;
        EXPECT_EQ(leftSpeedByte(result.packets[1], block), 0x94) << "block " << block;
    }
    EXPECT_EQ(rightSpeedByte(result.packets[1], 2), 0x80) << "a block without a robot stands";
}

// Once robots are moving, a dying rule must not leave them on their last speeds. The stop packet
// has to go out before the program ends, and status 5 sets this apart from the refusals with 2.
// Leaving by exit or quick_exit counts as much as a signal, although the rule's own status would
// be 0.
TEST(RuleFile, ARuleThatCrashesOrExitsInAStepGetsTheStopPacketAndStatus5)
{
    struct Case {
        const char* kind;
        std::string what; // after the rule's name
    };
    const Case cases[] = {
        {"segv", "crashed in its step for robot 0 with SIGSEGV"},
        {"bus", "crashed in its step for robot 0 with SIGBUS"},
        {"fpe", "crashed in its step for robot 0 with SIGFPE"},
        {"ill", "crashed in its step for robot 0 with SIGILL"},
        {"trap", "crashed in its step for robot 0 with SIGTRAP"},
        {"abort", "crashed in its step for robot 0 with SIGABRT"},
        {"exit", "called exit(0) in its step for robot 0"},
        {"quick_exit", "called quick_exit in its step for robot 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Three steps succeed, in the cycles of packets 0-1, 2-3 and 4-5. The reply to packet 6
        // starts the fourth step, which fails, so the stop packet is number 7 and the total is
        // eight.
        const Launch how = withRule({"--rule", fixtures + "/rule_fixture.so"},
                                    {std::string("FIXTURE_CRASH=") + c.kind, "FIXTURE_STEPS=3"});
        const RunResult result = run(how, sensing());
        ASSERT_PRED_FORMAT2(ExitedWith, result, 5);
        EXPECT_FALSE(result.stopSent) << "the program ended by itself";
        // Three steps, then the end in the fourth: its cycle's speed packet never goes out, the stop packet does.
        ASSERT_EQ(result.packets.size(), 8u);
        EXPECT_EQ(rightSpeedByte(result.packets[5]), 0x8A) << "the third step's speeds went out";
        EXPECT_TRUE(isStopPacket(result.packets.back()));
        const std::string line = "proxsteer: rule 'fixture' (" + fixtures + "/rule_fixture.so) " + c.what;
        EXPECT_EQ(count(result.out, line), 1u) << result.out;
        EXPECT_EQ(count(result.out, "; the robots were sent the stop packet\n"), 1u) << result.out;
        EXPECT_EQ(count(result.out, "fixture: stop"), 0u) << "a rule that ended the program is not called again";
    }
}

// A thread the rule started can fail at any moment, not just inside a step, so the message names
// no robot. The steering loop has to learn of it and send the stop packet itself.
TEST(RuleFile, AThreadOfTheRulesOwnThatCrashesAbortsOrExitsStopsTheRobots)
{
    struct Case {
        const char* kind;
        std::string what;
    };
    const Case cases[] = {
        {"segv", "crashed on a thread of its own with SIGSEGV"},
        {"abort", "crashed on a thread of its own with SIGABRT"},
        {"kill", "crashed on a thread of its own with SIGSEGV"}, // sent to the process: any thread may take it
        {"exit", "called exit(7) on a thread of its own"},
        // Signals that end the program by default, sent to the process or set off by a timer: whichever thread
        // takes them, in the step, between steps or on the rule's own.
        {"usr1", "ended the program "},
        {"alarm", "ended the program "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The thread acts after 200 ms, when packets are already flowing. FIXTURE_STATUS shows up
        // in the message as exit(7), while the program's own status remains 5.
        Launch how = withRule({"--rule", fixtures + "/rule_fixture.so"},
                              {std::string("FIXTURE_THREAD=") + c.kind, "FIXTURE_THREAD_MS=200", "FIXTURE_STATUS=7"});
        how.options.timeLimit = std::chrono::seconds(10);
        const RunResult result = run(how, sensing());
        ASSERT_PRED_FORMAT2(ExitedWith, result, 5);
        ASSERT_GE(result.packets.size(), 2u);
        EXPECT_TRUE(isStopPacket(result.packets.back()));
        // The size check above makes this index valid. The last packet stops the robots and the
        // one before it does not, so the stop was sent once.
        EXPECT_FALSE(isStopPacket(result.packets[result.packets.size() - 2])) << "one stop packet";
        // Far above the 200 ms delay to allow for a slow machine, and far below the limit of 10
        // seconds, at which the run would be ended from outside.
        EXPECT_LT(result.seconds, 3.0) << "the loop was told at once";
        const std::string line = "proxsteer: rule 'fixture' (" + fixtures + "/rule_fixture.so) " + c.what;
        EXPECT_EQ(count(result.out, line), 1u) << result.out;
        EXPECT_EQ(count(result.out, "; the robots were sent the stop packet\n"), 1u) << result.out;
        // Used only for the usr1 and alarm cases. Their expected text breaks off where the place
        // of the signal would be named, as that varies, so the signal is checked separately.
        const std::string signal = std::string(c.kind) == "usr1" ? " with SIGUSR1 (" : " with SIGALRM (";
        if (c.what == "ended the program ") {
            EXPECT_EQ(count(result.out, signal), 1u) << result.out;
        }
    }
}

TEST(RuleFile, AStepThatDoesNotReturnWithinItsBoundIsStoppedByTheWatchdog)
{
    // A step that never returns, and one that returns after 800 ms: at 500 ms the watchdog sends the stop packet
    // from its own thread; the loop's thread, back from the slow step, never sends another packet.
    for (const char* kind : {"hang", "slow"}) {
        SCOPED_TRACE(kind);
        Launch how = withRule({"--rule", fixtures + "/rule_fixture.so"},
                              {std::string("FIXTURE_CRASH=") + kind, "FIXTURE_STEPS=3"});
        // The hanging step never gives control back. Were there no watchdog, this limit would end
        // the run.
        how.options.timeLimit = std::chrono::seconds(10);
        const RunResult result = run(how, sensing());
        ASSERT_PRED_FORMAT2(ExitedWith, result, 5);
        ASSERT_EQ(result.packets.size(), 8u) << "the stop packet in place of the overdue step's speeds, and no other";
        EXPECT_TRUE(isStopPacket(result.packets.back()));
        // Packet 6 is the one whose reply starts the overdue fourth step and packet 7 is the stop
        // packet. The gap may not be shorter than the bound, so a step is given its full time, and
        // the second on top allows for a loaded machine.
        const auto late = result.packets[7].time - result.packets[6].time;
        EXPECT_GE(late, std::chrono::milliseconds(500));
        EXPECT_LT(late, std::chrono::milliseconds(1500));
        const std::string line = "proxsteer: rule 'fixture' (" + fixtures +
                                 "/rule_fixture.so) did not return from its step for robot 0 within 500 ms; the "
                                 "robots were sent the stop packet\n";
        EXPECT_EQ(count(result.out, line), 1u) << result.out;
    }
}

TEST(RuleFile, AStopHookThatCrashesOrExitsEndsWithStatus5AfterTheStopPacket)
{
    for (const char* kind : {"segv", "abort", "exit"}) {
        SCOPED_TRACE(kind);
        Launch how = withRule({"--rule", fixtures + "/rule_fixture.so"}, {std::string("FIXTURE_STOP=") + kind});
        // The run ends normally after six packets, which is what brings the stop hook into play.
        // The failure then turns a status of 0 into 5.
        how.options.stopAfterPackets = 6;
        const RunResult result = run(how, sensing());
        ASSERT_PRED_FORMAT2(ExitedWith, result, 5);
        // The robots are stopped before the hook runs, so they do not depend on it returning.
        EXPECT_TRUE(isStopPacket(result.packets.back()));
        // The text for the two signals ends at "SIG", so it matches both SIGSEGV and SIGABRT.
        const std::string what =
            std::string(kind) == "exit" ? "called exit(0) in its stop hook" : "crashed in its stop hook with SIG";
        EXPECT_EQ(count(result.out, "proxsteer: rule 'fixture' (" + fixtures + "/rule_fixture.so) " + what), 1u)
            << result.out;
        EXPECT_EQ(count(result.out, "; the robots were sent the stop packet\n"), 1u) << result.out;
        // The hook's own line must come before the program's report of the crash. If the hook's
        // line were missing, find would return npos, the largest value, and the comparison would
        // fail.
        EXPECT_LT(result.out.find("fixture: stop after"), result.out.find("in its stop hook")) << result.out;
    }
}

TEST(RuleFile, UnstickIsRefusedWithARuleOfYourOwn)
{
    const RunResult result = run(withRule({"--unstick", "--rule", fixtures + "/rule_fixture.so"}), scripted({}));
    EXPECT_PRED_FORMAT2(ExitedWith, result, 2);
    EXPECT_EQ(result.packetCount, 0u);
    // The expected text ends at the opening quote, so it does not depend on how the rule is shown
    // there.
    EXPECT_EQ(count(result.out, "proxsteer: --unstick applies to the rule crossed only, not to '"), 1u) << result.out;
}

// The shell word for `text`, quoted.
std::string quoted(const std::string& text)
{
    std::string word = "'";
    // Inside single quotes the shell treats nothing as special except the closing quote. A quote
    // in the text therefore ends the word, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// Runs proxsteer-sim with `arguments` and the real proxsteer with `program` after --; returns its exit status and
// leaves its output in `log`.
int simulate(const std::string& arguments, const std::string& program, const fs::path& log)
{
    // `arguments` and `program` go into the command as they are, several words each, so callers
    // must quote every path in them. The log is redirected first and standard error joined to it
    // after that; the other way round the errors would miss the file.
    const std::string command = quoted(PROXSTEER_SIM) + " " + arguments + " -o '' -- " + quoted(PROXSTEER_BINARY) +
                                " " + program + " >" + quoted(log.string()) + " 2>&1";
    const int status = std::system(command.c_str());
    // If the shell could not be started or was killed by a signal, the result is -1, which no real
    // exit status equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string contents(const fs::path& path)
{
    std::ifstream in(path);
    // A file that cannot be opened gives an empty string, which is harmless in a failure message
    // but makes the JSON parser throw.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExampleRules, BuiltFromTheirSourcesTheySteerFourRobotsInTheSimulatedArena)
{
    // The process id keeps test processes running side by side out of each other's folders. A
    // failed ASSERT returns before the removal at the end, so the logs of a failed run stay on
    // disk.
    const fs::path folder = fs::temp_directory_path() / ("proxsteer-examples-" + std::to_string(getpid()));
    fs::create_directories(folder);
    for (const char* example : {"braitenberg", "wall_follower"}) {
        SCOPED_TRACE(example);
        const std::string rule = std::string(RULE_EXAMPLES) + "/" + example + ".so";
        const fs::path json = folder / (std::string(example) + ".json"), log = folder / "sim.log";
        ASSERT_EQ(
            simulate("--robots 4 --seconds 5 --json " + quoted(json.string()), "--each --rule " + quoted(rule), log), 0)
            << contents(log);
        const nlohmann::json summary = nlohmann::json::parse(contents(json));
        EXPECT_TRUE(summary["stop_packet"].get<bool>());
        ASSERT_EQ(summary["per_robot"].size(), 4u);
        for (const nlohmann::json& robot : summary["per_robot"]) {
            // Cruise is about 12 cm/s: a robot the rule drives covers most of 60 cm in 5 s.
            EXPECT_GT(robot["travelled_m"].get<double>(), 0.3) << robot.dump();
            EXPECT_EQ(robot["obstacle_contacts"].get<int>(), 0) << robot.dump();
        }
    }
    // The same rule in a batch: each seed's run loads it in its own process.
    const fs::path lines = folder / "batch.json", log = folder / "batch.log";
    // With several seeds the JSON file holds one object on each line, one for each run, so it is
    // read line by line below and not parsed as a whole.
    ASSERT_EQ(simulate("--robots 2 --seconds 3 --seeds 1-2 -j 2 --json " + quoted(lines.string()),
                       "--each --rule " + quoted(std::string(RULE_EXAMPLES) + "/braitenberg.so"), log),
              0)
        << contents(log);
    std::ifstream in(lines);
    int runs = 0;
    for (std::string line; std::getline(in, line); ++runs) {
        const nlohmann::json run = nlohmann::json::parse(line);
        EXPECT_EQ(run["exit"].get<int>(), 0) << line;
        // At about 12 cm/s three seconds make 36 cm; the bound is a little under half of that,
        // leaving room for turns.
        for (const nlohmann::json& robot : run["per_robot"]) EXPECT_GT(robot["travelled_m"].get<double>(), 0.15);
    }
    // Seeds 1 and 2 must give two lines. Without this check an empty file would pass, as the loop
    // would have nothing to test.
    EXPECT_EQ(runs, 2);
    fs::remove_all(folder);
}

// The example rules judged as the simulator judges any rule (docs/rules.md's figures): in each built-in arena neither
// is ever pinned (pushing against something without progressing) and the wall follower touches nothing.
TEST(ExampleRules, InTheBuiltInArenasNeitherIsPinnedAndTheWallFollowerTouchesNothing)
{
    const fs::path folder = fs::temp_directory_path() / ("proxsteer-pinned-" + std::to_string(getpid()));
    fs::create_directories(folder);
    for (const char* arena : {"pillars", "corridor", "square"}) {
        for (const char* example : {"braitenberg", "wall_follower"}) {
            SCOPED_TRACE(std::string(example) + " in " + arena);
            const std::string rule = std::string(RULE_EXAMPLES) + "/" + example + ".so";
            const fs::path json = folder / "run.json", log = folder / "sim.log";
            // All six runs write the same run.json, so the exit status is asserted before the file
            // is read; otherwise the summary of an earlier run could be taken for this one's.
            ASSERT_EQ(
                simulate(std::string("--arena ") + arena + " --robots 4 --seconds 30 --json " + quoted(json.string()),
                         "--each --rule " + quoted(rule), log),
                0)
                << contents(log);
            const nlohmann::json summary = nlohmann::json::parse(contents(json));
            ASSERT_EQ(summary["per_robot"].size(), 4u);
            for (const nlohmann::json& robot : summary["per_robot"]) {
                // Comparing with exactly 0 is sound for this double: the rule is to spend no time
                // pinned at all, so there is no rounded sum to allow for.
                EXPECT_EQ(robot["pinned_s"].get<double>(), 0) << robot.dump();
                if (std::string(example) == "wall_follower") {
                    EXPECT_EQ(robot["obstacle_contacts"].get<int>(), 0);
                }
            }
        }
    }
    fs::remove_all(folder);
}

// Its blind spot, as a rule of a user meets it: among the posts of the hard arenas the wall follower drives into a
// post that touches it outside its sensors' cones, and stays there pushing; the summary and the JSON say so.
TEST(ExampleRules, TheWallFollowerPinnedOnAPostItDoesNotSeeIsReportedAsPinned)
{
    const fs::path folder = fs::temp_directory_path() / ("proxsteer-pinned-post-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path json = folder / "run.json", log = folder / "sim.log";
    // The expectations below belong to this arena, seed and number of robots. Changing one of
    // them, or how the wall follower steers, can pin another robot or none, and the figures must
    // then be found again.
    ASSERT_EQ(simulate("--arena " + quoted(HARD_ARENA_DIR "/posts.json") + " --robots 4 --seed 2 --seconds 20 --json " +
                           quoted(json.string()),
                       "--each --rule " + quoted(std::string(RULE_EXAMPLES) + "/wall_follower.so"), log),
              0)
        << contents(log);
    // The element is copied out of the parsed document, a temporary that is gone after this
    // statement, so a reference here would dangle.
    const nlohmann::json robot = nlohmann::json::parse(contents(json))["per_robot"][2];
    EXPECT_GT(robot["longest_pinned_s"].get<double>(), 10) << robot.dump();
    EXPECT_EQ(robot["obstacle_contacts"].get<int>(), 1) << "one contact, held: a contact is counted when it begins";
    // A pin that begins between 2 and 10 seconds and lasts to the end of the 20-second run is
    // longer than 10 seconds, in line with the first check: from second 8, for example, it would
    // last 12.
    const double from = robot["longest_pinned_from_s"].get<double>();
    EXPECT_GT(from, 2);
    EXPECT_LT(from, 10);
    EXPECT_NE(contents(log).find("robot 2 pinned (pushing against something, not progressing) "), std::string::npos)
        << contents(log);
    fs::remove_all(folder);
}

} // namespace
} // namespace e2e
