// SPDX-License-Identifier: MIT
#include "rule_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <setjmp.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#endif

#include "link.h"
#include "quoted.h"
#include "rule_file_check.h"
#include "stop.h"

#ifndef _WIN32
// A rule's fault: what its code did wrong, not a request from outside. SIGABRT is abort() (a failed assert),
// SIGTRAP a trap instruction, SIGSYS a system call refused.
// After them the signals whose default action ends the program that the program neither uses nor catches otherwise:
// a rule's when the process sent them itself (kill, raise) or the kernel did for it (a timer of the rule's), not
// when another process or the terminal (Ctrl-\ for SIGQUIT) sent them.
constexpr int faultSignals[] = {SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP,   SIGSYS,  SIGABRT,
                                SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO};
constexpr int faultCount = sizeof faultSignals / sizeof faultSignals[0];
constexpr int firstEndingSignal = 7; // faultSignals[7] on: not faults
#endif

const char* faultName(int sig)
{
#ifndef _WIN32
    switch (sig) {
    case SIGSEGV: return "SIGSEGV (a bad memory access)";
    case SIGBUS: return "SIGBUS (a bad memory access)";
    case SIGFPE: return "SIGFPE (an arithmetic fault, such as a division by zero)";
    case SIGILL: return "SIGILL (an illegal instruction)";
    case SIGTRAP: return "SIGTRAP (a trap instruction)";
    case SIGSYS: return "SIGSYS (a system call the system refused)";
    case SIGABRT: return "SIGABRT (abort, such as a failed assert)";
    case SIGQUIT: return "SIGQUIT (a signal that ends the program, sent by the rule)";
    case SIGUSR1: return "SIGUSR1 (a signal that ends the program, sent by the rule)";
    case SIGUSR2: return "SIGUSR2 (a signal that ends the program, sent by the rule)";
    case SIGALRM: return "SIGALRM (a timer's signal, which ends the program)";
    case SIGVTALRM: return "SIGVTALRM (a timer's signal, which ends the program)";
    case SIGPROF: return "SIGPROF (a timer's signal, which ends the program)";
    case SIGIO: return "SIGIO (a signal that ends the program)";
    default: break;
    }
#endif
    (void)sig;
    return "a signal";
}

// The first rule end: 0 none, 1 being written, 2 written. Lock-free: signal handlers on any thread note it.
static std::atomic<int> endState {0};
static RuleEnd endNoted;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the guard's handlers may only touch lock-free atomics");

bool noteRuleEnd(const RuleEnd& end)
{
    int none = 0;
    if (!endState.compare_exchange_strong(none, 1)) return false;
    endNoted = end;
    endState.store(2, std::memory_order_release);
    return true;
}

bool ruleEnded()
{
    return endState.load(std::memory_order_acquire) == 2;
}

RuleEnd ruleEnd()
{
    if (!ruleEnded()) return RuleEnd {RuleEndKind::none, RulePart::none, false, -1, 0};
    return endNoted;
}

void resetRuleEnd()
{
    endState = 0;
}

// The step gate (see rule_file.h): the loop's thread opens it at a step's start and closes it at its end, each a
// new value; whoever takes it from an open step owns the link from then on.
static std::atomic<uint64_t> gate {0};
constexpr uint64_t gateTaken = ~uint64_t {0} << 1; // never a value of an open gate, nor of a closed one in use
[[maybe_unused]] static uint64_t gateSteps = 0;    // the loop's thread's: twice the steps begun
static std::atomic<int> robotInStep {-1};

uint64_t stepGateNow()
{
    return gate.load(std::memory_order_acquire);
}

bool takeStepGate(uint64_t seen)
{
    return (seen & stepGateOpen) != 0 && gate.compare_exchange_strong(seen, gateTaken, std::memory_order_acq_rel);
}

int steppingRobot()
{
    return robotInStep.load(std::memory_order_relaxed);
}

bool endingSignal(int sig)
{
#ifndef _WIN32
    for (int n = firstEndingSignal; n < faultCount; ++n)
        if (faultSignals[n] == sig) return true;
#endif
    (void)sig;
    return false;
}

// Prints why the rule file at `path` is refused, the path quoted.
static void refuseFile(const char* path, const char* reason)
{
    char shown[shownPathSize];
    quoteText(shown, sizeof shown, path, std::strlen(path), quotedPathLength);
    std::fprintf(stderr, "proxsteer: rule file %s: %s\n", shown, reason);
}

