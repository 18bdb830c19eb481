// SPDX-License-Identifier: MIT
// The Python rule's shim on its own, loaded as the program loads it (RTLD_LOCAL) and called through its entry point
// with a module written by the test: the readings a step is given, what it may return, the refusals of a module and
// their places, the hooks' failures, and what the interpreter leaves of the process (signal handlers, numpy). One
// interpreter per process, as in the program: every case runs in a child process of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "python_shim.h"
#include "test_support.h"

namespace {

using testsupport::TemporaryFolder;

// What a child tells its parent: one line of text.
using Body = std::function<std::string()>;

// Runs `body` in a child process and returns what it returned, or a description of how the child ended.
std::string inChild(const Body& body)
{
    // The pipe is the one way back: after fork the body works on a copy of the test's memory, so
    // it can read what it captured by reference, but its changes do not reach the parent.
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string said = body();
        const ssize_t written = write(fds[1], said.data(), said.size());
        // _exit runs no exit handlers or static destructors and flushes no stdio buffers, so the
        // child neither repeats output buffered by the parent nor goes on with the parent's tests.
        _exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    // Without this the parent would hold a writing end itself, read would not see the end of the
    // data, and the loop below would wait forever.
    close(fds[1]);
    std::string said;
    char chunk[4096];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Comes after the reading: a child with more to say than the pipe holds blocks until it is
    // read, and waiting first would leave both stuck.
    waitpid(pid, &status, 0);
    // A crash becomes text like any result, so the comparison fails showing the signal and
    // whatever was said before it.
    if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status)) + " after: " + said;
    return said;
}

