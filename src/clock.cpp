// SPDX-License-Identifier: MIT
#include "clock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// Where the program clock comes from; read and set on the loop's thread.
enum class ClockSource : uint8_t { machine, file, set };
struct ProgramClock {
    ClockSource source = ClockSource::machine;
    void* mapping = nullptr;  // the clock file, mapped read-only (clockFileSize bytes)
    int64_t* count = nullptr; // its count, within the mapping
    int64_t setNs = 0;        // what setProgramClock set last
    int64_t lastNs = 0;       // the last reading of a hook: the program clock never goes back
};
static ProgramClock programClock;
static const int64_t programStartNs = machineNs(); // the machine's clock when the program started: kept by a reset

static_assert(std::atomic_ref<int64_t>::is_always_lock_free, "a plain load reads the simulator's count");
static_assert(sizeof clockFileMagic - 1 == clockCountOffset, "the count follows the magic");

int64_t machineNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t programNs()
{
    int64_t now = 0;
    ProgramClock& c = programClock;
    switch (c.source) {
    case ClockSource::machine: return machineNs() - programStartNs;
    case ClockSource::file: now = std::atomic_ref<int64_t>(*c.count).load(std::memory_order_acquire); break;
    case ClockSource::set: now = c.setNs; break;
    }
    if (now < c.lastNs) now = c.lastNs;
    c.lastNs = now;
    return now;
}

int64_t programMs()
{
    return programNs() / nanosecondsPerMillisecond;
}

void setProgramClock(int64_t ns)
{
    programClock.source = ClockSource::set;
    programClock.setNs = ns;
}

void resetClock()
{
#ifndef _WIN32
    if (programClock.mapping != nullptr) munmap(programClock.mapping, clockFileSize);
#endif
    programClock = ProgramClock {};
}

// One line naming the file and `why`; -1. The path is quoted as refusals quote input: bytes outside printable ASCII
// as \xNN, ' and \ escaped, cut after 60 bytes with "...".
static int32_t refuseClock(const char* path, const char* why)
{
    constexpr size_t shown = 60;
    std::fprintf(stderr, "proxsteer: cannot take the program's clock from %s='", clockVariable);
    size_t n = 0;
    for (; path[n] != '\0' && n < shown; ++n) {
        const auto c = static_cast<unsigned char>(path[n]);
        if (c == '\'' || c == '\\') std::fputc('\\', stderr);
        if (c >= 0x20 && c < 0x7f)
            std::fputc(c, stderr);
        else
            std::fprintf(stderr, "\\x%02x", c);
    }
    std::fprintf(stderr, "'%s: %s; unset %s to run on the machine's clock\n", path[n] != '\0' ? "..." : "", why,
                 clockVariable);
    return -1;
}

#ifndef _WIN32
// What is wrong with the opened clock file `fd`, written into `why` (of `size` bytes); false when nothing is.
static bool clockFileFault(int fd, char* why, size_t size)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        std::snprintf(why, size, "%s", std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        std::snprintf(why, size, "it is not a regular file");
    } else if (st.st_size != clockFileSize) {
        std::snprintf(why, size, "it holds %lld bytes, not %d", static_cast<long long>(st.st_size), clockFileSize);
    } else if (st.st_uid != geteuid()) {
        std::snprintf(why, size, "it belongs to user %u, not to the user running the program (%u)",
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(why, size, "users other than its owner may write to it (mode %04o)",
                      static_cast<unsigned>(st.st_mode & 07777));
    } else {
        return false;
    }
    return true;
}
#endif

int32_t openClock()
{
    const char* path = std::getenv(clockVariable);
    if (path == nullptr || *path == '\0') return 0;
#ifdef _WIN32
    return refuseClock(path, "a clock file is not supported on Windows");
#else
    // Not following a symbolic link, and not waiting on a FIFO: either is refused below.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return refuseClock(path,
                           errno == ELOOP ? "it is a symbolic link (name the file itself)" : std::strerror(errno));
    constexpr size_t whyLength = 128;
    char why[whyLength];
    if (clockFileFault(fd, why, sizeof why)) {
        close(fd);
        return refuseClock(path, why);
    }
    void* mapping = mmap(nullptr, clockFileSize, PROT_READ, MAP_SHARED, fd, 0);
    const int mapError = errno;
    close(fd); // the mapping keeps the file
    if (mapping == MAP_FAILED) return refuseClock(path, std::strerror(mapError));
    if (std::memcmp(mapping, clockFileMagic, clockCountOffset) != 0) {
        munmap(mapping, clockFileSize);
        std::snprintf(why, sizeof why, "it is not a clock file (it does not begin with %s)", clockFileMagic);
        return refuseClock(path, why);
    }
    resetClock();
    programClock.mapping = mapping;
    programClock.count = reinterpret_cast<int64_t*>(static_cast<char*>(mapping) + clockCountOffset);
    programClock.source = ClockSource::file;
    return 0;
#endif
}