#ifdef _WIN32
const proxsteer_rule* loadRuleFile(const char* path)
{
    refuseFile(path, "loading a rule from a file needs dlopen, which this build for Windows lacks; the built-in "
                     "rules are there (--rule crossed)");
    return nullptr;
}

void* loadCheckedObject(const char*, char* reason, size_t size)
{
    std::snprintf(reason, size, "loading a shared object needs dlopen, which this build for Windows lacks");
    return nullptr;
}

void guardedBeforeRun(RulePart, void (*call)(void*), void* context)
{
    call(context);
}

void guardRuleSteps() {}
void setRuleEndAction(RuleEndAction) {}

int guardedCall(RulePart, void (*call)(void*), void* context)
{
    call(context);
    return 0;
}

int guardedStep(const proxsteer_rule* rule, const proxsteer_step* step, proxsteer_wheels* wheels)
{
    rule->step(step, wheels);
    return 0;
}

bool awaitRuleEvent(int32_t ms)
{
    Sleep(static_cast<DWORD>(ms));
    return false;
}
#else
// The fault handler's stack: a step that overflowed its own still gets a handler. Static: no dynamic memory.
constexpr size_t faultStackSize = 64 * 1024; // bytes, well above MINSIGSTKSZ
alignas(16) static char faultStack[faultStackSize];
static sigjmp_buf partExit;
static pthread_t loopThread;                       // the thread the guard was installed on: the loop's
static volatile sig_atomic_t partRunning;          // the RulePart the loop's thread runs (none: the program's own)
static struct sigaction programAction[faultCount]; // what each fault signal did before the guard: put back for a
                                                   // fault that is not the rule's
static bool guardInstalled;
static RuleEndAction endAction;
static sem_t ruleEvent; // posted by a handler on another thread: the watchdog looks at once

void setRuleEndAction(RuleEndAction action)
{
    endAction = action;
}

// This thread waits here until the program ends (by _exit, from the thread that stops the robots).
[[noreturn]] static void park()
{
    for (;;) pause();
}

static bool onLoopThread()
{
    return guardInstalled && pthread_equal(pthread_self(), loopThread) != 0;
}

// A rule end on a thread other than the loop's: noted, the loop asked to stop (the watchdog looks at once, for a
// step that may not return), and this thread waits for the end.
[[noreturn]] static void endFromOwnThread(RuleEndKind kind, int code)
{
    noteRuleEnd(RuleEnd {kind, RulePart::none, true, -1, code});
    stopState.requested = 1;
    sem_post(&ruleEvent); // async-signal-safe
    park();
}

// What the program's own action does with `sig`, as without the guard: put back, and for a signal that was sent
// (kill, raise, abort: SI_USER, SI_TKILL, SI_QUEUE) sent again, pending until return; a fault of an instruction
// comes again on return and meets it.
static void programsOwn(int sig, const siginfo_t* info)
{
    for (int n = 0; n < faultCount; ++n)
        if (faultSignals[n] == sig) sigaction(sig, &programAction[n], nullptr);
    if (info->si_code <= 0) raise(sig);
}

// A signal of the ending kind (not a fault) outside the rule's code: the rule's unless another process or the
// terminal sent it. The loop is told; the thread it came to goes on.
static void onEndingSignal(int sig, const siginfo_t* info)
{
    const bool fromOutside = (info->si_code <= 0 && info->si_pid != getpid()) ||
                             (sig == SIGQUIT && info->si_code == SI_KERNEL); // Ctrl-\ at the terminal
    if (fromOutside) {
        programsOwn(sig, info);
        return;
    }
    const bool loop = onLoopThread();
    noteRuleEnd(RuleEnd {RuleEndKind::fault, loop ? RulePart::outside : RulePart::none, !loop, -1, sig});
    stopState.requested = 1;
    sem_post(&ruleEvent);
}

