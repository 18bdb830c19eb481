// SPDX-License-Identifier: MIT
#include "rule_python.h"

#include <cstdio>
#include <cstring>
#ifndef _WIN32
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>
#endif

#include "python_shim.h"
#include "quoted.h"
#include "rule_file.h"
#include "rule_file_check.h"

bool isPythonRuleFile(const char* path)
{
    constexpr char ending[] = ".py";
    const size_t length = std::strlen(path), endingLength = sizeof ending - 1;
    return length > endingLength && std::strcmp(path + length - endingLength, ending) == 0;
}

static const char* (*shimFailure)(); // the shim's, once it is loaded

const char* pythonRuleFailure()
{
    return shimFailure ? shimFailure() : nullptr;
}

// Prints why the rule file at `path` is refused, the path quoted (as for a rule file of C).
static void refusePython(const char* path, const char* reason)
{
    char shown[shownPathSize];
    quoteText(shown, sizeof shown, path, std::strlen(path), quotedPathLength);
    std::fprintf(stderr, "proxsteer: rule file %s: %s\n", shown, reason);
}

#ifdef _WIN32
const proxsteer_rule* loadPythonRule(const char* path)
{
    refusePython(path, "a rule in Python needs the Python shim, which this build for Windows lacks; the built-in "
                       "rules are there (--rule crossed)");
    return nullptr;
}
#else
// The shim's path: PROXSTEER_PYTHON_SHIM (relative to the program's folder, set when it is built) after the folder
// /proc/self/exe is in; nullptr when that cannot be read.
static const char* shimPath()
{
    static char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return nullptr;
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (!slash) return nullptr;
    const size_t used = static_cast<size_t>(slash + 1 - path);
    const int more = std::snprintf(slash + 1, sizeof path - used, "%s", PROXSTEER_PYTHON_SHIM);
    return more >= 0 && static_cast<size_t>(more) < sizeof path - used ? path : nullptr;
}

// The shim's entry point: the shim checked as a rule file is (its folders, owner, mode and ELF content) and loaded
// under the guard; nullptr after the refusal of `path`.
static proxsteer_python_entry_fn openShim(const char* path)
{
    char reason[ruleRefusalLength], text[ruleRefusalLength + shownPathSize + 128], shown[shownPathSize];
    const char* shim = shimPath();
    if (!shim) {
        refusePython(path, "a rule in Python needs the Python shim, and the program cannot tell its own folder "
                           "(/proc/self/exe) to find it there");
        return nullptr;
    }
    showPath(shown, sizeof shown, shim);
    if (access(shim, F_OK) != 0) {
        std::snprintf(text, sizeof text,
                      "a rule in Python needs the Python shim %s, which is not there: install the package "
                      "proxsteer-python (or build with libpython3-dev installed)",
                      shown);
        refusePython(path, text);
        return nullptr;
    }
    void* object = loadCheckedObject(shim, reason, sizeof reason);
    void* symbol = object ? dlsym(object, PROXSTEER_PYTHON_ENTRY_NAME) : nullptr;
    if (!symbol) {
        std::snprintf(text, sizeof text, "the Python shim %s is refused: %s", shown,
                      object ? "it has no entry point " PROXSTEER_PYTHON_ENTRY_NAME : reason);
        refusePython(path, text);
        return nullptr;
    }
    proxsteer_python_entry_fn entry;
    static_assert(sizeof entry == sizeof symbol);
    std::memcpy(&entry, &symbol, sizeof entry);
    return entry;
}

// The shim's work, under the guard: the interpreter started, the module imported, the rule it describes.
struct Importing {
    proxsteer_python_entry_fn entry;
    proxsteer_python_load load;
    const proxsteer_rule* rule;
};

static void callShim(void* context)
{
    auto* importing = static_cast<Importing*>(context);
    importing->rule = importing->entry(&importing->load);
}

const proxsteer_rule* loadPythonRule(const char* path)
{
    static char realPath[PATH_MAX];
    char reason[ruleRefusalLength];
    int fd = -1;
    // The module's file as a rule file's: root must not run another user's Python.
    if (const char* refusal = ruleModuleRefusal(path, realPath, &fd, reason, sizeof reason)) {
        refusePython(path, refusal);
        return nullptr;
    }
    const proxsteer_python_entry_fn entry = openShim(path);
    if (!entry) {
        close(fd);
        return nullptr;
    }
    reason[0] = '\0';
    static Importing importing;
    importing = Importing {entry, {pythonShimVersion, path, fd, reason, sizeof reason, nullptr}, nullptr};
    guardedBeforeRun(RulePart::import, callShim, &importing); // a crash in an extension module's import ends it here
    close(fd);
    shimFailure = importing.load.failure;
    if (!importing.rule) refusePython(path, reason[0] != '\0' ? reason : "the Python shim refused it without a reason");
    return importing.rule;
}
#endif
