// SPDX-License-Identifier: MIT
// The umockdev the station speaks. Its program runs under umockdev's preload library, whose socket protocol
// (ioctl_server.h) and uevent sockets (device.cpp) are umockdev's private business and may change in any release.
// So the build accepts only the versions known to speak it (the top CMakeLists.txt names them), the tools' package
// depends on them, and a station checks at start-up which umockdev is installed.
//
// The preload itself carries no version (neither its file name, libumockdev-preload.so.0.0.0, nor a string in it):
// the installed version is what umockdev-run, installed with the preload by the same umockdev build, says of
// itself, from the folder beside the preload's (PREFIX/bin for PREFIX/lib/...).
#pragma once

#include <string>

namespace station {

constexpr const char* umockdevPreload = "libumockdev-preload.so.0"; // the program's LD_PRELOAD

// The versions the station speaks (PROXSTEER_UMOCKDEV_OLDEST on, below PROXSTEER_UMOCKDEV_BEYOND), and the one it
// was built with: "0.17", "0.18", "0.17.16".
const char* umockdevOldest();
const char* umockdevBeyond();
const char* umockdevBuilt();

// Whether `version` ("0.17.16", as umockdev-run --version prints it) is one the station speaks.
bool umockdevSpoken(const std::string& version);

// What is installed: the preload's path ("" when it cannot be loaded; `why` then says dlerror's reason), and
// the version of the umockdev-run beside it ("" when there is none to ask).
struct InstalledUmockdev {
    std::string preload, why, version;
};
InstalledUmockdev findInstalledUmockdev();

// The one-line refusal for what is installed, or "" when the station speaks it. An installed preload whose version
// cannot be told (no umockdev-run beside it) is taken as it is.
std::string umockdevRefusal(const InstalledUmockdev& installed);

// Once per process (later calls repeat the first answer): throws Error (Setup) with umockdevRefusal's line.
void checkUmockdev();

} // namespace station