// The shim's rule for the module at `path`, loaded as the program does; nullptr with `reason` set.
const proxsteer_rule* load(const std::string& path, std::string& reason, const char* (**failure)() = nullptr)
{
    // The handle is left open on purpose of use: the rule's functions and the failure function are
    // called after load returns, and closing could unload their code.
    void* shim = dlopen(PYTHON_SHIM, RTLD_NOW | RTLD_LOCAL);
    if (!shim) {
        reason = std::string("shim: ") + dlerror();
        return nullptr;
    }
    auto entry = reinterpret_cast<proxsteer_python_entry_fn>(dlsym(shim, PROXSTEER_PYTHON_ENTRY_NAME));
    if (!entry) {
        reason = "no entry point";
        return nullptr;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char text[512] = "";
    // The shim gets the module both as a path and as an open descriptor, which is closed here
    // after the entry returns. `text` lends it 512 bytes for the reason, with their size; it
    // starts empty, so a load that writes nothing there leaves reason empty.
    proxsteer_python_load how {pythonShimVersion, path.c_str(), fd, text, sizeof text, nullptr};
    const proxsteer_rule* rule = entry(&how);
    close(fd);
    // Read from `how` after the call, since the entry is what fills it in.
    if (failure) *failure = how.failure;
    reason = text;
    return rule;
}

// Replaces a file of the same name, which lets the cases reuse mine.py, and closes it before the
// child imports it. From here on this name hides the POSIX write inside the namespace, so inChild,
// which needs that one, has to stay above.
std::string write(const TemporaryFolder& folder, const std::string& name, const std::string& source)
{
    const std::string path = folder.at(name);
    std::ofstream(path) << source;
    return path;
}

// A step's readings with a distinct value in every field.
proxsteer_step readings(int robot)
{
    proxsteer_step s {};
    s.size = sizeof s;
    s.robot = robot;
    // 0x0C80 is 3200, so robot 0 has the address 3200 and robot 1 has 3201.
    s.address = static_cast<uint16_t>(0x0C80 + robot);
    s.step = 41;
    s.last_right = 30;
    s.last_left = -30;
    proxsteer_readings& r = s.readings;
    for (int n = 0; n < PROXSTEER_PROXIMITY; ++n) {
        // The hundreds tell the table and the units the index: 107 is proximity 7, 203 is
        // proximity_ambient 3. A mix-up of fields or places thus changes the speeds a test
        // expects.
        r.proximity[n] = static_cast<uint16_t>(100 + n);
        r.proximity_ambient[n] = static_cast<uint16_t>(200 + n);
    }
    for (int n = 0; n < PROXSTEER_GROUND; ++n) {
        r.ground[n] = static_cast<uint16_t>(300 + n);
        r.ground_ambient[n] = static_cast<uint16_t>(400 + n);
    }
    r.acc_x = -5, r.acc_y = 6, r.acc_z = -7;
    r.battery = 3800, r.selector = 9, r.tv_remote = 12, r.flags = 3;
    // Four entries for each list, one per group, so PROXSTEER_GROUPS may not grow past 4 without
    // more of them. The last group has no reading yet, which PROXSTEER_NEVER marks in both units.
    const uint32_t steps[] = {0, 1, 2, PROXSTEER_NEVER}, ms[] = {0, 10, 20, PROXSTEER_NEVER};
    for (int n = 0; n < PROXSTEER_GROUPS; ++n) r.group_age_steps[n] = steps[n], r.group_age_ms[n] = ms[n];
    return s;
}

proxsteer_start_info startInfo(int robots)
{
    proxsteer_start_info info {};
    info.size = sizeof info;
    info.robots = robots;
    for (int n = 0; n < robots; ++n) info.address[n] = static_cast<uint16_t>(0x0C80 + n);
    return info;
}

// Loads the module, starts it for `robots` robots and steps robot `robot` once: "RIGHT,LEFT", or what failed.
std::string stepOnce(const std::string& path, int robots = 1, int robot = 0)
{
    std::string reason;
    const char* (*failure)() = nullptr;
    const proxsteer_rule* rule = load(path, reason, &failure);
    // The prefixes "refused", "start failed" and "step failed" tell at which stage a module fell,
    // and the expected outcomes rely on them.
    if (!rule) return "refused: " + reason;
    const proxsteer_start_info info = startInfo(robots);
    // The start hook is optional, so its pointer may be null. When it is there, a result other
    // than 0 means failure and failure() has the text.
    if (rule->start && rule->start(&info) != 0) return std::string("start failed: ") + failure();
    const proxsteer_step step = readings(robot);
    // Begins with the last speeds, 30 and -30, so a step that set nothing would come back as
    // "30,-30".
    proxsteer_wheels wheels {step.last_right, step.last_left};
    rule->step(&step, &wheels);
    // No result is taken from the step itself; a failure in it is seen through failure(), which is
    // null when there is none.
    if (failure()) return std::string("step failed: ") + failure();
    return std::to_string(wheels.right) + "," + std::to_string(wheels.left);
}

std::string stepRule(const std::string& body)
{
    return "import numpy\nimport proxsteer\nclass Rule:\n    def step(self, r):\n        " + body + "\n";
}

TEST(PythonShim, AStepGetsEveryReadingByNameAndItsReturnIsTakenAsTheProgramTakesAnyRulesSpeeds)
{
    TemporaryFolder folder("proxsteer-python");
    struct Case {
        std::string body, outcome;
    };
    // A wrong return value is noticed when the step has already ended, so its place is the `def`
    // line, 4; an exception has a line of its own, 5.
    const std::string place = " (its step: " + folder.at("mine.py") + ", line 4)";
    // Sums pack several fields into two speeds: selector 9, tv_remote 12 and flags 3 give 900 +
    // 120 + 3 = 1023, acc_z -7 and acc_y 6 give -700 + 6 = -694, and the eight proximities give
    // 800 + 28 = 828.
    const Case cases[] = {
        {"return r.proximity.ahead, r.proximity.front_left", "100,107"},
        {"return r.proximity[proxsteer.RIGHT] + r.proximity.back, r.proximity_ambient.left", "206,206"},
        {"return len(r.proximity), sum(r.proximity)", "8,828"},
        {"return r.ground[3], r.ground_ambient[0]", "303,400"},
        {"return r.acc_x, r.acc_z * 100 + r.acc_y", "-5,-694"},
        {"return r.battery, r.selector * 100 + r.tv_remote * 10 + r.flags", "3800,1023"},
        {"return r.group_age_ms[1] + r.group_age_steps[2], int(r.group_age_ms[3] == proxsteer.NEVER)", "12,1"},
        {"return r.step, r.address", "41,3200"},
        {"return r.last_right, r.last_left", "30,-30"},
        {"return [1, 2]", "1,2"},
        {"return numpy.array([3.9, -3.9])", "3,-3"}, // cut toward zero, as C converts a real number
        {"return numpy.int64(5), True", "5,1"},
        // Beyond int32: brought to its ends, which the program then clamps and counts as any rule's.
        {"return 10**20, -10**20", "2147483647,-2147483648"},
        {"return 1e300, float('-inf')", "2147483647,-2147483648"},
        {"return None", "step failed: returned None (no return?), not two wheel speeds (right, left)" + place},
        {"return 5", "step failed: returned an int, not two wheel speeds (right, left)" + place},
        {"return 'ab'", "step failed: returned a str, not two wheel speeds (right, left)" + place},
        {"return 1, 2, 3", "step failed: returned 3 values, not two wheel speeds (right, left)" + place},
        {"return 1, 'x'", "step failed: returned a str as the left wheel's speed, not a number" + place},
        {"return float('nan'), 0", "step failed: returned nan as the right wheel's speed" + place},
        {"return 1 / 0",
         "step failed: raised ZeroDivisionError: division by zero (" + folder.at("mine.py") + ", line 5)"},
        {"return r.proximity.sideways", "step failed: raised AttributeError: 'proxsteer.Proximity' object has no "
                                        "attribute 'sideways' (" +
                                            folder.at("mine.py") + ", line 5)"},
        {"r.robot = 3",
         "step failed: raised AttributeError: readonly attribute (" + folder.at("mine.py") + ", line 5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string path = write(folder, "mine.py", stepRule(c.body));
        // A new child for each case also means a new interpreter, so no module imported for an
        // earlier case is still loaded under the same name.
        EXPECT_EQ(inChild([&] { return stepOnce(path); }), c.outcome);
    }
}

TEST(PythonShim, AModuleOfAnotherShapeIsRefusedNamingWhatIsMissingAndWhere)
{
    TemporaryFolder folder("proxsteer-python");
    const std::string mine = folder.at("mine.py");
    // Stays in the folder for all the cases, but takes effect just in the one that imports it.
    write(folder, "helper.py", "x = 1\nraise RuntimeError('helper broke')\n");
    struct Case {
        std::string source, reason;
    };
    // The messages hold one line of printable ASCII whatever the exception says: the escape
    // character, the line end and the accented letter in the ValueError case come out as \x1b,
    // \x0a and \xe9.
    const Case cases[] = {
        {"x = 1\ny = (\n", "cannot be imported: SyntaxError: '(' was never closed (" + mine + ", line 2)"},
        {"import no_such_module_here\n",
         "cannot be imported: ModuleNotFoundError: No module named 'no_such_module_here' (" + mine + ", line 1)"},
        // An error in a helper beside it: the helper's line, and the module's own that imported it.
        {"\nimport helper\n", "cannot be imported: RuntimeError: helper broke (" + folder.at("helper.py") +
                                  ", line 2, from " + mine + ", line 2)"},
        {"raise ValueError('\\x1b[2J\\nsecond line \\u00e9')\n",
         "cannot be imported: ValueError: \\x1b[2J\\x0asecond line \\xe9 (" + mine + ", line 1)"},
        {"class Rul:\n    pass\n", "no class Rule: a rule in Python defines class Rule with a method "
                                   "step(self, readings) that returns (right, left) (docs/rules.md)"},
        {"Rule = 5\n", "Rule is an int, not a class"},
        {"class Rule:\n    pass\n", "class Rule has no method step(self, readings): a rule in Python defines it "
                                    "(docs/rules.md)"},
        {"class Rule:\n    step = 3\n", "Rule.step is an int, not a method step(self, readings)"},
        {"class Rule:\n    def step(self):\n        pass\n",
         "Rule.step (" + mine + ", line 2) cannot be called as step(self, readings)"},
        {"class Rule:\n    def step(self, r):\n        pass\n    def start(self):\n        pass\n",
         "Rule.start (" + mine + ", line 4) cannot be called as start(self, info)"},
        {"class Rule:\n    def step(self, r, extra):\n        pass\n",
         "Rule.step (" + mine + ", line 2) cannot be called as step(self, readings)"},
        {"class Rule:\n    name = 'two\\nlines'\n    def step(self, r):\n        pass\n",
         "the rule's name (Rule.name, or else the file's name without .py) is not 1 to 32 printable ASCII "
         "characters"},
        {"class Rule:\n    name = 7\n    def step(self, r):\n        pass\n", "Rule.name is an int, not a str"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        write(folder, "mine.py", c.source);
        // "refused: " shows that the fault was found on loading, before start or step was called.
        EXPECT_EQ(inChild([&] { return stepOnce(mine); }), "refused: " + c.reason);
    }
    // Defaults and other callables fit; the name comes from Rule.name, or else the file.
    write(folder, "mine.py",
          "class Rule:\n    name = 'given'\n    def step(self, r, gain=2, *more):\n        return gain, 0\n");
    // Called with the readings alone, gain keeps its default 2 and *more takes nothing: hence
    // "2,0".
    EXPECT_EQ(inChild([&] { return stepOnce(mine); }), "2,0");
    // The name is copied into a string inside the child, because the rule's pointers mean nothing
    // in the parent.
    EXPECT_EQ(inChild([&] {
                  std::string reason;
                  const proxsteer_rule* rule = load(mine, reason);
                  return rule ? std::string(rule->name) : reason;
              }),
              "given");
    // This module sets no Rule.name, so the file's name without .py is used.
    const std::string other = write(folder, "other_rule.py", stepRule("return 0, 0"));
    EXPECT_EQ(inChild([&] {
                  std::string reason;
                  const proxsteer_rule* rule = load(other, reason);
                  return rule ? std::string(rule->name) : reason;
              }),
              "other_rule");
}

// The rule for its hooks' tests: each instance keeps its robot and counts its steps; FAIL in the environment
// makes one hook raise.
constexpr char hooksRule[] = R"(import os
FAIL = os.environ.get("FAIL", "")

class Rule:
    def __init__(self):
        if FAIL == "init" and Rule.made == 1:
            raise RuntimeError("no second robot")
        Rule.made += 1
        self.steps = 0

    def start(self, info):
        if FAIL == "start":
            raise ValueError("needs --each")
        self.robot = info.robot
        self.gain = info.param("gain", 2.5)
        self.told = (info.robots, info.address, info.addresses, info.params)

    def step(self, r):
        self.steps += 1
        return self.robot * 100 + self.steps, int(self.gain * 10)

    def stop(self):
        print("stop", self.robot, self.steps, self.told, flush=True)
        if FAIL == "stop":
            raise OSError("disk full")

Rule.made = 0
)";

TEST(PythonShim, EachRobotHasAnInstanceOfItsOwnWithWhatStartWasToldAndEachHookFailureIsNamed)
{
    TemporaryFolder folder("proxsteer-python");
    const std::string path = write(folder, "hooks.py", hooksRule);
    const std::string outFile = folder.at("out.txt");
    // Two robots, three steps of robot 1 and one of robot 0: each instance counts its own.
    const std::string run = inChild([&] {
        // Moves descriptor 1 of the child to a file, so what the stop hooks print is kept apart
        // from the speeds, which go back through the pipe. The parent's own output is not touched.
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        std::string reason;
        const char* (*failure)() = nullptr;
        const proxsteer_rule* rule = load(path, reason, &failure);
        if (!rule) return reason;
        const proxsteer_start_info info = startInfo(2);
        // One call starts the rule for both robots; the module's start then runs once per
        // instance, with that robot's own info.
        if (rule->start(&info) != 0) return std::string(failure());
        std::string speeds;
        // Robot 1 steps three times around robot 0's one. The rule returns robot * 100 + its own
        // count, so shared counting would give 3 for robot 0 where 1 is expected.
        for (int robot : {1, 1, 0, 1}) {
            const proxsteer_step step = readings(robot);
            proxsteer_wheels wheels {};
            rule->step(&step, &wheels);
            speeds += std::to_string(wheels.right) + "," + std::to_string(wheels.left) + " ";
        }
        rule->stop();
        // A failure left behind by a step or by stop is added to the speeds, so it breaks the
        // comparison.
        return speeds + (failure() ? failure() : "");
    });
    // The second speed is int(2.5 * 10) = 25: no parameters are given, so param("gain", 2.5) falls
    // back to its default.
    EXPECT_EQ(run, "101,25 102,25 1,25 103,25 ");
    // The bracket holds what start was told: the number of robots, this robot's address, the
    // addresses of both, and the empty parameters.
    EXPECT_EQ(testsupport::readFile(outFile),
              "stop 0 1 (2, 3200, (3200, 3201), {})\nstop 1 3 (2, 3201, (3200, 3201), {})\n");

    struct Case {
        const char* fail;
        std::string outcome;
    };
    const Case cases[] = {
        {"init", "start failed: Rule() for robot 1 raised RuntimeError: no second robot (" + path + ", line 7)"},
        {"start", "start failed: start for robot 0 raised ValueError: needs --each (" + path + ", line 13)"},
        {"stop", "stop failed: stop for robot 0 raised OSError: disk full (" + path + ", line 25)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        EXPECT_EQ(inChild([&] {
                      // Set before load, because the module reads FAIL once, when it is imported.
                      // It is the child's environment that changes, so the next case starts
                      // without it.
                      setenv("FAIL", c.fail, 1);
                      freopen("/dev/null", "w", stdout); // the stop hook's line
                      std::string reason;
                      const char* (*failure)() = nullptr;
                      const proxsteer_rule* rule = load(path, reason, &failure);
                      if (!rule) return reason;
                      const proxsteer_start_info info = startInfo(2);
                      if (rule->start(&info) != 0) return std::string("start failed: ") + failure();
                      // With "stop" both instances raise, and the message expected is the one for
                      // robot 0.
                      rule->stop();
                      return std::string("stop failed: ") + (failure() ? failure() : "no failure");
                  }),
                  c.outcome);
    }
}

