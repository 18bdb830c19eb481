// SPDX-License-Identifier: MIT
#include "rule_file_check.h"

#ifndef _WIN32
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quoted.h"

// This program's own kind of ELF file: the one kind its loader takes.
#if UINTPTR_MAX == UINT64_MAX
using Ehdr = Elf64_Ehdr;
using Phdr = Elf64_Phdr;
using Dyn = Elf64_Dyn;
constexpr unsigned char hostClass = ELFCLASS64;
constexpr int hostBits = 64;
#else
using Ehdr = Elf32_Ehdr;
using Phdr = Elf32_Phdr;
using Dyn = Elf32_Dyn;
constexpr unsigned char hostClass = ELFCLASS32;
constexpr int hostBits = 32;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char hostData = ELFDATA2LSB;
#else
constexpr unsigned char hostData = ELFDATA2MSB;
#endif
#if defined(__x86_64__)
constexpr uint16_t hostMachine = EM_X86_64;
#elif defined(__i386__)
constexpr uint16_t hostMachine = EM_386;
#elif defined(__aarch64__)
constexpr uint16_t hostMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr uint16_t hostMachine = EM_ARM;
#elif defined(__riscv)
constexpr uint16_t hostMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr uint16_t hostMachine = EM_PPC64;
#elif defined(__powerpc__)
constexpr uint16_t hostMachine = EM_PPC;
#elif defined(__s390__)
constexpr uint16_t hostMachine = EM_S390;
#elif defined(__loongarch__)
constexpr uint16_t hostMachine = 258; // EM_LOONGARCH
#elif defined(__mips__)
constexpr uint16_t hostMachine = EM_MIPS;
#else
#error "the rule file check does not know this machine's ELF machine number"
#endif

// The name `uname -m` gives a machine of ELF machine number `machine` (as the toolchains call it).
static const char* machineName(uint16_t machine)
{
    switch (machine) {
    case EM_X86_64: return "x86_64";
    case EM_386: return "i386";
    case EM_AARCH64: return "aarch64";
    case EM_ARM: return "arm";
    case EM_RISCV: return "riscv";
    case EM_PPC64: return "ppc64";
    case EM_PPC: return "ppc";
    case EM_S390: return "s390x";
    case 258: return "loongarch64";
    case EM_MIPS: return "mips";
    case EM_SPARCV9: return "sparc64";
    case EM_IA_64: return "ia64";
    case EM_AVR: return "avr";
    default: return nullptr;
    }
}

// "aarch64", or "machine 1234" in `text` when the name is not known.
static const char* machineText(uint16_t machine, char* text, size_t size)
{
    if (const char* name = machineName(machine)) return name;
    std::snprintf(text, size, "ELF machine %u", machine);
    return text;
}

// The bytes of `value` in the file's byte order made this machine's (a file of another order is refused before
// any other field is read, but the machine is named for it first).
static uint16_t swapped16(uint16_t value)
{
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}

