// SPDX-License-Identifier: MIT
#include "find_program.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace station {
namespace {

// "" when `path` is a regular file we may execute, else why not.
std::string notRunnable(const std::string& path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to an executable file passes.
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (access(path.c_str(), X_OK) != 0) return std::strerror(errno);
    return "";
}

} // namespace

FoundProgram findProgram(const std::string& name, const char* pathVariable)
{
    if (name.find('/') != std::string::npos) {
        std::string why = notRunnable(name);
        return why.empty() ? FoundProgram {name, ""} : FoundProgram {"", std::move(why)};
    }
    const std::string dirs = pathVariable ? pathVariable : "/usr/bin:/bin";
    // The test is `<=` so that an empty last entry still counts: with "/bin:" (5 bytes) the second
    // round starts at 5, takes "" and tries "./NAME". The next start is 6, which ends the loop. An
    // empty PATH gets one such round too.
    for (size_t begin = 0; begin <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', begin), dirs.size());
        const std::string dir = dirs.substr(begin, end - begin);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (notRunnable(candidate).empty()) return {candidate, ""};
        begin = end + 1;
    }
    // Why each candidate was passed over is dropped; only a name with '/' reports its own reason.
    return {"", "not found in PATH"};
}

FoundProgram findProgram(const std::string& name)
{
    return findProgram(name, std::getenv("PATH"));
}

} // namespace station
