// SPDX-License-Identifier: MIT
// --rule FILE.py through the real proxsteer and its Python shim: the refusals before any device is touched, a step's
// speeds on the wire (clamped and counted when out of range), a step that raises or returns no speeds, Ctrl-C, and
// in the simulated arena the same packets as the rule's C twin for the same seed.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "e2e.h"
#include "simulation.h"
#include "test_support.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using station::RunResult;
using testsupport::TemporaryFolder;

// Counts matches by resuming the search one character after the start of the last hit, so
// overlapping matches count too. The tests compare the result with 1 or 0, which catches a message
// printed twice as well as one that is absent.
size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A speed byte of 0x80 is speed zero: the tests below expect 10 as 0x8A and 20 as 0x94, that is
// 0x80 plus the speed. Both wheels of every block must hold it, so one block still moving makes
// the answer false.
bool isStopPacket(const Packet& p)
{
    for (int block = 0; block < station::blockCount; ++block)
        if (rightSpeedByte(p, block) != 0x80 || leftSpeedByte(p, block) != 0x80) return false;
    return true;
}

std::string write(const TemporaryFolder& folder, const std::string& name, const std::string& source)
{
    const std::string path = folder.at(name);
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before its path is returned, so a program launched next reads the full source. A
    // folder within the name, as in open/mine.py, must exist already.
    std::ofstream(path) << source;
    return path;
}

Launch withRule(const std::string& rule, std::vector<std::string> environment = {})
{
    Launch how;
    // The rule goes after the arguments a Launch starts with, so argv[0] stays the program and a
    // test may still replace it. The environment entries are NAME=value strings that workingRule
    // reads when it is imported.
    how.options.argv.insert(how.options.argv.end(), {"--rule", rule});
    how.options.environment = std::move(environment);
    return how;
}

// Cycles whose first reply brings robot 0's proximity group; the second none.
station::Behaviour sensing()
{
    // The parity of the sequence number picks the answer: packets 0, 2, 4 and so on get the
    // proximity group, the odd ones a plain reply. A rule's step thus has fresh readings once per
    // cycle of two packets.
    return [](const Packet& p) { return Answer::withReply(p.sequence % 2 == 0 ? proximity(100, 0, 0) : reply(0)); };
}

// SPEEDS=R,L every step; after STEPS steps (default: never) FAIL=raise, none, segv (a fault in compiled code) or
// sleep (a step that does not return in time).
constexpr char workingRule[] = R"(import ctypes, os, time
SPEEDS = tuple(int(s) for s in os.environ.get("SPEEDS", "10,20").split(","))
STEPS = int(os.environ.get("STEPS", "-1"))
FAIL = os.environ.get("FAIL", "")

class Rule:
    def start(self, info):
        self.steps = 0
        print("mine: start", info.robots, flush=True)

    def step(self, readings):
        if self.steps == STEPS:
            if FAIL == "raise":
                raise RuntimeError("lost the wall")
            if FAIL == "segv":
                ctypes.string_at(0)
            if FAIL == "sleep":
                time.sleep(2)
            return None
        self.steps += 1
        return SPEEDS

    def stop(self):
        print("mine: stop after", self.steps, "steps", flush=True)
)";

