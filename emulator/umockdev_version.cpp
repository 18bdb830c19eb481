// SPDX-License-Identifier: MIT
#include "umockdev_version.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "error.h"
#include "input.h"
#include "unique_fd.h"

// Works out whether the umockdev installed on this machine is one the station can talk to, and
// turns a mismatch into one refusal line. The loader's answer for the preload gives a path, the
// path leads to the umockdev-run of the same prefix, and that tool's output gives the version to
// compare with the built-in bounds. The helpers report failure as false or an empty string; only
// the final check throws.
extern char** environ;

namespace station {
namespace {

// "0.17.16" as numbers; false for anything else.
bool parseVersion(const std::string& text, std::vector<unsigned long>& parts)
{
    parts.clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        // An empty part ("0..17", ".17") is refused here, and so is one of more than nine digits,
        // which keeps each value at 999999999 or less, within even a 32-bit unsigned long. After a
        // refusal `parts` may still hold the parts read before it.
        if (end == at || end - at > 9) return false;
        parts.push_back(std::strtoul(text.substr(at, end - at).c_str(), nullptr, 10));
        if (end == text.size()) break;
        if (text[end] != '.') return false;
        at = end + 1;
        // Without this, "0.17." would leave the loop and pass as "0.17".
        if (at == text.size()) return false;
    }
    return !parts.empty();
}

// a < b, comparing as many parts as `b` has ("0.17.16" is not below "0.17").
bool below(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b)
{
    for (size_t k = 0; k < b.size(); ++k) {
        // Missing parts count as 0, so "0.17" is below "0.17.1".
        const unsigned long x = k < a.size() ? a[k] : 0;
        if (x != b[k]) return x < b[k];
    }
    return false;
}

// The real path of the preload as the dynamic loader finds it, loaded for the look only (RTLD_LOCAL: none of its
// functions stands in for ours).
std::string preloadPath(std::string& why)
{
    void* handle = dlopen(umockdevPreload, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* error = dlerror();
        why = error ? error : "not found";
        return "";
    }
    std::string path;
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
        char real[PATH_MAX];
        path = realpath(map->l_name, real) ? real : map->l_name;
    }
    // The link map belongs to the loaded library, so the path is copied out of it before the
    // handle is closed.
    dlclose(handle);
    if (path.empty()) why = "its file cannot be told";
    return path;
}

// PREFIX/bin/umockdev-run for a preload in PREFIX/lib or PREFIX/lib/ARCH (or PREFIX/lib64); "" when there is none.
std::string umockdevRunBeside(const std::string& preload)
{
    // The last folder of the path named lib, lib64, lib32 or libx32 ends PREFIX.
    size_t end = preload.rfind('/');
    // For /usr/lib/x86_64-linux-gnu/NAME the first folder does not match, the second is lib, and
    // the tool becomes /usr/bin/umockdev-run. The test for `end > 0` matters: at 0, `end - 1`
    // would wrap to npos and the search would start over from the end of the path.
    while (end != std::string::npos && end > 0) {
        const size_t begin = preload.rfind('/', end - 1);
        if (begin == std::string::npos) break;
        const std::string folder = preload.substr(begin + 1, end - begin - 1);
        if (folder == "lib" || folder == "lib64" || folder == "lib32" || folder == "libx32") {
            const std::string tool = preload.substr(0, begin) + "/bin/umockdev-run";
            return access(tool.c_str(), X_OK) == 0 ? tool : "";
        }
        end = begin;
    }
    return "";
}

// The first line `tool --version` prints, "" when it cannot be run. Its output goes through a pipe; its standard
// input and error are /dev/null.
std::string versionOf(const std::string& tool)
{
    UniquePipe out;
    if (!openPipe(out, O_CLOEXEC)) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {tool.c_str(), "--version", nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go before the reading starts, or read would never
    // report end of file.
    out.write.reset();
    if (spawned != 0) return "";
    std::string text;
    char chunk[256];
    while (text.size() < 4096) { // a version is a line: anything longer is not one
        const ssize_t n = read(out.read.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    // Closed before the wait: a tool still writing after the size limit gets a broken pipe instead
    // of blocking on a full one while the parent waits for it.
    out.read.reset();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    return text.substr(0, text.find('\n'));
}

} // namespace

const char* umockdevOldest()
{
    return PROXSTEER_UMOCKDEV_OLDEST;
}

const char* umockdevBeyond()
{
    return PROXSTEER_UMOCKDEV_BEYOND;
}

const char* umockdevBuilt()
{
    return PROXSTEER_UMOCKDEV_BUILT;
}

bool umockdevSpoken(const std::string& version)
{
    std::vector<unsigned long> v, oldest, beyond;
    if (!parseVersion(version, v) || !parseVersion(umockdevOldest(), oldest) || !parseVersion(umockdevBeyond(), beyond))
        return false;
    // The range is half open: with bounds 0.17 and 0.18, "0.17.16" is accepted and "0.18.0" is
    // not, as it equals the upper bound in both parts compared.
    return !below(v, oldest) && below(v, beyond);
}

InstalledUmockdev findInstalledUmockdev()
{
    InstalledUmockdev found;
    found.preload = preloadPath(found.why);
    if (const std::string tool = found.preload.empty() ? "" : umockdevRunBeside(found.preload); !tool.empty())
        found.version = versionOf(tool);
    return found;
}

std::string umockdevRefusal(const InstalledUmockdev& installed)
{
    const std::string spoken = "umockdev " + std::string(umockdevOldest()) + ".x";
    if (installed.preload.empty())
        return "umockdev's preload library " + std::string(umockdevPreload) + " cannot be loaded (" +
               escaped(installed.why, longQuoteLength) + "): install " + spoken + " (Debian: umockdev)";
    // A version that is present but does not parse is refused, unlike an empty one.
    if (installed.version.empty() || umockdevSpoken(installed.version)) return "";
    return "umockdev " + escaped(installed.version, quoteLength) + " is installed (" +
           escaped(installed.preload, longQuoteLength) + "), but the emulated base station speaks the preload " +
           "protocol of " + spoken + " only (built with " + umockdevBuilt() + "): install " + spoken +
           ", or build proxsteer against the umockdev installed once it supports it";
}

void checkUmockdev()
{
    static std::once_flag once;
    static std::string refusal;
    // Concurrent first callers wait here until the line is stored; it is not written again, so
    // reading it below needs no lock.
    std::call_once(once, [] { refusal = umockdevRefusal(findInstalledUmockdev()); });
    if (!refusal.empty()) throw tool::Error(tool::Error::Kind::Setup, refusal);
}

} // namespace station