// What each of the program's signals is set to do.
std::string dispositions()
{
    std::string text;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGXFSZ}) {
        struct sigaction action {};
        // A null new action only reads the present one and changes nothing.
        sigaction(sig, nullptr, &action);
        // Handlers are compared by address, with SIG_DFL and SIG_IGN as numbers of their own. Both
        // texts to be compared are made in the same process, so equal numbers mean the same
        // handler.
        text += std::to_string(sig) + ":" + std::to_string(reinterpret_cast<uintptr_t>(action.sa_handler)) + " ";
    }
    return text;
}

// Does nothing when called: the test needs its address, one that differs from SIG_DFL and SIG_IGN.
void onSignal(int) {}

TEST(PythonShim, TheInterpreterLeavesTheProgramsSignalHandlersAndLoadsNumpysExtensionModules)
{
    TemporaryFolder folder("proxsteer-python");
    // numpy's extension modules need libpython's symbols, which the program's RTLD_LOCAL would hide from them.
    const std::string path = write(folder, "mine.py", R"(import sys, os
import numpy
class Rule:
    def step(self, r):
        assert __name__ != "__main__"
        assert sys.argv == [__file__], sys.argv
        assert sys.path[0] == os.path.dirname(os.path.abspath(__file__)), sys.path
        weights = numpy.array([[1, 0, 0, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0, 2]])
        return weights @ numpy.array(r.proximity)
)");
    EXPECT_EQ(inChild([&] {
                  struct sigaction mine {};
                  mine.sa_handler = onSignal;
                  // An interpreter that sets up signals puts a handler of its own on SIGINT, so a
                  // handler placed here beforehand would be seen to go.
                  sigaction(SIGINT, &mine, nullptr);
                  sigaction(SIGTERM, &mine, nullptr);
                  signal(SIGPIPE, SIG_IGN);
                  // Has to be taken before stepOnce, since the interpreter starts inside it.
                  const std::string before = dispositions();
                  const std::string speeds = stepOnce(path);
                  const std::string after = dispositions();
                  // Adds text when something changed, so one comparison covers both the handlers
                  // and the speeds. The weights pick proximity 0 once and proximity 7 twice: 100
                  // and 2 * 107 = 214, returned as a numpy array.
                  return speeds + (after == before ? "" : " handlers changed: " + before + "-> " + after);
              }),
              "100,214");
}

} // namespace
