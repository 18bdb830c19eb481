// SPDX-License-Identifier: MIT
// What a rule file must be before the dynamic loader sees it (POSIX): a regular file that neither another user nor
// anyone but its owner can have written, in folders that only their owners or root can change, and an ELF shared
// object of this machine whose parts the loader reads lie within the file.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t ruleRefusalLength = 1024; // bytes of a refusal's reason, the quoted parts of the file included
constexpr int elfProgramHeaderLimit = 128; // program headers a rule file may have (a usual one has about 10)
constexpr int elfDynamicLimit = 4096;      // entries of its dynamic section looked at

// Reads `length` bytes at `offset` of the file into `buffer`: true when all of them were read.
using ElfRead = bool (*)(void* source, uint64_t offset, void* buffer, size_t length);

// The file of `size` bytes that `read` reads, checked as an ELF shared object this program can load: its header
// (class, byte order, type, machine, sizes), its program headers and loadable segments within the file and in
// order, its dynamic section, and the segments and tables the loader reads within a loadable segment. nullptr when
// it passes, else the reason (made up in `reason`, of `size` bytes, or a constant), in the program's words.
const char* elfRefusal(ElfRead read, void* source, uint64_t size, char* reason, size_t reasonSize);

#ifndef _WIN32
// The rule file at `path`: its real path (no symbolic link, from the root) into `realPath` (PATH_MAX bytes) after
// checking every folder on it and the file itself (owner, mode, a regular file, a symbolic link on the way that
// another user owns) and the file's content (elfRefusal). Opens nothing that blocks: a FIFO or a device is refused
// before it is opened. nullptr when it passes, else the reason (in `reason`, or a constant).
const char* ruleFileRefusal(const char* path, char* realPath, char* reason, size_t reasonSize);
// The same checks for a rule in Python's module (rule_python.h) up to its content, which is Python's to read: the
// file opened (no link followed, without blocking, the file checked) into `fd`. nullptr when it passes, else the
// reason, and nothing left open.
const char* ruleModuleRefusal(const char* path, char* realPath, int* fd, char* reason, size_t reasonSize);
#endif
