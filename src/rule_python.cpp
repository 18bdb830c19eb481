// SPDX-License-Identifier: MIT
#include "rule_python.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#ifndef _WIN32
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "python_shim.h"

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

static void refusePython(const char* path, const char* reason)
{
    std::fprintf(stderr, "proxsteer: rule file '%s': %s\n", path, reason);
}

#ifdef _WIN32
const proxsteer_rule* loadPythonRule(const char* path)
{
    refusePython(path, "a rule in Python needs the Python shim, which this build for Windows lacks; the built-in "
                       "rules are there (--rule crossed)");
    return nullptr;
}
#else
constexpr size_t reasonLength = 512; // bytes of a refusal's reason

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

// The shim's entry point, loaded; nullptr after the refusal of `path`.
static proxsteer_python_entry_fn openShim(const char* path)
{
    char reason[reasonLength];
    const char* shim = shimPath();
    if (!shim) {
        refusePython(path, "a rule in Python needs the Python shim, and the program cannot tell its own folder "
                           "(/proc/self/exe) to find it there");
        return nullptr;
    }
    void* object = dlopen(shim, RTLD_NOW | RTLD_LOCAL);
    if (!object) {
        const char* error = dlerror();
        const int firstLine = error ? static_cast<int>(std::strcspn(error, "\n")) : 0;
        std::snprintf(reason, sizeof reason,
                      "a rule in Python needs the Python shim, which cannot be loaded (%.*s): install the package "
                      "proxsteer-python",
                      firstLine, error ? error : "");
        refusePython(path, reason);
        return nullptr;
    }
    void* symbol = dlsym(object, PROXSTEER_PYTHON_ENTRY_NAME);
    if (!symbol) {
        std::snprintf(reason, sizeof reason, "the Python shim %.300s has no entry point " PROXSTEER_PYTHON_ENTRY_NAME,
                      shim);
        refusePython(path, reason);
        return nullptr;
    }
    proxsteer_python_entry_fn entry;
    static_assert(sizeof entry == sizeof symbol);
    std::memcpy(&entry, &symbol, sizeof entry);
    return entry;
}

// The module's file, open for reading: a regular file; -1 after its refusal.
static int openModule(const char* path)
{
    char reason[reasonLength];
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        std::snprintf(reason, sizeof reason, "cannot be read (%s)", std::strerror(errno));
        refusePython(path, reason);
        if (fd >= 0) close(fd);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        refusePython(path, "is not a regular file: a rule in Python is a module's source file");
        close(fd);
        return -1;
    }
    return fd;
}

const proxsteer_rule* loadPythonRule(const char* path)
{
    const int fd = openModule(path);
    if (fd < 0) return nullptr;
    const proxsteer_python_entry_fn entry = openShim(path);
    if (!entry) {
        close(fd);
        return nullptr;
    }
    char reason[reasonLength] = "";
    proxsteer_python_load load {pythonShimVersion, path, fd, reason, sizeof reason, nullptr};
    const proxsteer_rule* rule = entry(&load);
    close(fd);
    shimFailure = load.failure;
    if (!rule) refusePython(path, reason[0] != '\0' ? reason : "the Python shim refused it without a reason");
    return rule;
}
#endif
