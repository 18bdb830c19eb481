// SPDX-License-Identifier: MIT
// Preloaded into a program, counts heap allocations: all of them, and those whose immediate caller is the
// program's own executable (its statically linked code), which is what "the program's own code" means here.
// The counts are written to the file named by ALLOC_COUNT_FILE when the program exits.
#include <cstdio>
#include <cstdlib>
#include <new>

#include <link.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

struct Range {
    uintptr_t begin = 0, end = 0;
};
Range text[8];
int ranges = 0;
unsigned long long own = 0, all = 0;

int findExecutable(dl_phdr_info* info, size_t, void*)
{
    // The first object listed is the executable.
    for (int k = 0; k < info->dlpi_phnum && ranges < 8; ++k) {
        const auto& h = info->dlpi_phdr[k];
        if (h.p_type == PT_LOAD && (h.p_flags & PF_X))
            text[ranges++] = {info->dlpi_addr + h.p_vaddr, info->dlpi_addr + h.p_vaddr + h.p_memsz};
    }
    return 1;
}

void count(void* caller)
{
    __atomic_add_fetch(&all, 1, __ATOMIC_RELAXED);
    const auto address = reinterpret_cast<uintptr_t>(caller);
    for (int k = 0; k < ranges; ++k)
        if (address >= text[k].begin && address < text[k].end) __atomic_add_fetch(&own, 1, __ATOMIC_RELAXED);
}

__attribute__((constructor)) void start()
{
    dl_iterate_phdr(findExecutable, nullptr);
}

__attribute__((destructor)) void finish()
{
    const char* path = std::getenv("ALLOC_COUNT_FILE");
    if (!path) return;
    if (std::FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "own %llu\nall %llu\n", own, all);
        std::fclose(f);
    }
}

} // namespace

extern "C" {
void* malloc(size_t size)
{
    count(__builtin_return_address(0));
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size)
{
    count(__builtin_return_address(0));
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size)
{
    count(__builtin_return_address(0));
    return __libc_realloc(p, size);
}
}

// operator new is counted at its own caller, not at libstdc++'s call to malloc.
void* operator new(size_t size)
{
    count(__builtin_return_address(0));
    if (void* p = __libc_malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    count(__builtin_return_address(0));
    if (void* p = __libc_malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    count(__builtin_return_address(0));
    return __libc_malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    count(__builtin_return_address(0));
    return __libc_malloc(size ? size : 1);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}
