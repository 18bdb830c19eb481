// SPDX-License-Identifier: MIT
#include "rule_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#ifndef _WIN32
#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#endif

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
#else
// A name of ruleNameLimit printable ASCII characters at most, at least one.
static bool printableName(const char* name)
{
    if (!name || name[0] == '\0') return false;
    for (int n = 0; name[n] != '\0'; ++n)
        if (n == ruleNameLimit || name[n] < ' ' || name[n] > '~') return false;
    return true;
}

const proxsteer_rule* loadRuleFile(const char* path)
{
    constexpr size_t reasonLength = 512;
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
        return nullptr;
    }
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
    if (!rule) {
        refuseFile(path, PROXSTEER_RULE_ENTRY_NAME " returned NULL, no rule");
        return nullptr;
    }
    if (rule->version != PROXSTEER_RULE_VERSION) {
        std::snprintf(reason, sizeof reason,
                      "built for rule interface version %u (this program takes %d): rebuild it against this "
                      "program's <proxsteer/rule.h>",
                      rule->version, PROXSTEER_RULE_VERSION);
        refuseFile(path, reason);
        return nullptr;
    }
    if (!rule->step) {
        refuseFile(path, "the rule has no step function");
        return nullptr;
    }
    if (!printableName(rule->name)) {
        std::snprintf(reason, sizeof reason, "the rule's name is missing or not 1 to %d printable ASCII characters",
                      ruleNameLimit);
        refuseFile(path, reason);
        return nullptr;
    }
    return rule;
}
#endif
