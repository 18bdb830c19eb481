// SPDX-License-Identifier: MIT
#include "rule_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#ifndef _WIN32
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/stat.h>
#endif

#ifndef _WIN32
// A rule's fault: what its step did wrong, not a request from outside. SIGABRT is abort() (a failed assert).
constexpr int faultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int faultCount = sizeof faultSignals / sizeof faultSignals[0];
#endif

const char* faultName(int sig)
{
#ifndef _WIN32
    switch (sig) {
    case SIGSEGV: return "SIGSEGV (a bad memory access)";
    case SIGBUS: return "SIGBUS (a bad memory access)";
    case SIGFPE: return "SIGFPE (an arithmetic fault, such as a division by zero)";
    case SIGILL: return "SIGILL (an illegal instruction)";
    case SIGABRT: return "SIGABRT (abort, such as a failed assert)";
    default: break;
    }
#endif
    (void)sig;
    return "a signal";
}

// Prints why the rule file at `path` is refused.
static void refuseFile(const char* path, const char* reason)
{
    std::fprintf(stderr, "proxsteer: rule file '%s': %s\n", path, reason);
}

#ifdef _WIN32
const proxsteer_rule* loadRuleFile(const char* path)
{
    refuseFile(path, "loading a rule from a file needs dlopen, which this build for Windows lacks; the built-in "
                     "rules are there (--rule crossed)");
    return nullptr;
}

void guardRuleSteps() {}

int guardedStep(const proxsteer_rule* rule, const proxsteer_step* step, proxsteer_wheels* wheels)
{
    rule->step(step, wheels);
    return 0;
}
#else
// The fault handler's stack: a step that overflowed its own still gets a handler. Static: no dynamic memory.
constexpr size_t faultStackSize = 64 * 1024; // bytes, well above MINSIGSTKSZ
alignas(16) static char faultStack[faultStackSize];
static sigjmp_buf stepExit;
static pthread_t stepThread;                       // the thread in the step: a fault on another one is not the rule's
static volatile sig_atomic_t inStep;               // 1 while the rule's step runs: a fault at any other time is not its
static struct sigaction programAction[faultCount]; // what each fault signal did before the guard: put back for a
                                                   // fault that is not the rule's
static bool faultStackSet;

static void onFault(int sig, siginfo_t* info, void*)
{
    if (inStep && pthread_equal(pthread_self(), stepThread)) siglongjmp(stepExit, sig);
    // Not the rule's: the program's own action takes it, as without the guard. A fault of an instruction comes again
    // on return and meets it; a signal that was sent (kill, raise, abort) is sent again, pending until return.
    for (int n = 0; n < faultCount; ++n)
        if (faultSignals[n] == sig) sigaction(sig, &programAction[n], nullptr);
    if (info->si_code <= 0) raise(sig); // SI_USER, SI_TKILL, SI_QUEUE: sent, not an instruction's fault
}

void guardRuleSteps()
{
    struct sigaction guard {};
    guard.sa_sigaction = onFault;
    guard.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&guard.sa_mask);
    for (int n = 0; n < faultCount; ++n) sigaction(faultSignals[n], &guard, &programAction[n]);
}

int guardedStep(const proxsteer_rule* rule, const proxsteer_step* step, proxsteer_wheels* wheels)
{
    if (!faultStackSet) { // the stack is the thread's: set on the loop's thread, at its first step
        stack_t stack {};
        stack.ss_sp = faultStack;
        stack.ss_size = sizeof faultStack;
        faultStackSet = sigaltstack(&stack, nullptr) == 0; // without it a handler still runs, on the step's stack
    }
    stepThread = pthread_self();
    // The mask is not saved (that is a system call per step): the jump leaves the caught signal blocked, as the
    // handler's entry did, and it is unblocked below. No other signal was added to the mask.
    const int sig = sigsetjmp(stepExit, 0);
    if (sig == 0) {
        inStep = 1;
        rule->step(step, wheels);
        inStep = 0;
        return 0;
    }
    inStep = 0;
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, sig);
    pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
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

constexpr size_t reasonLength = 512; // bytes of a refusal's reason

// The shared object at `path`, opened; nullptr after its refusal.
static void* openRuleObject(const char* path)
{
    char reason[reasonLength];
    struct stat status {};
    if (stat(path, &status) != 0) {
        std::snprintf(reason, sizeof reason, "cannot be read (%s)", std::strerror(errno));
        refuseFile(path, reason);
        return nullptr;
    }
    // dlopen searches the library path for a name without a '/': the user meant the file here.
    static char here[PATH_MAX];
    const char* name = path;
    if (!std::strchr(path, '/')) {
        const int n = std::snprintf(here, sizeof here, "./%s", path);
        if (n < 0 || static_cast<size_t>(n) >= sizeof here) {
            refuseFile(path, "the path is too long");
            return nullptr;
        }
        name = here;
    }
    void* object = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!object) {
        const char* error = dlerror();
        // dlerror's text, cut to its first line.
        const int firstLine = error ? static_cast<int>(std::strcspn(error, "\n")) : 0;
        std::snprintf(reason, sizeof reason, "not a shared object this program can load (%.*s)", firstLine,
                      error ? error : "");
        refuseFile(path, reason);
    }
    return object;
}

// Why the rule an entry point returned is refused (written into `reason`, of `size` bytes, where it is made up),
// or nullptr when it is taken.
static const char* ruleRefusal(const proxsteer_rule* rule, char* reason, size_t size)
{
    if (!rule) return PROXSTEER_RULE_ENTRY_NAME " returned NULL, no rule";
    if (rule->version != PROXSTEER_RULE_VERSION) {
        std::snprintf(reason, size,
                      "built for rule interface version %u (this program takes %d): rebuild it against this "
                      "program's <proxsteer/rule.h>",
                      rule->version, PROXSTEER_RULE_VERSION);
        return reason;
    }
    if (!rule->step) return "the rule has no step function";
    if (!printableName(rule->name)) {
        std::snprintf(reason, size, "the rule's name is missing or not 1 to %d printable ASCII characters",
                      ruleNameLimit);
        return reason;
    }
    return nullptr;
}

const proxsteer_rule* loadRuleFile(const char* path)
{
    void* object = openRuleObject(path);
    if (!object) return nullptr;
    // POSIX lets a function's address travel through void*.
    void* symbol = dlsym(object, PROXSTEER_RULE_ENTRY_NAME);
    if (!symbol) {
        refuseFile(path, "no entry point " PROXSTEER_RULE_ENTRY_NAME " (define it with PROXSTEER_RULE_DEFINE from "
                         "<proxsteer/rule.h>)");
        return nullptr;
    }
    proxsteer_rule_entry_fn entry;
    static_assert(sizeof entry == sizeof symbol);
    std::memcpy(&entry, &symbol, sizeof entry);
    const proxsteer_rule* rule = entry();
    char reason[reasonLength];
    if (const char* refusal = ruleRefusal(rule, reason, sizeof reason)) {
        refuseFile(path, refusal);
        return nullptr;
    }
    return rule;
}
#endif
