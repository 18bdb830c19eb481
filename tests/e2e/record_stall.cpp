// SPDX-License-Identifier: MIT
// Preloaded into proxsteer by a test: a disk that stops taking --record's rows for a while. The recording writes each
// row with fwrite (nothing else of the program does): its RECORD_STALL_AFTER-th call waits until the file
// RECORD_STALL_UNTIL exists (at most 60 s), as a write waits on a stalled disk.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <dlfcn.h>
#include <unistd.h>

using Fwrite = size_t (*)(const void*, size_t, size_t, FILE*);

extern "C" size_t fwrite(const void* data, size_t size, size_t count, FILE* stream)
{
    static const auto real = reinterpret_cast<Fwrite>(dlsym(RTLD_NEXT, "fwrite"));
    static std::atomic<long> calls {0};
    static const char* after = std::getenv("RECORD_STALL_AFTER");
    static const char* until = std::getenv("RECORD_STALL_UNTIL");
    if (after && until && ++calls == std::atol(after))
        for (int wait = 0; wait < 6000 && access(until, F_OK) != 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return real(data, size, count, stream);
}
