// SPDX-License-Identifier: MIT
// Preloaded after umockdev's preload by a test: the preload's uevent socket is bound as unlink(ROOT/eventN), then
// bind; this holds each such unlink 50 ms, so that two programs starting together in one testbed both remove the
// name before either binds it (the second bind then fails, and libusb_init with it) - the start-up race of two
// programs in one testbed, made certain instead of rare.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

extern "C" int unlink(const char* path)
{
    using Unlink = int (*)(const char*);
    static const auto real = reinterpret_cast<Unlink>(dlsym(RTLD_NEXT, "unlink"));
    const int result = real(path);
    const char* name = std::strrchr(path, '/');
    if (name && std::strncmp(name + 1, "event", 5) == 0) usleep(50'000);
    return result;
}
