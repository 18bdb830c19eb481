// SPDX-License-Identifier: MIT
// Linked into the program; only a build with AddressSanitizer gets anything from it.
#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer's list of leaks to ignore: a rule in Python's interpreter keeps its objects until the program ends
// (it is never finalized: see rules/python/), in its own allocator's pages, which the leak check does not read; so do
// its extension modules (NAME.cpython-3XY-ARCH.so: numpy's) and the libraries they load (OpenSSL's libcrypto, under
// hashlib, which numpy imports). Only those libraries' frames are named, so a leak of the program's own still fails
// a sanitizer build.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpython3\nleak:.cpython-3\nleak:libcrypto.so\n";
}
// Without the list of suppressions used on standard error: a good run's standard error stays empty.
extern "C" const char* __lsan_default_options()
{
    return "print_suppressions=0";
}
#endif
