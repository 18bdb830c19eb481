// SPDX-License-Identifier: MIT
// Preloaded into one process, writes its own peak resident memory (kB, getrusage's ru_maxrss) to the file named by
// PEAK_RSS_FILE when it exits. It takes itself and that variable out of the environment at once, so that the
// processes it starts (a batch's runs) neither load it nor overwrite the figure.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/resource.h>

namespace {

// The file to write; empty when none was named. Plain bytes: a std::string could be destroyed before the destructor
// below runs.
char target[4096];

__attribute__((constructor)) void start()
{
    if (const char* path = std::getenv("PEAK_RSS_FILE")) std::strncpy(target, path, sizeof target - 1);
    unsetenv("PEAK_RSS_FILE");
    unsetenv("LD_PRELOAD"); // the bench preloads this library alone
}

__attribute__((destructor)) void finish()
{
    if (!*target) return;
    rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return;
    if (std::FILE* f = std::fopen(target, "w")) {
        std::fprintf(f, "%ld\n", usage.ru_maxrss);
        std::fclose(f);
    }
}

} // namespace
