/* SPDX-License-Identifier: MIT */
/* Rules for the loader's and the loop's tests, one shared object per variant (FIXTURE_*, see tests/CMakeLists.txt).
 * The working variant reads what to do from its environment:
 *   FIXTURE_SPEEDS=R,L    give these wheel speeds every step (default 10,20)
 *   FIXTURE_CRASH=KIND    after FIXTURE_STEPS steps (default 3): segv, bus, fpe, ill, abort, trap (a fault),
 *                         exit (exit(FIXTURE_STATUS), default 0), quick_exit, hang (never returns), slow (returns
 *                         after 800 ms)
 *   FIXTURE_THREAD=KIND   its start hook starts a thread that after FIXTURE_THREAD_MS (default 300) does segv,
 *                         abort, exit (exit(FIXTURE_STATUS)), kill (sends the process SIGSEGV), usr1 (sends it
 *                         SIGUSR1) or alarm (sets a timer whose SIGALRM comes 1 s later)
 *   FIXTURE_START=KIND    its start hook does segv, abort or exit (exit(FIXTURE_STATUS)) instead of starting
 *   FIXTURE_STOP=KIND     its stop hook does segv, abort or exit
 *   FIXTURE_LOAD=KIND     its constructor does segv or exit while the file is being loaded
 *   FIXTURE_MARK=FILE     its constructor creates FILE: the library's code ran
 *   FIXTURE_AGES=1        give as both speeds the age in ms of the oldest group that has arrived (at most 127)
 * and prints "fixture: start N" and "fixture: stop after N steps" from its hooks. */
#include <proxsteer/rule.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile int zero = 0, sink;

static int statusWanted(void)
{
    const char* status = getenv("FIXTURE_STATUS");
    return status ? atoi(status) : 0;
}

/* Does what `kind` names: a fault, abort or exit; false when it names none of them. */
static int misbehave(const char* kind)
{
    if (strcmp(kind, "segv") == 0) *(volatile int*)(size_t)zero = 1;
    if (strcmp(kind, "fpe") == 0) sink = (sink + 1000) / zero; /* a numerator the compiler cannot fold */
    if (strcmp(kind, "ill") == 0) __builtin_trap();
    if (strcmp(kind, "bus") == 0) raise(SIGBUS);
    if (strcmp(kind, "trap") == 0) raise(SIGTRAP);
    if (strcmp(kind, "abort") == 0) abort();
    if (strcmp(kind, "exit") == 0) exit(statusWanted());
    if (strcmp(kind, "quick_exit") == 0) quick_exit(statusWanted());
    if (strcmp(kind, "kill") == 0) kill(getpid(), SIGSEGV);
    if (strcmp(kind, "usr1") == 0) kill(getpid(), SIGUSR1);
    if (strcmp(kind, "alarm") == 0) alarm(1);
    return 0;
}

__attribute__((unused)) static void sleepMs(long ms)
{
    struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0) {}
}

__attribute__((constructor)) static void fixtureLoaded(void)
{
    const char* mark = getenv("FIXTURE_MARK");
    const char* load = getenv("FIXTURE_LOAD");
    if (mark) close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (load) misbehave(load);
}

#if defined(FIXTURE_NO_ENTRY)
int fixture_nothing_here(void)
{
    return 0;
}
#elif defined(FIXTURE_ENTRY_DATA)
/* The entry point's name on a variable: calling it would run data. */
__attribute__((visibility("default"))) const proxsteer_rule* proxsteer_rule_entry[4] = {0};
#else

static long steps;
static long crashAfter = 3;
static const char* crash;
static int right = 10, left = 20;
static int ages;

static void* misbehavingThread(void* kind)
{
    const char* after = getenv("FIXTURE_THREAD_MS");
    sleepMs(after ? atol(after) : 300);
    misbehave((const char*)kind);
    return NULL;
}

static int32_t fixtureStart(const proxsteer_start_info* info)
{
    const char* speeds = getenv("FIXTURE_SPEEDS");
    const char* after = getenv("FIXTURE_STEPS");
    const char* start = getenv("FIXTURE_START");
    const char* thread = getenv("FIXTURE_THREAD");
    if (speeds) sscanf(speeds, "%d,%d", &right, &left);
    if (after) crashAfter = atol(after);
    crash = getenv("FIXTURE_CRASH");
    ages = getenv("FIXTURE_AGES") != NULL;
    printf("fixture: start %d\n", (int)info->robots);
    fflush(stdout);
    if (start) misbehave(start);
    if (thread) {
        pthread_t id;
        if (pthread_create(&id, NULL, misbehavingThread, (void*)thread) == 0) pthread_detach(id);
    }
#if defined(FIXTURE_START_REFUSES)
    return 3;
#else
    return 0;
#endif
}

__attribute__((unused)) static void fixtureStep(const proxsteer_step* step, proxsteer_wheels* wheels)
{
    if (crash && ++steps > crashAfter) {
        if (strcmp(crash, "hang") == 0)
            for (;;) sink = sink + 1;
        if (strcmp(crash, "slow") == 0 && steps == crashAfter + 1) sleepMs(800);
        misbehave(crash);
    } else if (!crash) {
        ++steps;
    }
    wheels->right = right;
    wheels->left = left;
    if (ages) {
        uint32_t oldest = 0;
        for (int group = 0; group < PROXSTEER_GROUPS; ++group) {
            const uint32_t age = step->readings.group_age_ms[group];
            if (age != PROXSTEER_NEVER && age > oldest) oldest = age;
        }
        wheels->right = wheels->left = oldest > 127 ? 127 : (int)oldest;
    }
}

static void fixtureStop(void)
{
    const char* stop = getenv("FIXTURE_STOP");
    printf("fixture: stop after %ld steps\n", steps);
    fflush(stdout);
    if (stop) misbehave(stop);
}

static const proxsteer_rule fixture = {
#if defined(FIXTURE_VERSION)
    FIXTURE_VERSION,
#else
    PROXSTEER_RULE_VERSION,
#endif
#if defined(FIXTURE_BAD_NAME)
    "two\nlines",
#elif defined(FIXTURE_NAME_POINTER)
    (const char*)16, /* not a string */
#elif defined(FIXTURE_NAME)
    FIXTURE_NAME,
#else
    "fixture",
#endif
    fixtureStart,
#if defined(FIXTURE_NO_STEP)
    NULL,
#else
    fixtureStep,
#endif
    fixtureStop};

PROXSTEER_RULE_EXPORT const proxsteer_rule* proxsteer_rule_entry(void)
{
#if defined(FIXTURE_NULL)
    (void)&fixture;
    return NULL;
#elif defined(FIXTURE_BAD_POINTER)
    (void)&fixture;
    return (const proxsteer_rule*)(size_t)24; /* nothing there */
#elif defined(FIXTURE_ENTRY_CRASH)
    (void)&fixture;
    return *(const proxsteer_rule* volatile*)(size_t)zero;
#else
    return &fixture;
#endif
}
#endif