static void onFault(int sig, siginfo_t* info, void*)
{
    const bool loop = onLoopThread();
    if (loop && partRunning != static_cast<sig_atomic_t>(RulePart::none)) siglongjmp(partExit, sig);
    if (endingSignal(sig)) {
        onEndingSignal(sig, info);
        return;
    }
    // Sent by another process (kill), or the loop's thread's own fault outside the rule's code: not the rule's.
    const bool sentBySelf = info->si_code == SI_USER && info->si_pid == getpid(); // kill() from a rule's thread
    const bool fromOutside = info->si_code <= 0 && info->si_pid != getpid();
    if (fromOutside || (loop && !sentBySelf)) {
        programsOwn(sig, info);
        return;
    }
    if (loop) { // the rule's thread sent the process a fault signal and the loop's thread got it: the loop ends
        noteRuleEnd(RuleEnd {RuleEndKind::fault, RulePart::none, true, -1, sig});
        stopState.requested = 1;
        sem_post(&ruleEvent);
        return;
    }
    endFromOwnThread(RuleEndKind::fault, sig);
}

// exit() or quick_exit() (`kind`, with `status`; -1 when not known). On the loop's thread outside the rule's code it
// is the program's own end: nothing to do unless a rule end came from another thread meanwhile.
static void onExit(RuleEndKind kind, int status)
{
    if (!guardInstalled) return;
    if (!onLoopThread()) endFromOwnThread(kind, status);
    const auto part = static_cast<RulePart>(partRunning);
    partRunning = static_cast<sig_atomic_t>(RulePart::none);
    if (part == RulePart::none && !ruleEnded()) return;
    if (part == RulePart::step && !takeStepGate(gate.load(std::memory_order_acquire)))
        park(); // the watchdog took the link from this step first: it ends the program
    if (part != RulePart::none)
        noteRuleEnd(RuleEnd {kind, part, false, part == RulePart::step ? steppingRobot() : -1, status});
    if (endAction) endAction(); // never returns
}

#ifdef __GLIBC__
static void onExitStatus(int status, void*)
{
    onExit(RuleEndKind::exit, status);
}
#else
static void onExitStatus()
{
    onExit(RuleEndKind::exit, -1);
}
#endif

static void onQuickExit()
{
    onExit(RuleEndKind::quickExit, -1);
}

void guardRuleSteps()
{
    if (guardInstalled) return;
    loopThread = pthread_self();
    stack_t stack {};
    stack.ss_sp = faultStack;
    stack.ss_size = sizeof faultStack;
    sigaltstack(&stack, nullptr); // without it a handler still runs, on the faulting stack
    sem_init(&ruleEvent, 0, 0);
    struct sigaction guard {};
    guard.sa_sigaction = onFault;
    guard.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&guard.sa_mask);
    for (int n = 0; n < faultCount; ++n) sigaction(faultSignals[n], &guard, &programAction[n]);
        // Registered after the program's own: they run first.
#ifdef __GLIBC__
    on_exit(onExitStatus, nullptr);
#else
    std::atexit(onExitStatus);
#endif
    std::at_quick_exit(onQuickExit);
    guardInstalled = true;
}

bool awaitRuleEvent(int32_t ms)
{
    constexpr int64_t nanosecondsPerMillisecond = 1000000, nanosecondsPerSecond = 1000000000;
    timespec until {};
    clock_gettime(CLOCK_REALTIME, &until); // sem_timedwait's clock
    int64_t ns = until.tv_nsec + ms * nanosecondsPerMillisecond;
    until.tv_sec += static_cast<time_t>(ns / nanosecondsPerSecond);
    until.tv_nsec = static_cast<long>(ns % nanosecondsPerSecond);
    return sem_timedwait(&ruleEvent, &until) == 0;
}

// After a jump out of the rule's code: the caught signal is unblocked (the jump does not restore the mask, which
// would be a system call per step; the handler's entry had blocked it, and nothing else).
static void unblock(int sig)
{
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, sig);
    pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
}

int guardedCall(RulePart part, void (*call)(void*), void* context)
{
    const int sig = sigsetjmp(partExit, 0);
    if (sig == 0) {
        partRunning = static_cast<sig_atomic_t>(part);
        call(context);
        partRunning = static_cast<sig_atomic_t>(RulePart::none);
        return 0;
    }
    partRunning = static_cast<sig_atomic_t>(RulePart::none);
    unblock(sig);
    return sig;
}

