// SPDX-License-Identifier: MIT
// A rule of the user's own: a shared object loaded with --rule FILE.so, and the guard its code runs under.
#pragma once

#include <cstdint>

#include "proxsteer/rule.h"

constexpr int ruleNameLimit = 32; // characters of a rule's name, printable ASCII

// The parts of a rule's code, as the guard names them in its lines.
// `outside`: none of its parts ran on the loop's thread (a signal of the rule's came there between them). `import`: a
// rule in Python's interpreter started and its module imported (rule_python.h).
enum class RulePart : uint8_t { none, load, entry, description, start, step, stop, outside, import };
// How a rule ended the program: a fault (SIGSEGV, abort, ...), exit() or quick_exit(), a step that did not return
// within stepTimeLimit (loop.h), a rule in Python's hook that raised an exception or a step of it that returned no
// speeds (`failed`: pythonRuleFailure says which).
enum class RuleEndKind : uint8_t { none, fault, exit, quickExit, overrun, failed };
struct RuleEnd {
    RuleEndKind kind;
    RulePart part;  // where on the loop's thread; none for a thread of the rule's own
    bool ownThread; // on a thread other than the loop's
    int robot;      // the robot whose step it was, else -1
    int code;       // the signal, or exit's status
};

// Checks the file at `path` (rule_file_check.h: its folders, owner, mode, type and ELF content) before the loader
// sees it, then loads it (RTLD_NOW, RTLD_LOCAL) and reads the rule it describes under the guard: its entry point,
// interface version, step function and name, copied. The rule, or nullptr after one line on stderr naming the file
// and the reason. A crash or exit() while it is loaded or described ends the program here with one line and exit
// status 2 (no device was touched). The object stays loaded until the program ends.
const proxsteer_rule* loadRuleFile(const char* path);
// Checks the shared object at `path` as loadRuleFile does and loads it under the guard: the object, or nullptr with
// the reason (one line, in the program's words) in `reason`, of `size` bytes. A crash or exit() while it is loaded
// ends the program as there. For a shared object of the program's own that a rule needs (the Python rule's shim).
void* loadCheckedObject(const char* path, char* reason, size_t size);
// Runs `call(context)` as the rule's part `part` under the guard, before any device is touched: a crash or exit()
// there ends the program with one line and exit status 2.
void guardedBeforeRun(RulePart part, void (*call)(void* context), void* context);

// Installs the guard, once, from the loop's thread, before the rule is loaded: the fault handlers (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, on an alternate signal stack) and the exit handlers (exit, quick_exit).
// A fault or exit() on the loop's thread in the rule's code is its end (see guardedStep, guardedCall and
// setRuleEndAction); one on any other thread is the rule's (the program's own threads block the signals): it is
// noted (ruleEnd), the loop is asked to stop, and that thread waits for the program to end. A fault of the loop's
// thread outside the rule's code, or a signal sent from another process, goes to the action the signal had before.
void guardRuleSteps();
// What the program does when the rule called exit() on the loop's thread in one of its parts: never returns. Set
// once, before the rule is loaded.
using RuleEndAction = void (*)();
void setRuleEndAction(RuleEndAction action);
// Runs `call(context)` as the rule's part `part` with the guard armed on the loop's thread: 0, or the signal that
// ended it (its state is then left behind).
int guardedCall(RulePart part, void (*call)(void* context), void* context);
// Runs the loaded rule's step as guardedCall does. While it runs the watchdog may take the link over (takeStepGate):
// then this thread never leaves here, and never reaches the USB library again.
int guardedStep(const proxsteer_rule* rule, const proxsteer_step* step, proxsteer_wheels* wheels);
// The name of a signal the guard catches ("SIGSEGV (a bad memory access)"), or "a signal".
const char* faultName(int sig);
// A signal the guard catches that is no fault but ends the program by default (SIGQUIT, SIGUSR1, SIGALRM, ...).
bool endingSignal(int sig);

// The first way the rule ended the program, noted once by whoever saw it (from a signal handler too); later ones are
// not kept. True when this one was the first.
bool noteRuleEnd(const RuleEnd& end);
// Whether one was noted, and which (kind none before).
bool ruleEnded();
RuleEnd ruleEnd();
// Forgets the rule end, as a fresh process has none; for a test.
void resetRuleEnd();

// The step gate, shared by the loop's thread and the watchdog: its value changes at every step's start and end; a
// value with stepGateOpen set says a step runs. takeStepGate: the caller takes the link from a step that has had the
// value `seen` all along (true), after which that step's thread stops where it is.
constexpr uint64_t stepGateOpen = 1;
uint64_t stepGateNow();
bool takeStepGate(uint64_t seen);
// The robot of the step that runs or last ran.
int steppingRobot();
// Waits at most `ms` for a rule end noted on another thread (sem_post from its handler): true when one came.
bool awaitRuleEvent(int32_t ms);
