/* SPDX-License-Identifier: MIT */
/* Rules for the loader's and the loop's tests, one shared object per variant (FIXTURE_*, see tests/CMakeLists.txt).
 * The working variant reads what to do from its environment:
 *   FIXTURE_SPEEDS=R,L   give these wheel speeds every step (default 10,20)
 *   FIXTURE_CRASH=KIND   after FIXTURE_STEPS steps (default 3): segv, bus, fpe, ill or abort
 *   FIXTURE_AGES=1       give as both speeds the age in ms of the oldest group that has arrived (at most 127)
 * and prints "fixture: start N" and "fixture: stop after N steps" from its hooks. */
#include <proxsteer/rule.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(FIXTURE_NO_ENTRY)
int fixture_nothing_here(void)
{
    return 0;
}
#else

static long steps;
static long crashAfter = 3;
static const char* crash;
static int right = 10, left = 20;
static int ages;

static int32_t fixtureStart(const proxsteer_start_info* info)
{
    const char* speeds = getenv("FIXTURE_SPEEDS");
    const char* after = getenv("FIXTURE_STEPS");
    if (speeds) sscanf(speeds, "%d,%d", &right, &left);
    if (after) crashAfter = atol(after);
    crash = getenv("FIXTURE_CRASH");
    ages = getenv("FIXTURE_AGES") != NULL;
    printf("fixture: start %d\n", (int)info->robots);
    fflush(stdout);
#if defined(FIXTURE_START_REFUSES)
    return 3;
#else
    return 0;
#endif
}

static volatile int zero = 0, sink;

__attribute__((unused)) static void fixtureStep(const proxsteer_step* step, proxsteer_wheels* wheels)
{
    if (crash && ++steps > crashAfter) {
        if (strcmp(crash, "segv") == 0) *(volatile int*)(size_t)zero = 1;
        if (strcmp(crash, "fpe") == 0) sink = (sink + 1000) / zero; /* a numerator the compiler cannot fold */
        if (strcmp(crash, "ill") == 0) __builtin_trap();
        if (strcmp(crash, "bus") == 0) raise(SIGBUS);
        if (strcmp(crash, "abort") == 0) abort();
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
    printf("fixture: stop after %ld steps\n", steps);
    fflush(stdout);
}

static const proxsteer_rule fixture = {
#if defined(FIXTURE_VERSION)
    FIXTURE_VERSION,
#else
    PROXSTEER_RULE_VERSION,
#endif
#if defined(FIXTURE_BAD_NAME)
    "two\nlines",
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
#else
    return &fixture;
#endif
}
#endif