static const char* identRefusal(const unsigned char* ident, uint16_t machineField, char* reason, size_t size)
{
    if (std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return "not a shared object: it has no ELF header (a source file, a script or a text file?): build the rule "
               "with cc -shared -fPIC";
    const uint16_t machine = ident[EI_DATA] == hostData ? machineField : swapped16(machineField);
    char text[32];
    if (machine != hostMachine) {
        std::snprintf(reason, size,
                      "built for %s, this machine is %s: build the rule on this machine, or with a "
                      "compiler for it",
                      machineText(machine, text, sizeof text), machineName(hostMachine));
        return reason;
    }
    if (ident[EI_CLASS] != hostClass) {
        std::snprintf(reason, size,
                      "built for %s with %s-bit pointers (ELF class %u), this program is %d-bit: "
                      "build the rule without -m32 or -mx32",
                      machineName(hostMachine), ident[EI_CLASS] == ELFCLASS32 ? "32" : "other", ident[EI_CLASS],
                      hostBits);
        return reason;
    }
    if (ident[EI_DATA] != hostData)
        return hostData == ELFDATA2LSB ? "built for a big-endian machine, this machine is little-endian"
                                       : "built for a little-endian machine, this machine is big-endian";
    if (ident[EI_VERSION] != EV_CURRENT) return "a damaged ELF file: its header's version is not 1";
    return nullptr;
}

static const char* typeRefusal(uint16_t type)
{
    switch (type) {
    case ET_DYN: return nullptr;
    case ET_EXEC: return "a program, not a shared object: build the rule with cc -shared -fPIC";
    case ET_REL: return "an object file (.o), not a shared object: link it with cc -shared";
    case ET_CORE: return "a core dump, not a shared object";
    default: return "not a shared object (its ELF type is neither a library nor a program)";
    }
}

// What the checks of the segments and of the dynamic section work on: the header, the program headers, the size.
struct Image {
    ElfRead read;
    void* source;
    uint64_t size;
    Ehdr header;
    Phdr segment[elfProgramHeaderLimit];
    int segments;
};

static const char* headerRefusal(Image& image, char* reason, size_t size)
{
    unsigned char ident[EI_NIDENT] = {};
    uint16_t machineField = 0;
    if (image.size == 0) return "empty: not a shared object";
    const size_t identLength = image.size < sizeof ident ? static_cast<size_t>(image.size) : sizeof ident;
    if (!image.read(image.source, 0, ident, identLength)) return "cannot be read (its ELF header)";
    if (image.size < SELFMAG || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return identRefusal(ident, 0, reason, size);
    if (image.size < offsetof(Ehdr, e_machine) + sizeof machineField ||
        !image.read(image.source, offsetof(Ehdr, e_machine), &machineField, sizeof machineField))
        return "cut short: the file ends inside its ELF header";
    if (const char* refusal = identRefusal(ident, machineField, reason, size)) return refusal;
    if (image.size < sizeof image.header || !image.read(image.source, 0, &image.header, sizeof image.header))
        return "cut short: the file ends inside its ELF header";
    const Ehdr& h = image.header;
    if (const char* refusal = typeRefusal(h.e_type)) return refusal;
    if (h.e_version != EV_CURRENT || h.e_ehsize != sizeof(Ehdr) || h.e_phentsize != sizeof(Phdr))
        return "a damaged ELF file: its header's sizes are not this machine's";
    if (h.e_phnum == 0 || h.e_phnum > elfProgramHeaderLimit) {
        std::snprintf(reason, size, "a damaged ELF file: %u program headers (a shared object has 1 to %d)", h.e_phnum,
                      elfProgramHeaderLimit);
        return reason;
    }
    const uint64_t tableSize = uint64_t {h.e_phnum} * sizeof(Phdr);
    if (h.e_phoff > image.size || tableSize > image.size - h.e_phoff) {
        std::snprintf(reason, size, "cut short: its program headers end past the file's %llu bytes",
                      static_cast<unsigned long long>(image.size));
        return reason;
    }
    image.segments = h.e_phnum;
    if (!image.read(image.source, h.e_phoff, image.segment, static_cast<size_t>(tableSize)))
        return "cannot be read (its program headers)";
    return nullptr;
}

// True when [start, start + length) is within [0, limit) (without overflowing).
static bool within(uint64_t start, uint64_t length, uint64_t limit)
{
    return start <= limit && length <= limit - start;
}

static bool powerOfTwo(uint64_t value)
{
    return value != 0 && (value & (value - 1)) == 0;
}

static const char* loadRefusal(const Image& image, char* reason, size_t size)
{
    uint64_t lastEnd = 0;
    int loads = 0;
    for (int n = 0; n < image.segments; ++n) {
        const Phdr& p = image.segment[n];
        if (p.p_type != PT_LOAD) continue;
        if (!within(p.p_offset, p.p_filesz, image.size)) {
            std::snprintf(
                reason, size, "cut short: its loadable segment %d needs bytes %llu to %llu, the file has %llu bytes",
                loads, static_cast<unsigned long long>(p.p_offset),
                static_cast<unsigned long long>(p.p_offset + p.p_filesz), static_cast<unsigned long long>(image.size));
            return reason;
        }
        const bool aligned =
            p.p_align <= 1 || (powerOfTwo(p.p_align) && p.p_offset % p.p_align == p.p_vaddr % p.p_align);
        if (p.p_filesz > p.p_memsz || !within(p.p_vaddr, p.p_memsz, UINT64_MAX) || !aligned ||
            (loads > 0 && p.p_vaddr < lastEnd))
            return "a damaged ELF file: its loadable segments are out of order, overlap or do not fit their sizes";
        lastEnd = p.p_vaddr + p.p_memsz;
        ++loads;
    }
    return loads == 0 ? "a damaged ELF file: it has no loadable segment" : nullptr;
}

// True when the `length` bytes at address `address` lie in one loadable segment: in its part read from the file
// (`fromFile`), or anywhere in its memory.
static bool mapped(const Image& image, uint64_t address, uint64_t length, bool fromFile)
{
    for (int n = 0; n < image.segments; ++n) {
        const Phdr& p = image.segment[n];
        if (p.p_type != PT_LOAD || address < p.p_vaddr) continue;
        if (within(address - p.p_vaddr, length, fromFile ? p.p_filesz : p.p_memsz)) return true;
    }
    return false;
}

// The segments the loader reads in memory once the loadable ones are mapped.
static const char* inMemoryRefusal(const Image& image, const Phdr** dynamic)
{
    *dynamic = nullptr;
    for (int n = 0; n < image.segments; ++n) {
        const Phdr& p = image.segment[n];
        const bool read = p.p_type == PT_DYNAMIC || p.p_type == PT_NOTE || p.p_type == PT_TLS ||
                          p.p_type == PT_GNU_PROPERTY || p.p_type == PT_GNU_EH_FRAME;
        if (!read) continue;
        if (!within(p.p_offset, p.p_filesz, image.size) || !mapped(image, p.p_vaddr, p.p_filesz, true))
            return "a damaged ELF file: a segment the loader reads lies outside its loadable segments";
        if (p.p_type != PT_DYNAMIC) continue;
        if (*dynamic != nullptr) return "a damaged ELF file: it has more than one dynamic section";
        *dynamic = &p;
    }
    if (*dynamic == nullptr) return "not a shared object: it has no dynamic section (a static program?)";
    return nullptr;
}

// The size tag that goes with the address tag `tag`, or DT_NULL when the table has no size of its own.
static int64_t sizeTagOf(int64_t tag)
{
    switch (tag) {
    case DT_RELA: return DT_RELASZ;
    case DT_REL: return DT_RELSZ;
    case DT_JMPREL: return DT_PLTRELSZ;
    case DT_INIT_ARRAY: return DT_INIT_ARRAYSZ;
    case DT_FINI_ARRAY: return DT_FINI_ARRAYSZ;
    case DT_PREINIT_ARRAY: return DT_PREINIT_ARRAYSZ;
    case DT_STRTAB: return DT_STRSZ;
#ifdef DT_RELR
    case DT_RELR: return DT_RELRSZ;
#endif
    default: return DT_NULL;
    }
}

static bool addressTag(int64_t tag)
{
    return sizeTagOf(tag) != DT_NULL || tag == DT_SYMTAB || tag == DT_HASH || tag == DT_GNU_HASH || tag == DT_INIT ||
           tag == DT_FINI || tag == DT_VERSYM || tag == DT_VERDEF || tag == DT_VERNEED;
}

static bool stringTag(int64_t tag)
{
    return tag == DT_NEEDED || tag == DT_SONAME || tag == DT_RPATH || tag == DT_RUNPATH;
}

// Reads the dynamic section's entry `n` (of the segment `dynamic`) into `entry`.
static bool dynamicEntry(const Image& image, const Phdr& dynamic, int n, Dyn* entry)
{
    return image.read(image.source, dynamic.p_offset + static_cast<uint64_t>(n) * sizeof(Dyn), entry, sizeof *entry);
}

// The size given with the table whose address tag is `tag`, 0 when none is.
static uint64_t tableSize(const Image& image, const Phdr& dynamic, int entries, int64_t tag)
{
    const int64_t sizeTag = sizeTagOf(tag);
    Dyn entry {};
    for (int n = 0; n < entries && sizeTag != DT_NULL; ++n)
        if (dynamicEntry(image, dynamic, n, &entry) && entry.d_tag == sizeTag) return entry.d_un.d_val;
    return 0;
}

static const char* dynamicRefusal(const Image& image, const Phdr& dynamic)
{
    constexpr const char* damaged = "a damaged ELF file: its dynamic section points outside its loadable segments";
    int entries = static_cast<int>(dynamic.p_filesz / sizeof(Dyn));
    if (entries > elfDynamicLimit) entries = elfDynamicLimit;
    uint64_t strsz = 0;
    bool strtab = false;
    Dyn entry {};
    int ended = -1;
    for (int n = 0; n < entries && ended < 0; ++n) {
        if (!dynamicEntry(image, dynamic, n, &entry)) return "cannot be read (its dynamic section)";
        if (entry.d_tag == DT_NULL) ended = n;
        if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE) != 0)
            return "a program (a position-independent executable), not a shared object: build the rule with cc "
                   "-shared -fPIC";
        if (!addressTag(entry.d_tag)) continue;
        // A table with a size of its own is checked whole (an empty one not at all), any other by its first byte.
        const bool sized = sizeTagOf(entry.d_tag) != DT_NULL;
        const uint64_t length = sized ? tableSize(image, dynamic, entries, entry.d_tag) : 1;
        if (length != 0 && !mapped(image, entry.d_un.d_ptr, length, true)) return damaged;
        if (entry.d_tag == DT_STRTAB) {
            strtab = true;
            strsz = length;
        }
    }
    if (ended < 0) return "a damaged ELF file: its dynamic section has no end";
    if (!strtab) return "a damaged ELF file: its dynamic section has no string table";
    for (int n = 0; n < ended; ++n)
        if (dynamicEntry(image, dynamic, n, &entry) && stringTag(entry.d_tag) && entry.d_un.d_val >= strsz)
            return damaged;
    return nullptr;
}

