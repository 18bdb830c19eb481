// SPDX-License-Identifier: MIT
// libFuzzer target over the rule file's check: any bytes as the content of a file given to --rule, checked as an ELF
// shared object of this machine before the loader would see it.
//
// Checked on every input:
// - the check reads only within the file (a read past its end is a finding: the loader would meet the same);
// - a refusal is one line of printable ASCII, of bounded length;
// - a file the check takes has, by a second and plainer reading of its bytes here: this machine's ELF header of a
//   shared object, its program headers within the file, every loadable segment's bytes within the file, and a
//   dynamic section within a loadable segment, ended by DT_NULL within the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <elf.h>

#include "rule_file_check.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
};

[[noreturn]] void fail(const char* what, const Input& input)
{
    std::fprintf(stderr, "rule file check: %s (input of %zu bytes)\n", what, input.size);
    std::abort();
}

bool readInput(void* source, uint64_t offset, void* buffer, size_t length)
{
    const auto* input = static_cast<const Input*>(source);
    if (offset > input->size || length > input->size - offset) fail("a read past the file's end", *input);
    std::memcpy(buffer, input->data + offset, length);
    return true;
}

bool printableLine(const char* text)
{
    const size_t length = std::strlen(text);
    if (length == 0 || length >= ruleRefusalLength) return false;
    for (size_t n = 0; n < length; ++n)
        if (text[n] < 0x20 || text[n] >= 0x7f) return false;
    return true;
}

template <typename T>
T at(const Input& input, uint64_t offset)
{
    T value;
    if (offset > input.size || sizeof value > input.size - offset) fail("a taken file too short for its parts", input);
    std::memcpy(&value, input.data + offset, sizeof value);
    return value;
}

// The plain second reading of a file the check took.
void checkTaken(const Input& input)
{
    const auto header = at<Elf64_Ehdr>(input, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_type != ET_DYN || header.e_machine != EM_X86_64)
        fail("a file taken that is not an x86_64 shared object", input);
    if (header.e_phnum == 0 || header.e_phnum > elfProgramHeaderLimit || header.e_phentsize != sizeof(Elf64_Phdr))
        fail("a file taken with a program header table out of bounds", input);
    bool dynamicInLoad = false;
    for (int n = 0; n < header.e_phnum; ++n) {
        const auto p = at<Elf64_Phdr>(input, header.e_phoff + n * sizeof(Elf64_Phdr));
        if (p.p_type == PT_LOAD && (p.p_offset > input.size || p.p_filesz > input.size - p.p_offset))
            fail("a file taken with a loadable segment past its end", input);
        if (p.p_type != PT_DYNAMIC) continue;
        for (int m = 0; m < header.e_phnum; ++m) {
            const auto load = at<Elf64_Phdr>(input, header.e_phoff + m * sizeof(Elf64_Phdr));
            dynamicInLoad = dynamicInLoad || (load.p_type == PT_LOAD && p.p_vaddr >= load.p_vaddr &&
                                              p.p_vaddr - load.p_vaddr + p.p_filesz <= load.p_filesz);
        }
        bool ended = false;
        for (uint64_t e = 0; e < p.p_filesz / sizeof(Elf64_Dyn) && !ended; ++e)
            ended = at<Elf64_Dyn>(input, p.p_offset + e * sizeof(Elf64_Dyn)).d_tag == DT_NULL;
        if (!ended) fail("a file taken whose dynamic section has no end", input);
    }
    if (!dynamicInLoad) fail("a file taken without a dynamic section in a loadable segment", input);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input input {data, size};
    static char reason[ruleRefusalLength];
    const char* refusal = elfRefusal(readInput, &input, size, reason, sizeof reason);
    if (refusal != nullptr) {
        if (!printableLine(refusal)) fail("a refusal that is not one printable line", input);
        return 0;
    }
#if defined(__x86_64__)
    checkTaken(input);
#endif
    return 0;
}