// Runs one table of bad rule files through the program. The checks are the same for all of them:
// exit status 2, no claimed interface, no packet and a single line of output that names the file
// and the reason.
TEST(RulePython, EachRefusalNamesTheFileAndTheReasonBeforeAnyDeviceIsTouched)
{
    TemporaryFolder folder("proxsteer-python-e2e");
    // The colon is left out after step(self, r), on the second line of the module, which is where
    // the expected SyntaxError points.
    const std::string syntax = write(folder, "syntax.py", "class Rule:\n    def step(self, r)\n        pass\n");
    // Valid Python that imports without error but defines step as a plain function, so the refusal
    // has to come from the search for the class Rule.
    const std::string shapeless = write(folder, "shapeless.py", "def step(readings):\n    return 0, 0\n");
    // The raise stands on the module's third line, the line the expected message quotes. The class
    // has a step as well, so its start hook is the one thing that fails.
    const std::string refuses =
        write(folder, "refuses.py",
              "class Rule:\n    def start(self, info):\n        raise ValueError('needs --each')\n"
              "    def step(self, r):\n        return 0, 0\n");
    // The folder is named like a module, so it is its type and not its name that gets it refused.
    fs::create_directory(folder.at("folder.py"));
    // The program copied elsewhere has no shim beside it.
    fs::create_directory(folder.at("bin"));
    // The expected message looks for the shim in bin/../lib, and this test creates no lib folder
    // there. The rule given to this copy is the working one, so the shim is all that is lacking.
    fs::copy_file(PROXSTEER_BINARY, folder.at("bin/proxsteer"));
    const std::string working = write(folder, "working.py", workingRule);
    // Python that another user may change is never run: a module others may write, one in a folder others may
    // write, one of another user's (that one only where the test may give a file away: as root).
    const std::string writable = write(folder, "writable.py", workingRule);
    // The add option keeps the mode the file already has and sets the group's write bit on top.
    // Without it the call would replace the whole mode and leave the owner unable to read the
    // file.
    fs::permissions(writable, fs::perms::group_write, fs::perm_options::add);
    fs::create_directory(folder.at("open"));
    // Here the mode is replaced outright, which gives group and others write access whatever the
    // umask was. The module inside keeps its default mode, so the refusal must name the folder.
    fs::permissions(folder.at("open"), fs::perms::all);
    const std::string inOpen = write(folder, "open/mine.py", workingRule);
    const std::string others = write(folder, "others.py", workingRule);
    // Reads address 0 at the top level of the module, so the fault comes during the import, before
    // any hook could run.
    const std::string crashes = write(folder, "crashes.py", "import ctypes\nctypes.string_at(0)\n");
    const bool givenAway = chown(others.c_str(), 65534, 65534) == 0;
    struct Case {
        std::string program, file, line; // line: the start of the program's one line
    };
    std::vector<Case> cases = {
        {PROXSTEER_BINARY, folder.at("missing.py"),
         "proxsteer: rule file '" + folder.at("missing.py") + "': cannot be read (No such file or directory)"},
        {PROXSTEER_BINARY, syntax,
         "proxsteer: rule file '" + syntax + "': cannot be imported: SyntaxError: expected ':' (" + syntax +
             ", line 2)"},
        {PROXSTEER_BINARY, shapeless, "proxsteer: rule file '" + shapeless + "': no class Rule: a rule in Python"},
        {PROXSTEER_BINARY, refuses,
         "proxsteer: rule 'refuses' (" + refuses +
             "): its start hook refused to start (start for robot 0 raised ValueError: needs --each (" + refuses +
             ", line 3))"},
        {PROXSTEER_BINARY, folder.at("folder.py"),
         "proxsteer: rule file '" + folder.at("folder.py") +
             "': not a regular file (a folder, a FIFO, a device or a socket): give the rule's Python module"},
        {folder.at("bin/proxsteer"), working,
         "proxsteer: rule file '" + working + "': a rule in Python needs the Python shim " + folder.at("bin") +
             "/../lib"},
        {PROXSTEER_BINARY, crashes,
         "proxsteer: rule file '" + crashes +
             "' crashed while its module was imported with SIGSEGV (a bad memory "
             "access); no device was touched"},
        {PROXSTEER_BINARY, writable,
         "proxsteer: rule file '" + writable +
             "': group or others may write it, and so put their code into the "
             "program: chmod go-w it"},
        {PROXSTEER_BINARY, inOpen,
         "proxsteer: rule file '" + inOpen + "': the folder '" + folder.at("open") +
             "' on its path may be written by group or others"},
    };
    // Without the right to give the file away, chown fails and others.py stays an ordinary working
    // rule. The case is then left out, as the program would have no reason to refuse it.
    if (givenAway)
        cases.push_back({PROXSTEER_BINARY, others,
                         "proxsteer: rule file '" + others +
                             "': it belongs to another user (uid 65534): only files "
                             "of the user the program runs as, or of root, are loaded"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Launch how = withRule(c.file);
        how.options.argv[0] = c.program;
        const RunResult result = run(how, scripted({}));
        EXPECT_PRED_FORMAT2(ExitedWith, result, 2);
        EXPECT_EQ(result.claims, 0) << "no interface may be claimed";
        EXPECT_EQ(result.packetCount, 0u) << "no packet may go out";
        // The table holds just the start of the line, so this check and the count of newlines work
        // together: the expected text appears once and nothing else is printed on a line of its
        // own.
        EXPECT_EQ(count(result.out, c.line), 1u) << result.out;
        EXPECT_EQ(count(result.out, "\n"), 1u) << "one line\n" << result.out;
    }
}

TEST(RulePython, ItsSpeedsGoOutAndThoseOutOfRangeGoOutClampedAndAreCounted)
{
    TemporaryFolder folder("proxsteer-python-e2e");
    const std::string rule = write(folder, "mine.py", workingRule);
    struct Case {
        std::string speeds;
        uint8_t rightByte, leftByte;
        bool clamped;
    };
    // A forward speed is sent as 0x80 plus the speed, a backward one as its bare magnitude. So 500
    // is clamped to 127 and goes out as 0xFF, and -500 is clamped to -63 and goes out as 0x3F.
    const Case cases[] = {{"10,20", 0x8A, 0x94, false}, {"500,-500", 0xFF, 0x3F, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speeds);
        Launch how = withRule(rule, {"SPEEDS=" + c.speeds});
        how.options.stopAfterPackets = 10;
        const RunResult result = run(how, sensing());
        ASSERT_PRED_FORMAT2(ExitedWith, result, 0);
        // Stops the test here if the run was too short, since packets 0 and 1 are indexed below
        // and the last packet must be a different one from those.
        ASSERT_GE(result.packets.size(), 4u);
        // Packet 0 carries cruise; its reply brings the group, and packet 1 (same cycle) the rule's speeds.
        EXPECT_EQ(rightSpeedByte(result.packets[0]), 0x9E);
        // Without --each, robot 0's speeds go to all robots, so every block must carry the same
        // two bytes.
        for (int block = 0; block < station::blockCount; ++block) {
            EXPECT_EQ(rightSpeedByte(result.packets[1], block), c.rightByte) << "block " << block;
            EXPECT_EQ(leftSpeedByte(result.packets[1], block), c.leftByte) << "block " << block;
        }
        EXPECT_TRUE(isStopPacket(result.packets.back()));
        EXPECT_EQ(count(result.out, "mine: start 1\n"), 1u) << result.out;
        EXPECT_EQ(count(result.out, "mine: stop after "), 1u) << result.out;
        // The summary of clamped speeds must appear once when there were any and must be absent
        // otherwise, so the run with 10,20 also guards against a false report.
        EXPECT_EQ(count(result.out, "proxsteer: rule 'mine' gave "), c.clamped ? 1u : 0u) << result.out;
        if (c.clamped) {
            EXPECT_EQ(count(result.out, "speeds outside -63 to 127; each went out clamped\n"), 1u);
        }
    }
}

TEST(RulePython, AStepThatRaisesOrReturnsNoSpeedsIsFollowedByTheStopPacketAndExitStatus5)
{
    TemporaryFolder folder("proxsteer-python-e2e");
    const std::string rule = write(folder, "mine.py", workingRule);
    struct Case {
        std::string fail, why;
    };
    const Case cases[] = {
        {"raise", "it raised RuntimeError: lost the wall (" + rule + ", line 14)"},
        {"none", "it returned None (no return?), not two wheel speeds (right, left) (its step: " + rule + ", line 11)"},
        // A fault in compiled code is a crash as in a C rule.
        {"segv", "crashed in its step for robot 0 with SIGSEGV (a bad memory access)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        const RunResult result = run(withRule(rule, {"FAIL=" + c.fail, "STEPS=3"}), sensing());
        ASSERT_PRED_FORMAT2(ExitedWith, result, 5);
        EXPECT_FALSE(result.stopSent) << "the program ended by itself";
        // Three steps, then the failure in the fourth: its cycle's speed packet never goes out, the stop packet does.
        ASSERT_EQ(result.packets.size(), 8u);
        EXPECT_EQ(rightSpeedByte(result.packets[5]), 0x8A) << "the third step's speeds went out";
        EXPECT_TRUE(isStopPacket(result.packets.back()));
        // A crash is worded differently from a failure reported by Python, so the segv case brings
        // its whole phrase in why and skips the common prefix.
        const std::string line = "proxsteer: rule 'mine' (" + rule + ") " +
                                 (c.fail == "segv" ? "" : "failed in its step for robot 0: ") + c.why +
                                 "; the robots were sent the stop packet\n";
        EXPECT_EQ(count(result.out, line), 1u) << result.out;
        EXPECT_EQ(count(result.out, "mine: stop"), 0u) << "a failed rule's stop hook is not called\n" << result.out;
    }
}

TEST(RulePython, AStepThatDoesNotReturnInTimeIsStoppedByTheWatchdogAsAnyRulesStep)
{
    TemporaryFolder folder("proxsteer-python-e2e");
    const std::string rule = write(folder, "mine.py", workingRule);
    // The fourth step sleeps for 2 s, well past the 500 ms the message names, so the watchdog must
    // act before the step could return None and fail in the other way.
    const RunResult result = run(withRule(rule, {"FAIL=sleep", "STEPS=3"}), sensing());
    ASSERT_PRED_FORMAT2(ExitedWith, result, 5);
    // Must come before the next check, because back() on an empty vector is undefined.
    ASSERT_FALSE(result.packets.empty());
    EXPECT_TRUE(isStopPacket(result.packets.back()));
    EXPECT_EQ(count(result.out, "proxsteer: rule 'mine' (" + rule +
                                    ") did not return from its step for robot 0 within 500 ms; the robots were sent "
                                    "the stop packet\n"),
              1u)
        << result.out;
}

TEST(RulePython, CtrlCStillStopsTheRobotsTheInterpreterLeftTheProgramsSignalHandlers)
{
    TemporaryFolder folder("proxsteer-python-e2e");
    // With STEPS unset the rule compares its step count with -1, which it never reaches, so the
    // signal is what ends this run.
    Launch how = withRule(write(folder, "mine.py", workingRule));
    how.options.stopAfterPackets = 20;
    how.options.stopSignal = SIGINT;
    const RunResult result = run(how, sensing());
    // Python's own SIGINT handler would raise KeyboardInterrupt instead. Status 0, a final stop
    // packet and one call of the stop hook show that the program's orderly shutdown ran.
    ASSERT_PRED_FORMAT2(ExitedWith, result, 0);
    EXPECT_TRUE(result.stopSent);
    ASSERT_FALSE(result.packets.empty());
    EXPECT_TRUE(isStopPacket(result.packets.back()));
    EXPECT_EQ(count(result.out, "mine: stop after "), 1u) << result.out;
}

// The command packets with block 0's colour bytes blanked: the program draws them at random.
std::vector<station::Packet64> maskedPackets(const RunResult& result)
{
    std::vector<station::Packet64> packets;
    for (const Packet& p : result.packets) {
        // Works on a copy, so the recorded run stays as it was. All other bytes, speeds included,
        // are kept for the comparison.
        station::Packet64 bytes = p.bytes;
        for (int at : {station::BlockLayout::red, station::BlockLayout::blue, station::BlockLayout::green})
            bytes[station::firstBlock + at] = 0;
        packets.push_back(bytes);
    }
    return packets;
}

// Arena, robot count, seed and duration are fixed here, so two runs differ in nothing but the
// arguments passed in. Recording is switched on because the test compares the packets themselves.
sim::SimulationResult simulate(const std::vector<std::string>& arguments)
{
    sim::SimulationOptions options;
    options.arena = sim::builtinArena("pillars");
    options.robots = 4;
    options.seed = 7;
    options.seconds = 10;
    options.program = {PROXSTEER_BINARY};
    options.program.insert(options.program.end(), arguments.begin(), arguments.end());
    options.recordPackets = true;
    return sim::simulate(options);
}

TEST(RulePythonInTheArena, TheSameSeedGivesTheSamePacketsAsItsCTwin)
{
    for (const std::vector<std::string>& steering : {std::vector<std::string> {"--each"}, {}}) {
        SCOPED_TRACE(steering.empty() ? "robot 0's speeds for all" : "--each");
        std::vector<std::string> arguments = steering;
        // The rule's path has to stay the last argument: the loop below swaps in each Python twin
        // by overwriting arguments.back().
        arguments.insert(arguments.end(), {"--rule", BRAITENBERG_C});
        const sim::SimulationResult c = simulate(arguments);
        ASSERT_PRED_FORMAT2(ExitedWith, c.run, 0);
        ASSERT_TRUE(c.stopPacketSeen);
        const auto packets = maskedPackets(c.run);
        for (const char* python : {BRAITENBERG_PY, BRAITENBERG_NUMPY}) {
            SCOPED_TRACE(python);
            arguments.back() = python;
            const sim::SimulationResult twin = simulate(arguments);
            ASSERT_PRED_FORMAT2(ExitedWith, twin.run, 0);
            const auto twinPackets = maskedPackets(twin.run);
            // The sizes must agree before the loop indexes both vectors with the same n. The first
            // differing packet then ends the test, as later ones would most likely differ just
            // because of it.
            ASSERT_EQ(twinPackets.size(), packets.size());
            for (size_t n = 0; n < packets.size(); ++n) ASSERT_EQ(twinPackets[n], packets[n]) << "packet " << n;
            // The distances are compared without a tolerance: equal packets from the same seed
            // should move the simulated robots in exactly the same way.
            for (size_t robot = 0; robot < c.world.robots().size(); ++robot)
                EXPECT_EQ(twin.world.robots()[robot].distance, c.world.robots()[robot].distance) << robot;
        }
    }
}

} // namespace
} // namespace e2e
