// SPDX-License-Identifier: MIT
// Linked into every program that draws pictures (proxsteer-sim, the simulator's tests) when built with
// AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer's list of leaks to ignore: fontconfig (under cairo's text) keeps its caches until exit by design.
// Only the system library's frames are named, so a leak of ours still fails a sanitizer build.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
// Without the list of suppressions used on standard error: a good run's standard error stays empty.
extern "C" const char* __lsan_default_options()
{
    return "print_suppressions=0";
}
#endif
