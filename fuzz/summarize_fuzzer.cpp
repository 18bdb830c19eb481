// SPDX-License-Identifier: MIT
// libFuzzer target over --summarize's reader: every input, as the one file of --summarize, is either read into a
// table (printed to /dev/null) whose figures are within their ranges, or refused with a message naming a line
// (SummarizeError). Anything else (another exception, a crash, a hang, memory past the limit) is a finding.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "summarize.h"
#include "unique_fd.h"

namespace {

[[noreturn]] void finding(const char* what)
{
    std::fprintf(stderr, "summarize reader: %s\n", what);
    std::abort();
}

// What the table relies on in the runs read.
void checkRead(const sim::RunSet& set)
{
    for (size_t k = 1; k < set.runs.size(); ++k)
        if (set.runs[k - 1].seed >= set.runs[k].seed) finding("seeds not in order, or given twice");
    for (const sim::TableRun& run : set.runs) {
        if (run.outcome.empty()) finding("a run without a result");
        if (run.status < -1 || run.status > 255) finding("an exit status out of range");
        for (const sim::FigureRow& v : run.robots)
            for (double f : v)
                if (!std::isfinite(f) || f < 0) finding("a figure out of range");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!std::freopen("/dev/null", "w", stdout)) finding("cannot send the tables to /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The reader opens its files by name: the input is a file in memory, named through /proc.
    const station::UniqueFd fd(memfd_create("summarize-input", MFD_CLOEXEC));
    if (!fd) finding("cannot make the input's file");
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd.get(), data + done, size - done);
        if (n <= 0) finding("cannot write the input's file");
        done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    try {
        checkRead(sim::readRuns({path}));
        sim::summarize({path});
    } catch (const sim::SummarizeError& e) {
        if (!*e.what()) finding("refused without a message");
    }
    // Any other exception escapes and libFuzzer reports it.
    return 0;
}