const char* elfRefusal(ElfRead read, void* source, uint64_t size, char* reason, size_t reasonSize)
{
    static Image image; // static: some 7 kB of program headers; the check runs once, before the run
    image.read = read;
    image.source = source;
    image.size = size;
    image.segments = 0;
    if (const char* refusal = headerRefusal(image, reason, reasonSize)) return refusal;
    if (const char* refusal = loadRefusal(image, reason, reasonSize)) return refusal;
    const Phdr* dynamic = nullptr;
    if (const char* refusal = inMemoryRefusal(image, &dynamic)) return refusal;
    return dynamicRefusal(image, *dynamic);
}

// The user a rule file and the folders on its way must belong to: the one the program runs as, or root.
static bool trustedOwner(uid_t owner)
{
    return owner == geteuid() || owner == 0;
}

// "WHAT 'PATH' WHY" into `reason`, the path the first `length` bytes of `path`, quoted.
static const char* pathRefusal(char* reason, size_t size, const char* what, const char* path, size_t length,
                               const char* why)
{
    char quoted[shownPathSize];
    quoteText(quoted, sizeof quoted, path, length, quotedPathLength);
    std::snprintf(reason, size, "%s %s %s", what, quoted, why);
    return reason;
}

// A symbolic link on `path` as given (the file itself included) that another user owns: planted in a shared folder,
// it could be turned to another file at any time.
static const char* linkRefusal(const char* path, char* reason, size_t size)
{
    const size_t length = std::strlen(path);
    if (length >= PATH_MAX) return "the path is too long";
    static char prefix[PATH_MAX];
    for (size_t end = 1; end <= length; ++end) {
        if (end < length && path[end] != '/') continue;
        std::memcpy(prefix, path, end);
        prefix[end] = '\0';
        struct stat link {};
        if (lstat(prefix, &link) != 0 || !S_ISLNK(link.st_mode) || trustedOwner(link.st_uid)) continue;
        return pathRefusal(reason, size, "the symbolic link", path, end,
                           "on its path belongs to another user: give the file it points to");
    }
    return nullptr;
}