int guardedStep(const proxsteer_rule* rule, const proxsteer_step* step, proxsteer_wheels* wheels)
{
    gateSteps += 2;
    const uint64_t open = gateSteps | stepGateOpen;
    robotInStep.store(step->robot, std::memory_order_relaxed);
    const int sig = sigsetjmp(partExit, 0);
    if (sig == 0) {
        partRunning = static_cast<sig_atomic_t>(RulePart::step);
        gate.store(open, std::memory_order_release); // what the loop wrote before is the watchdog's once it takes it
        rule->step(step, wheels);
        partRunning = static_cast<sig_atomic_t>(RulePart::none);
    } else {
        partRunning = static_cast<sig_atomic_t>(RulePart::none);
        unblock(sig);
    }
    uint64_t expected = open;
    if (!gate.compare_exchange_strong(expected, gateSteps, std::memory_order_acq_rel))
        park(); // the watchdog took the link while the step ran: it stops the robots and ends the program
    return sig;
}

// A name of ruleNameLimit printable ASCII characters at most, at least one.
static bool printableName(const char* name)
{
    if (!name || name[0] == '\0') return false;
    for (int n = 0; name[n] != '\0'; ++n)
        if (n == ruleNameLimit || name[n] < ' ' || name[n] > '~') return false;
    return true;
}

// What loading the file leaves: the object, or the loader's first line.
constexpr size_t loaderErrorLength = 1024; // bytes of the loader's message kept
struct Loading {
    const char* path;
    void* object;
    char error[loaderErrorLength];
};

static void openObject(void* context)
{
    auto* load = static_cast<Loading*>(context);
    load->object = dlopen(load->path, RTLD_NOW | RTLD_LOCAL);
    if (load->object) return;
    const char* error = dlerror();
    std::snprintf(load->error, sizeof load->error, "%.*s", error ? static_cast<int>(std::strcspn(error, "\n")) : 0,
                  error ? error : "");
}

// The part of the loader's `error` after `mark`, up to `end` (or its end), quoted into `out`.
static void quotedPart(const char* error, const char* mark, const char* end, char* out, size_t size)
{
    const char* from = std::strstr(error, mark);
    from = from ? from + std::strlen(mark) : error;
    quoteText(out, size, from, std::strcspn(from, end), quotedPathLength);
}

// The loader's refusal of the file at `path` (which passed the checks) in the program's words.
static const char* loaderRefusal(const char* error, const char* path, char* reason, size_t size)
{
    char quoted[shownPathSize];
    if (const char* mark = std::strstr(error, ": cannot open shared object file")) {
        if (static_cast<size_t>(mark - error) != std::strlen(path) || std::strncmp(error, path, mark - error) != 0) {
            quoteText(quoted, sizeof quoted, error, static_cast<size_t>(mark - error), quotedPathLength);
            std::snprintf(reason, size,
                          "it needs the library %s, which the loader cannot find: install it, or name its folder "
                          "in LD_LIBRARY_PATH or in the rule's RUNPATH",
                          quoted);
            return reason;
        }
    }
    if (std::strstr(error, "undefined symbol: ")) {
        quotedPart(error, "undefined symbol: ", ",", quoted, sizeof quoted);
        std::snprintf(reason, size,
                      "it uses the symbol %s, which neither the program nor the libraries it needs define: link the "
                      "rule with the library that has it",
                      quoted);
        return reason;
    }
    if (std::strstr(error, "cannot enable executable stack"))
        return "it asks for an executable stack, which this system refuses: build it with -Wl,-z,noexecstack";
    // Anything else in the loader's own words, without the file's path in front.
    const size_t pathLength = std::strlen(path);
    const char* text =
        std::strncmp(error, path, pathLength) == 0 && error[pathLength] == ':' ? error + pathLength + 1 : error;
    while (*text == ' ') ++text;
    quoteText(quoted, sizeof quoted, text, std::strlen(text), quotedPathLength);
    std::snprintf(reason, size, "the loader refused it: %s", quoted);
    return reason;
}

// A crash while the rule is loaded or described: its end, before any device (see setRuleEndAction).
[[noreturn]] static void crashedBeforeRun(RulePart part, int sig)
{
    noteRuleEnd(RuleEnd {RuleEndKind::fault, part, false, -1, sig});
    if (endAction) endAction();
    _exit(2);
}