// One folder on the way to the file, its path the first `length` bytes of `path`: owned by the program's user or
// root, and not writable by group or others unless sticky (as /tmp is: there no one may replace another's file).
static const char* oneFolderRefusal(const char* path, size_t length, char* reason, size_t size)
{
    static char folderPath[PATH_MAX];
    std::memcpy(folderPath, path, length);
    folderPath[length] = '\0';
    struct stat folder {};
    if (stat(folderPath, &folder) != 0) return pathRefusal(reason, size, "the folder", path, length, "cannot be read");
    if (!trustedOwner(folder.st_uid))
        return pathRefusal(reason, size, "the folder", path, length,
                           "on its path belongs to another user, who could replace the file: keep rules in a folder "
                           "of your own");
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0)
        return pathRefusal(reason, size, "the folder", path, length,
                           "on its path may be written by group or others, who could replace the file: chmod go-w "
                           "it");
    return nullptr;
}

// Every folder on the real path `path` ("/a/b/rule.so": "/", "/a" and "/a/b").
static const char* folderRefusal(const char* path, char* reason, size_t size)
{
    if (const char* refusal = oneFolderRefusal(path, 1, reason, size)) return refusal;
    for (size_t end = 1; path[end] != '\0'; ++end)
        if (path[end] == '/')
            if (const char* refusal = oneFolderRefusal(path, end, reason, size)) return refusal;
    return nullptr;
}

// The file itself, as lstat saw it; `kind` what it should be ("shared object").
static const char* fileRefusal(const struct stat& file, const char* kind, char* reason, size_t size)
{
    if (!S_ISREG(file.st_mode)) {
        std::snprintf(reason, size, "not a regular file (a folder, a FIFO, a device or a socket): give the rule's %s",
                      kind);
        return reason;
    }
    if (!trustedOwner(file.st_uid)) {
        std::snprintf(reason, size,
                      "it belongs to another user (uid %u): only files of the user the program runs as, or of "
                      "root, are loaded",
                      static_cast<unsigned>(file.st_uid));
        return reason;
    }
    if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "group or others may write it, and so put their code into the program: chmod go-w it";
    return nullptr;
}

static bool readAt(void* source, uint64_t offset, void* buffer, size_t length)
{
    const int fd = *static_cast<int*>(source);
    auto* at = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t n = pread(fd, at, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The regular file at `path`, which lstat saw as `seen`, opened without blocking and without following a link, and
// checked to be the same file: its descriptor (its size in `opened`), else -1 with the reason in `refusal`.
static int openSeen(const char* path, const struct stat& seen, struct stat& opened, const char** refusal, char* reason,
                    size_t size)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::snprintf(reason, size, "cannot be read (%s)", std::strerror(errno));
        *refusal = reason;
        return -1;
    }
    if (fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
        !S_ISREG(opened.st_mode)) {
        close(fd);
        *refusal = "changed while it was being checked: try again";
        return -1;
    }
    return fd;
}

// The content of the regular file at `path`, which lstat saw as `seen`: openSeen, then elfRefusal.
static const char* contentRefusal(const char* path, const struct stat& seen, char* reason, size_t size)
{
    struct stat opened {};
    const char* refusal = nullptr;
    int fd = openSeen(path, seen, opened, &refusal, reason, size);
    if (fd < 0) return refusal;
    refusal = elfRefusal(readAt, &fd, static_cast<uint64_t>(opened.st_size), reason, size);
    close(fd);
    return refusal;
}

// The checks of ruleFileRefusal up to the file's content: its links, its folders, the file itself (as `file`).
static const char* placeRefusal(const char* path, const char* kind, char* realPath, struct stat& file, char* reason,
                                size_t reasonSize)
{
    if (const char* refusal = linkRefusal(path, reason, reasonSize)) return refusal;
    if (realpath(path, realPath) == nullptr) {
        std::snprintf(reason, reasonSize, "cannot be read (%s)", std::strerror(errno));
        return reason;
    }
    if (const char* refusal = folderRefusal(realPath, reason, reasonSize)) return refusal;
    if (lstat(realPath, &file) != 0) {
        std::snprintf(reason, reasonSize, "cannot be read (%s)", std::strerror(errno));
        return reason;
    }
    return fileRefusal(file, kind, reason, reasonSize);
}

const char* ruleFileRefusal(const char* path, char* realPath, char* reason, size_t reasonSize)
{
    struct stat file {};
    if (const char* refusal = placeRefusal(path, "shared object", realPath, file, reason, reasonSize)) return refusal;
    return contentRefusal(realPath, file, reason, reasonSize);
}

const char* ruleModuleRefusal(const char* path, char* realPath, int* fd, char* reason, size_t reasonSize)
{
    struct stat file {
    }, opened {};
    const char* refusal = placeRefusal(path, "Python module", realPath, file, reason, reasonSize);
    if (!refusal) *fd = openSeen(realPath, file, opened, &refusal, reason, reasonSize);
    return refusal;
}
#endif