// The entry point's symbol, checked to be a function: nullptr after a refusal.
static proxsteer_rule_entry_fn entryPoint(void* object, const char* path)
{
    void* symbol = dlsym(object, PROXSTEER_RULE_ENTRY_NAME);
    if (!symbol) {
        refuseFile(path, "no entry point " PROXSTEER_RULE_ENTRY_NAME " (define it with PROXSTEER_RULE_DEFINE from "
                         "<proxsteer/rule.h>)");
        return nullptr;
    }
    Dl_info info {};
#if UINTPTR_MAX == UINT64_MAX
    using Sym = Elf64_Sym;
#else
    using Sym = Elf32_Sym;
#endif
    void* found = nullptr;
    const Sym* entry = nullptr;
    if (dladdr1(symbol, &info, &found, RTLD_DL_SYMENT) != 0) entry = static_cast<const Sym*>(found);
    if (entry != nullptr) {
        const unsigned type = ELF64_ST_TYPE(entry->st_info);
        if (type != STT_FUNC && type != STT_GNU_IFUNC && type != STT_NOTYPE) {
            refuseFile(path, PROXSTEER_RULE_ENTRY_NAME " is not a function but data: define it with "
                                                       "PROXSTEER_RULE_DEFINE from <proxsteer/rule.h>");
            return nullptr;
        }
    }
    // POSIX lets a function's address travel through void*.
    proxsteer_rule_entry_fn function;
    static_assert(sizeof function == sizeof symbol);
    std::memcpy(&function, &symbol, sizeof function);
    return function;
}

// The rule the entry point describes, copied with its name: the program reads neither again.
static proxsteer_rule described;
static char describedName[ruleNameLimit + 1];
struct Describing {
    proxsteer_rule_entry_fn entry;
    const proxsteer_rule* rule;
    bool named; // its name is 1 to ruleNameLimit printable characters
};

static void callEntry(void* context)
{
    auto* d = static_cast<Describing*>(context);
    d->rule = d->entry();
}

static void copyDescription(void* context)
{
    auto* d = static_cast<Describing*>(context);
    described = *d->rule;
    d->named = printableName(described.name);
    if (d->named) std::snprintf(describedName, sizeof describedName, "%s", described.name);
    described.name = describedName;
}

// Why the rule described is refused (written into `reason`, of `size` bytes, where it is made up), or nullptr.
static const char* ruleRefusal(const Describing& d, char* reason, size_t size)
{
    if (d.rule == nullptr) return PROXSTEER_RULE_ENTRY_NAME " returned NULL, no rule";
    if (described.version != PROXSTEER_RULE_VERSION) {
        std::snprintf(reason, size,
                      "built for rule interface version %u (this program takes %d): rebuild it against this "
                      "program's <proxsteer/rule.h>",
                      described.version, PROXSTEER_RULE_VERSION);
        return reason;
    }
    if (!described.step) return "the rule has no step function";
    if (!d.named) {
        std::snprintf(reason, size, "the rule's name is missing or not 1 to %d printable ASCII characters",
                      ruleNameLimit);
        return reason;
    }
    return nullptr;
}

void* loadCheckedObject(const char* path, char* reason, size_t size)
{
    static char realPath[PATH_MAX];
    static Loading load;
    if (const char* refusal = ruleFileRefusal(path, realPath, reason, size)) {
        if (refusal != reason) std::snprintf(reason, size, "%s", refusal);
        return nullptr;
    }
    load = Loading {realPath, nullptr, {}};
    if (const int sig = guardedCall(RulePart::load, openObject, &load); sig != 0) crashedBeforeRun(RulePart::load, sig);
    if (!load.object) {
        const char* refusal = loaderRefusal(load.error, realPath, reason, size);
        if (refusal != reason) std::snprintf(reason, size, "%s", refusal);
    }
    return load.object;
}

void guardedBeforeRun(RulePart part, void (*call)(void*), void* context)
{
    if (const int sig = guardedCall(part, call, context); sig != 0) crashedBeforeRun(part, sig);
}

const proxsteer_rule* loadRuleFile(const char* path)
{
    char reason[ruleRefusalLength];
    void* object = loadCheckedObject(path, reason, sizeof reason);
    if (!object) {
        refuseFile(path, reason);
        return nullptr;
    }
    Describing d {entryPoint(object, path), nullptr, false};
    if (!d.entry) return nullptr;
    if (const int sig = guardedCall(RulePart::entry, callEntry, &d); sig != 0) crashedBeforeRun(RulePart::entry, sig);
    if (d.rule != nullptr)
        if (const int sig = guardedCall(RulePart::description, copyDescription, &d); sig != 0)
            crashedBeforeRun(RulePart::description, sig);
    if (const char* refusal = ruleRefusal(d, reason, sizeof reason)) {
        refuseFile(path, refusal);
        return nullptr;
    }
    return &described;
}
#endif
